#include "quarnexplorer.h"
#include "trace.h"

void QuarnExplorer::BuildViewTree(const BodNode *node, const QModelIndex &parent)
{
    const int n = int(node->ChildNodes.size());
    if (n > 0) {
        Model.insertRows(0, n, parent);
        // Rows inserted under a cell leave it without columns; the level
        // needs exactly one to show its names.
        if (Model.columnCount(parent) == 0)
            Model.insertColumns(0, 1, parent);
    }
    Trace() << "BuildViewTree(): " << node->Name << "has" << n << "children";
    for (int i = 0; i < n; ++i) {
        const BodNode &child = node->ChildNodes[i];
        Model.setData(Model.index(i, 0, parent), child.Name, Qt::EditRole);
        if (child.Type == BODTYPE_DIRY)
            BuildViewTree(&child, Model.index(i, 0, parent));
    }
}
