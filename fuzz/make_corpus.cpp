// Writes the fuzzer's seed corpus into the directory given: small archives
// that the reader accepts, in the writer's order and in other orders, and a
// few that miss the format by one detail, so the fuzzer starts on both sides
// of every check.
#include "bodtree.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QtEndian>

#include <cstdio>

namespace {

struct Rec
{
    const char *tag;
    quint32 size;
    quint32 offset;
    QByteArray name; // stored name, written as is
};

QByteArray le32(quint32 v)
{
    QByteArray b(4, Qt::Uninitialized);
    qToLittleEndian<quint32>(v, b.data());
    return b;
}

// Lays records out as the format does, in the order given. A record whose
// name is already in the blob points at it instead of adding it again.
QByteArray encode(const QVector<Rec> &recs, bool terminateLast = true)
{
    QByteArray names;
    QVector<quint32> at;
    for (qsizetype i = 0; i < recs.size(); ++i) {
        const qsizetype found = names.indexOf(recs[i].name + '\0');
        if (found >= 0 && !recs[i].name.isEmpty()) {
            at << quint32(found);
            continue;
        }
        at << quint32(names.size());
        names += recs[i].name;
        if (terminateLast || i + 1 < recs.size())
            names += '\0';
    }
    QByteArray out = names;
    for (qsizetype i = 0; i < recs.size(); ++i)
        out += QByteArray(recs[i].tag, 4) + le32(recs[i].size) + le32(recs[i].offset) + le32(at[i]);
    out += le32(quint32(names.size())) + le32(quint32(recs.size())) + le32(0) + le32(quint32(names.size()));
    return out;
}

// A chain of directories `depth` levels deep, the top one included.
QByteArray chain(int depth)
{
    QVector<Rec> recs;
    for (int i = 0; i < depth; ++i)
        recs << Rec{"DIRY", i + 1 < depth ? 1u : 0u, quint32(i + 1), i == 0 ? "_data/d" : "d"};
    return encode(recs);
}

QByteArray fromTree(const QVector<BodEntry> &entries)
{
    BodTree tree;
    if (!tree.BuildFromEntries(entries))
        return QByteArray();
    return tree.ToBytes(nullptr);
}

BodEntry entry(const char *name, int type, quint32 size, quint32 offset)
{
    BodEntry e;
    e.Name = QString::fromLatin1(name);
    e.Type = type;
    e.Size = size;
    e.Offset = offset;
    return e;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);

    QVector<QPair<const char *, QByteArray>> seeds;
    // pics/sub/b.txt and pics/a.txt, as the writer lays them out.
    seeds << qMakePair("pics", encode({{"DIRY", 2, 1, "_data/pics"}, {"DIRY", 1, 3, "sub"},
                                       {"FILE", 5, 11, "a.txt"}, {"FILE", 3, 4, "b.txt"}}));
    // The same tree family in the writer's order and in another good order.
    seeds << qMakePair("canonical", fromTree({entry("T", 0, 3, 1), entry("a", 0, 2, 4), entry("c", 0, 1, 7),
                                              entry("b", 1, 9, 100), entry("x", 0, 1, 6), entry("y", 1, 0, 0),
                                              entry("z", 1, 7, 3), entry("w", 1, 1, 1)}));
    seeds << qMakePair("reordered", encode({{"DIRY", 3, 1, "_data/T"}, {"DIRY", 2, 5, "a"}, {"DIRY", 1, 4, "c"},
                                            {"FILE", 9, 100, "b"}, {"FILE", 1, 1, "w"}, {"DIRY", 1, 7, "x"},
                                            {"FILE", 0, 0, "y"}, {"FILE", 7, 3, "z"}}));
    seeds << qMakePair("empty-top", encode({{"DIRY", 0, 1, "_data/"}}));
    seeds << qMakePair("no-prefix", encode({{"DIRY", 1, 1, "top"}, {"FILE", 4, 0, "f"}}));
    seeds << qMakePair("double-prefix", encode({{"DIRY", 1, 1, "_data/_data/x"}, {"FILE", 4, 0, "f"}}));
    // Each load and save takes one prefix off, so this needs three rounds.
    seeds << qMakePair("many-prefixes", encode({{"DIRY", 1, 1, "_data/_data/_data/_data/x"}, {"FILE", 4, 0, "f"}}));
    seeds << qMakePair("other-case-prefix", encode({{"DIRY", 0, 1, "_Data/x"}}));
    seeds << qMakePair("odd-tags", encode({{"DIRY", 2, 1, "_data/t"}, {"file", 0, 3, "lower"}, {"\0\0\0\0", 0, 3, "zero"}}));
    seeds << qMakePair("latin1", encode({{"DIRY", 1, 1, "_data/\xe9t\xe9"}, {"FILE", 2, 0, "\xff\x80\xa0"}}));
    seeds << qMakePair("shared-names", encode({{"DIRY", 2, 1, "_data/same"}, {"FILE", 1, 0, "same"}, {"FILE", 1, 1, "same"}}));
    seeds << qMakePair("unterminated", encode({{"DIRY", 1, 1, "_data/t"}, {"FILE", 3, 0, "end"}}, false));
    seeds << qMakePair("depth-limit", chain(BodTree::MaxDepth));
    // Near misses: each is refused for one reason.
    seeds << qMakePair("too-deep", chain(BodTree::MaxDepth + 1));
    seeds << qMakePair("empty-tree", QByteArray(16, '\0'));
    seeds << qMakePair("cycle", encode({{"DIRY", 1, 1, "_data/t"}, {"DIRY", 1, 1, "loop"}}));
    seeds << qMakePair("reached-twice", encode({{"DIRY", 2, 1, "_data/t"}, {"DIRY", 1, 2, "s"}, {"FILE", 0, 0, "f"}}));
    seeds << qMakePair("block-past-end", encode({{"DIRY", 3, 1, "_data/t"}, {"FILE", 0, 0, "f"}}));
    QByteArray nameOut = encode({{"DIRY", 0, 1, "_data/t"}});
    qToLittleEndian<quint32>(9, nameOut.data() + nameOut.size() - 16 - 4);
    seeds << qMakePair("name-past-region", nameOut);
    QByteArray shortFile = encode({{"DIRY", 0, 1, "_data/t"}});
    qToLittleEndian<quint32>(0x10000001u, shortFile.data() + shortFile.size() - 12);
    seeds << qMakePair("count-too-big", shortFile);

    for (const auto &seed : std::as_const(seeds)) {
        QFile out(dir + QLatin1Char('/') + QLatin1String(seed.first) + QLatin1String(".bod"));
        if (seed.second.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(seed.second) != seed.second.size()) {
            std::fprintf(stderr, "cannot write seed %s\n", seed.first);
            return 1;
        }
    }
    std::printf("%d seeds in %s\n", int(seeds.size()), argv[1]);
    return 0;
}
