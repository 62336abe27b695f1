#ifndef QUARN_TREETEXT_H
#define QUARN_TREETEXT_H

// Archives as text, so that a whole tree or list compares as one value and a
// failure shows where it differs.

#include "bodentry.h"
#include "bodnode.h"
#include "bodtree.h"

#include <QStandardItemModel>
#include <QString>
#include <QStringList>
#include <QVector>

// A tree in one line: "T[a[x[z],y],c[w],b]". A directory lists its children
// in brackets after its name, an empty one as "e[]"; a file is its name.
inline QString shape(const BodNode &node)
{
    if (node.Type != BODTYPE_DIRY)
        return node.Name;
    QStringList children;
    for (const BodNode &child : node.ChildNodes)
        children << shape(child);
    return node.Name + QLatin1Char('[') + children.join(QLatin1Char(',')) + QLatin1Char(']');
}

// What the window's model shows, in the same notation from parent down. A
// row cannot tell a directory from a file, so a row without rows below it is
// a bare name. Anything other than one column per level, or other flags than
// selectable and enabled, is marked in braces where it occurs.
inline QString shape(const QStandardItemModel &model, const QModelIndex &parent = QModelIndex())
{
    if (model.rowCount(parent) > 0 && model.columnCount(parent) == 0)
        return QStringLiteral("{%1 rows, no column}").arg(model.rowCount(parent));
    QStringList rows;
    for (int i = 0; i < model.rowCount(parent); ++i) {
        const QModelIndex cell = model.index(i, 0, parent);
        QString row = model.data(cell, Qt::DisplayRole).toString();
        if (model.flags(cell) != (Qt::ItemIsSelectable | Qt::ItemIsEnabled))
            row += QStringLiteral("{flags %1}").arg(int(model.flags(cell)), 0, 16);
        if (model.rowCount(cell) > 0)
            row += QLatin1Char('[') + shape(model, cell) + QLatin1Char(']');
        else if (model.columnCount(cell) != 0)
            row += QStringLiteral("{%1 columns, no rows}").arg(model.columnCount(cell));
        rows << row;
    }
    QString view = rows.join(QLatin1Char(','));
    if (!rows.isEmpty() && model.columnCount(parent) != 1)
        view += QStringLiteral("{%1 columns}").arg(model.columnCount(parent));
    return view;
}

// An entry list a row an entry, "name dir|file size offset", in list order.
// A type other than the two shows as "type 7", a name offset other than 0
// follows as "@12".
inline QStringList entryRows(const QVector<BodEntry> &entries)
{
    QStringList rows;
    for (const BodEntry &e : entries) {
        const QString type = e.Type == BODTYPE_DIRY   ? QStringLiteral("dir")
                             : e.Type == BODTYPE_FILE ? QStringLiteral("file")
                                                      : QStringLiteral("type %1").arg(e.Type);
        QString row = QStringLiteral("%1 %2 %3 %4").arg(e.Name, type).arg(e.Size).arg(e.Offset);
        if (e.NameOffset != 0)
            row += QStringLiteral(" @%1").arg(e.NameOffset);
        rows << row;
    }
    return rows;
}

// The tree's entry list as a save would write it.
inline QStringList entryRows(const BodTree &tree)
{
    QVector<BodEntry> entries;
    BodTree::Flatten(entries, &tree.Root);
    return entryRows(entries);
}

#endif
