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
const char Prefix[] = "_data/";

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

int leadingPrefixes(const QString &name)
{
    int count = 0;
    while (name.mid(6 * count).startsWith(QLatin1String(Prefix)))
        ++count;
    return count;
}

// The top name as a save stores it: with the prefix put on when missing.
QString storedTopName(const BodTree &tree)
{
    const QString &name = tree.Root.ChildNodes[0].Name;
    return name.startsWith(QLatin1String(Prefix)) ? name : QLatin1String(Prefix) + name;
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

    // Each load takes one "_data/" off the stored top name and each save puts
    // one on only when it is missing, so a name stored with several loses
    // one per round. Once the stored name has at most one, load and save is
    // a fixed point.
    BodTree current = tree;
    QByteArray saved = current.ToBytes(nullptr);
    for (int left = leadingPrefixes(storedTopName(current));; --left) {
        BodTree next;
        check(next.LoadFromBytes(saved, FileName), "a saved .bod was refused on loading");
        BodNode expected = current.Root;
        QString &name = expected.ChildNodes[0].Name;
        if (name.startsWith(QLatin1String(Prefix)))
            name.remove(0, 6);
        check(sameTree(expected, next.Root), "save and load gave another tree");
        const QByteArray again = next.ToBytes(nullptr);
        if (left <= 1) {
            check(again == saved, "load and save is not a fixed point");
            break;
        }
        check(again != saved, "a stored top name with several prefixes did not lose one");
        current = next;
        saved = again;
    }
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
