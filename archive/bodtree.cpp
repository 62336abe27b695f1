/*
 * Turns the flat entry list into a BodNode tree and back. CheckEntries validates the list first,
 * walking directory blocks with an explicit stack so that every entry is reached at most once and
 * nesting stays within MaxDepth. Only then does Build let MakeDir recurse, copying each block into
 * a parent's children before expanding their subdirectories. Flatten makes the reverse layout:
 * each node's children form one contiguous block, and each directory's Size and Offset are set to
 * its child count and the index where its block starts.
 */
#include "bodtree.h"
#include "trace.h"

#include <QTextStream>

#include <limits>
#include <vector>

namespace {

// Counts MakeDir calls for the trace lines; it is only ever incremented.
quint32 makeDirCalls = 0;
// Starts at -1 so the first PrintTree call raises it to 0, giving Root's children no indent.
int printDepth = -1;

BodNode nodeOf(const BodEntry &entry)
{
    BodNode node(entry.Type);
    node.Name = entry.Name;
    node.Size = entry.Size;
    node.Offset = entry.Offset;
    node.NameOffset = entry.NameOffset;
    return node;
}

BodEntry entryOf(const BodNode &node)
{
    BodEntry entry;
    entry.Name = node.Name;
    entry.Type = node.Type;
    entry.Size = node.Size;
    entry.Offset = node.Offset;
    entry.NameOffset = node.NameOffset;
    return entry;
}

} // namespace

void BodTree::Clear()
{
    Root.Clear();
}

QString BodTree::CheckEntries(const QVector<BodEntry> &entries)
{
    const qsizetype count = entries.size();
    if (count < 1)
        return QStringLiteral("the entry list is empty");
    if (count > std::numeric_limits<int>::max())
        return QStringLiteral("%1 entries are more than a list can index").arg(count);

    // Walk the blocks without recursion, marking each entry as it is reached.
    std::vector<bool> reached(size_t(count), false);
    struct Pending { int index; int level; };
    std::vector<Pending> pending;
    // Entry 0 has no parent. A directory there is level 1, and a file there leaves nothing to
    // walk.
    reached[0] = true;
    if (entries[0].Type == BODTYPE_DIRY)
        pending.push_back({0, 1});
    while (!pending.empty()) {
        const Pending dir = pending.back();
        pending.pop_back();
        const BodEntry &entry = entries[dir.index];
        if (entry.Size == 0)
            continue;
        // Summed in 64 bits, so that an Offset of 0xFFFFFFF0 plus a Size of 0x20 cannot wrap to a
        // small end.
        const quint64 end = quint64(entry.Offset) + entry.Size;
        if (end > quint64(count))
            return QStringLiteral("the block of directory entry %1 (first child %2, %3 children) "
                                  "runs past the end of the %4-entry list")
                .arg(dir.index).arg(entry.Offset).arg(entry.Size).arg(count);
        for (quint64 i = entry.Offset; i < end; ++i) {
            // A second reach means two blocks overlap or a block holds one of its own ancestors.
            // MakeDir would then copy subtrees twice or recurse without end.
            if (reached[i])
                return QStringLiteral("entry %1 is reached twice (again from directory entry %2)")
                    .arg(i).arg(dir.index);
            reached[i] = true;
            if (entries[int(i)].Type == BODTYPE_DIRY) {
                // A child of a level-1024 directory would be level 1025, one past MaxDepth.
                if (dir.level >= MaxDepth)
                    return QStringLiteral("directories are nested deeper than %1 levels").arg(MaxDepth);
                pending.push_back({int(i), dir.level + 1});
            }
        }
    }
    return QString();
}

bool BodTree::BuildFromEntries(const QVector<BodEntry> &entries)
{
    Clear();
    const QString problem = Build(entries);
    if (!problem.isEmpty()) {
        TraceError("Cannot build the archive tree", problem);
        return false;
    }
    return true;
}

QString BodTree::Build(const QVector<BodEntry> &entries)
{
    const QString problem = CheckEntries(entries);
    // Entry 0 becomes Root's only child, and its block then yields everything else.
    if (problem.isEmpty())
        MakeDir(entries, 0, 1, &Root);
    return problem;
}

void BodTree::MakeDir(const QVector<BodEntry> &entries, int first, int count, BodNode *parent)
{
    Trace() << "MakeDir() call " << makeDirCalls << ", Offset " << first << ", Children " << count
            << ", Workin dir is " << parent->Name;
    ++makeDirCalls;

    if (count > 0)
        parent->ChildNodes.reserve(parent->ChildNodes.size() + count);
    for (int i = first; i < first + count; ++i) {
        parent->ChildNodes.append(nodeOf(entries[i]));
        const BodNode &node = parent->ChildNodes.last();
        if (node.Type == BODTYPE_DIRY)
            Trace() << "Created Diry " << node.Name;
        else
            Trace() << "Created File " << node.Name;
    }

    // Only the child's own vector grows while it is expanded, so working on it
    // in place inside the parent's vector is safe.
    for (qsizetype j = 0; j < parent->ChildNodes.size(); ++j) {
        BodNode &child = parent->ChildNodes[j];
        if (child.Type != BODTYPE_DIRY)
            continue;
        Trace() << "Creating sub-dirs for " << child.Name;
        MakeDir(entries, int(child.Offset), int(child.Size), &child);
        Trace() << "Sub-dirs created";
    }
}

void BodTree::Flatten(QVector<BodEntry> &entries, const BodNode *node)
{
    const qsizetype block = entries.size();
    for (const BodNode &child : node->ChildNodes)
        entries.append(entryOf(child));
    for (qsizetype j = 0; j < node->ChildNodes.size(); ++j) {
        const BodNode &child = node->ChildNodes[j];
        if (child.Type != BODTYPE_DIRY)
            continue;
        // Offset is taken before recursing, while the list ends where this child's block will be
        // appended. For example, Flatten on Root with one directory child holds 1 entry at this
        // point, so that child's Offset is 1.
        entries[block + j].Size = quint32(child.ChildNodes.size());
        entries[block + j].Offset = quint32(entries.size());
        Flatten(entries, &child);
    }
}

void BodTree::PrintTree(const BodNode *node, QTextStream &out)
{
    ++printDepth;
    for (const BodNode &child : node->ChildNodes) {
        // Four spaces per level below Root's children.
        out << QString(4 * printDepth, QLatin1Char(' ')) << child.Name << '\n';
        if (child.Type == BODTYPE_DIRY)
            PrintTree(&child, out);
    }
    --printDepth;
}
