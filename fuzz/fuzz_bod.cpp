// libFuzzer target for the .bod reader. Every accepted input must survive a
// save and a second load as the same tree, and every refused one must leave
// the tree empty. The same bytes are also read as a bare entry list for the
// tree build, so lists with any Type value and no names get there too.
#include "bodtree.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QtEndian>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const QString FileName = QStringLiteral("fuzz.bod");

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_bod: %s\n", what);
    std::abort();
}

void check(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

// Same shape, names, types and file Size/Offset. Directory Size/Offset say
// where a block stood in the list that was read, so they may differ.
bool sameTree(const BodNode &a, const BodNode &b)
{
    if (a.Name != b.Name || a.Type != b.Type || a.ChildNodes.size() != b.ChildNodes.size())
        return false;
    if (a.Type != BODTYPE_DIRY)
        return a.Size == b.Size && a.Offset == b.Offset;
    for (qsizetype i = 0; i < a.ChildNodes.size(); ++i)
        if (!sameTree(a.ChildNodes[i], b.ChildNodes[i]))
            return false;
    return true;
}

// A built tree flattens into a list that is well formed and builds the same
// tree again; flattening that one gives the same list.
void checkFlatten(const BodTree &tree)
{
    QVector<BodEntry> flat;
    BodTree::Flatten(flat, &tree.Root);
    check(BodTree::CheckEntries(flat).isEmpty(), "a flattened tree is not a well-formed list");
    BodTree rebuilt;
    check(rebuilt.BuildFromEntries(flat), "a flattened tree was refused by the build");
    check(sameTree(tree.Root, rebuilt.Root), "the flattened list builds another tree");
    QVector<BodEntry> again;
    BodTree::Flatten(again, &rebuilt.Root);
    check(again.size() == flat.size(), "flattening twice changes the list length");
    for (qsizetype i = 0; i < flat.size(); ++i) {
        const BodEntry &x = flat[i];
        const BodEntry &y = again[i];
        check(x.Name == y.Name && x.Type == y.Type && x.Size == y.Size && x.Offset == y.Offset
                  && x.NameOffset == y.NameOffset,
              "flattening twice changes an entry");
    }
}

void fuzzBod(const QByteArray &bytes)
{
    BodTree tree;
    if (!tree.LoadFromBytes(bytes, FileName)) {
        check(tree.Root.ChildNodes.isEmpty(), "a refused .bod left nodes in the tree");
        return;
    }
    check(tree.Root.ChildNodes.size() == 1, "an accepted .bod did not give one top directory");
    checkFlatten(tree);

    const QByteArray first = tree.ToBytes(nullptr);
    BodTree second;
    check(second.LoadFromBytes(first, FileName), "a saved .bod was refused on loading");

    // A top name that itself begins with "_data/" is written without a
    // further prefix, so the next load strips it.
    BodNode expected = tree.Root;
    BodNode &top = expected.ChildNodes[0];
    const bool prefixed = top.Name.startsWith(QLatin1String("_data/"));
    if (prefixed)
        top.Name.remove(0, 6);
    check(sameTree(expected, second.Root), "save and load gave another tree");

    const QByteArray secondBytes = second.ToBytes(nullptr);
    if (!prefixed)
        check(secondBytes == first, "a loaded save saves to other bytes");
    BodTree third;
    check(third.LoadFromBytes(secondBytes, FileName), "a second save was refused on loading");
    check(third.ToBytes(nullptr) == secondBytes, "load and save is not a fixed point");
}

// 12 bytes per entry: Type, Size, Offset, little-endian.
void fuzzEntries(const uint8_t *data, size_t size)
{
    QVector<BodEntry> entries;
    entries.reserve(qsizetype(size / 12));
    for (size_t at = 0; at + 12 <= size; at += 12) {
        BodEntry entry;
        entry.Name = QString::number(entries.size());
        entry.Type = qFromLittleEndian<qint32>(data + at);
        entry.Size = qFromLittleEndian<quint32>(data + at + 4);
        entry.Offset = qFromLittleEndian<quint32>(data + at + 8);
        entry.NameOffset = quint32(entries.size());
        entries.append(entry);
    }
    BodTree tree;
    if (!tree.BuildFromEntries(entries)) {
        check(tree.Root.ChildNodes.isEmpty(), "a refused list left nodes in the tree");
        return;
    }
    check(tree.Root.ChildNodes.size() == 1, "an accepted list did not give one top directory");
    checkFlatten(tree);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Formatting trace lines would be most of the work and none of the point.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // No copy: a read past the input runs into libFuzzer's own red zone.
    fuzzBod(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    fuzzEntries(data, size);
    return 0;
}
