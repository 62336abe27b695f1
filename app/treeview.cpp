#include "quarnexplorer.h"
#include "trace.h"

#include <QStandardItem>

namespace {

// Fills a row item that is not yet in the model: items out of a model send
// no change signals, so a million rows cost a million small allocations and
// nothing more. Lines come in the same depth-first order as the rows.
void fillItem(const BodNode *node, QStandardItem *item, const QStandardItem *prototype)
{
    const int n = int(node->ChildNodes.size());
    Trace() << "BuildViewTree(): " << node->Name << "has" << n << "children";
    if (n == 0)
        return;
    QList<QStandardItem *> rows;
    rows.reserve(n);
    for (const BodNode &child : node->ChildNodes) {
        QStandardItem *row = prototype->clone();
        row->setData(child.Name, Qt::EditRole);
        if (child.Type == BODTYPE_DIRY)
            fillItem(&child, row, prototype);
        rows.append(row);
    }
    // One insertion per level, which also gives the level its one column.
    item->insertRows(0, rows);
}

} // namespace

void QuarnExplorer::BuildViewTree(const BodNode *node, const QModelIndex &parent)
{
    QStandardItem *target = parent.isValid() ? Model.itemFromIndex(parent) : Model.invisibleRootItem();
    // Built aside under a stand-in, then moved under the target in one step.
    QStandardItem aside;
    fillItem(node, &aside, Model.itemPrototype());
    const int n = aside.rowCount();
    if (n == 0)
        return;
    QList<QStandardItem *> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i)
        rows.append(aside.takeChild(i));
    target->insertRows(0, rows);
}
