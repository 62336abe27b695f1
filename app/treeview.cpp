#include "quarnexplorer.h"
#include "resources.h"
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
    // a thread of their own, and the whole build reaches the model at once.
    std::vector<QList<QStandardItem *>> rows(dirs.size());
    const QStandardItem *prototype = Model.itemPrototype();
    Resources::ParallelFor(qsizetype(dirs.size()), [&](qsizetype d) {
        const QVector<BodNode> &children = dirs[size_t(d)].node->ChildNodes;
        QList<QStandardItem *> &level = rows[size_t(d)];
        level.reserve(children.size());
        for (const BodNode &child : children) {
            QStandardItem *row = prototype->clone();
            row->setData(child.Name, Qt::EditRole);
            level.append(row);
        }
    });
    // Each level hangs under its directory's row in one insertion, which
    // also gives the level its one column. Done here, not on the threads:
    // an insertion writes the parent and model fields of the rows it takes.
    for (size_t d = 1; d < dirs.size(); ++d)
        if (!rows[d].isEmpty())
            rows[dirs[d].parent].at(dirs[d].row)->insertRows(0, rows[d]);
    // The top rows go in one at a time: only that form hands the model down
    // to every row below them.
    QStandardItem *target = parent.isValid() ? Model.itemFromIndex(parent) : Model.invisibleRootItem();
    for (qsizetype i = 0; i < rows[0].size(); ++i)
        target->insertRow(int(i), rows[0].at(i));
}
