// Writes the fuzzer's seed corpus into the directory given: small archives
// that the reader accepts, in the writer's order and in other orders, and a
// few that miss the format by one detail, so the fuzzer starts on both sides
// of every check.
#include "bodbytes.h"
#include "bodtree.h"
#include "diskfiles.h"

#include <QDir>
#include <QLoggingCategory>
#include <QtEndian>

#include <cstdio>

namespace {

// Seeds stay small: a name already in the names region is pointed at.
QByteArray encode(const QVector<BodBytes::NamedRecord> &records, bool terminateLast = true)
{
    BodBytes::Packing packing;
    packing.shareNames = true;
    packing.terminateLast = terminateLast;
    return BodBytes::packed(records, packing);
}

QByteArray fromTree(const QVector<BodEntry> &entries)
{
    BodTree tree;
    if (!tree.BuildFromEntries(entries))
        return QByteArray();
    return tree.ToBytes(nullptr);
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
    seeds << qMakePair("canonical", fromTree({{"T", 0, 3, 1}, {"a", 0, 2, 4}, {"c", 0, 1, 7}, {"b", 1, 9, 100},
                                              {"x", 0, 1, 6}, {"y", 1, 0, 0}, {"z", 1, 7, 3}, {"w", 1, 1, 1}}));
    seeds << qMakePair("reordered", encode({{"DIRY", 3, 1, "_data/T"}, {"DIRY", 2, 5, "a"}, {"DIRY", 1, 4, "c"},
                                            {"FILE", 9, 100, "b"}, {"FILE", 1, 1, "w"}, {"DIRY", 1, 7, "x"},
                                            {"FILE", 0, 0, "y"}, {"FILE", 7, 3, "z"}}));
    seeds << qMakePair("empty-top", encode({{"DIRY", 0, 1, "_data/"}}));
    seeds << qMakePair("no-prefix", encode({{"DIRY", 1, 1, "top"}, {"FILE", 4, 0, "f"}}));
    seeds << qMakePair("double-prefix", encode({{"DIRY", 1, 1, "_data/_data/x"}, {"FILE", 4, 0, "f"}}));
    // Each load and save takes one prefix off, so this needs three rounds.
    seeds << qMakePair("many-prefixes", encode({{"DIRY", 1, 1, "_data/_data/_data/_data/x"}, {"FILE", 4, 0, "f"}}));
    seeds << qMakePair("other-case-prefix", encode({{"DIRY", 0, 1, "_Data/x"}}));
    seeds << qMakePair("odd-tags", encode({{"DIRY", 2, 1, "_data/t"}, {"file", 0, 3, "lower"},
                                           {QByteArray(4, '\0'), 0, 3, "zero"}}));
    seeds << qMakePair("latin1", encode({{"DIRY", 1, 1, "_data/\xe9t\xe9"}, {"FILE", 2, 0, "\xff\x80\xa0"}}));
    seeds << qMakePair("shared-names", encode({{"DIRY", 2, 1, "_data/same"}, {"FILE", 1, 0, "same"}, {"FILE", 1, 1, "same"}}));
    seeds << qMakePair("unterminated", encode({{"DIRY", 1, 1, "_data/t"}, {"FILE", 3, 0, "end"}}, false));
    seeds << qMakePair("depth-limit", encode(BodBytes::chain(BodTree::MaxDepth)));
    // Near misses: each is refused for one reason.
    seeds << qMakePair("too-deep", encode(BodBytes::chain(BodTree::MaxDepth + 1)));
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
        const QString path = dir + QLatin1Char('/') + QLatin1String(seed.first) + QLatin1String(".bod");
        if (seed.second.isEmpty() || !writeFile(path, seed.second)) {
            std::fprintf(stderr, "cannot write seed %s\n", seed.first);
            return 1;
        }
    }
    std::printf("%d seeds in %s\n", int(seeds.size()), argv[1]);
    return 0;
}
