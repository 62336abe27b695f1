#include "diskio.h"
#include "quarnexplorer.h"
#include "trace.h"

#include <QStandardItem>

#include <utility>
#include <vector>

namespace {

// A directory of the view, with where its own row stands: row `row` of the
// level of directory `parent` in the list.
struct Dir
{
    const BodNode *node;
    size_t parent;
    qsizetype row;
};

// Every directory below node, node first, in the order the view lists them.
void collectDirs(const BodNode *node, size_t parent, qsizetype row, std::vector<Dir> &dirs)
{
    const size_t self = dirs.size();
    dirs.push_back({node, parent, row});
    for (qsizetype i = 0; i < node->ChildNodes.size(); ++i)
        if (node->ChildNodes[i].Type == BODTYPE_DIRY)
            collectDirs(&node->ChildNodes[i], self, i, dirs);
}

} // namespace

void QuarnExplorer::BuildViewTree(const BodNode *node, const QModelIndex &parent)
{
    std::vector<Dir> dirs;
    collectDirs(node, 0, 0, dirs);
    for (const Dir &dir : dirs)
        Trace() << "BuildViewTree(): " << dir.node->Name << "has" << int(dir.node->ChildNodes.size()) << "children";

    // The rows are made aside, out of the model: there they are plain
    // objects that send no signals, so each directory's rows can be made on
    // a thread of their own and hung under their parent's row, and the whole
    // build reaches the model in one insertion.
    std::vector<QList<QStandardItem *>> rows(dirs.size());
    const QStandardItem *prototype = Model.itemPrototype();
    DiskIO::ParallelFor(qsizetype(dirs.size()), [&](qsizetype d) {
        const QVector<BodNode> &children = dirs[size_t(d)].node->ChildNodes;
        QList<QStandardItem *> &level = rows[size_t(d)];
        level.reserve(children.size());
        for (const BodNode &child : children) {
            QStandardItem *row = prototype->clone();
            row->setData(child.Name, Qt::EditRole);
            level.append(row);
        }
    });
    // One insertion per level, which also gives the level its one column.
    DiskIO::ParallelFor(qsizetype(dirs.size()) - 1, [&](qsizetype d) {
        const Dir &dir = dirs[size_t(d) + 1];
        if (!rows[size_t(d) + 1].isEmpty())
            rows[dir.parent].at(dir.row)->insertRows(0, rows[size_t(d) + 1]);
    });
    if (!rows[0].isEmpty()) {
        QStandardItem *target = parent.isValid() ? Model.itemFromIndex(parent) : Model.invisibleRootItem();
        target->insertRows(0, rows[0]);
    }
}
