#ifndef QUARN_PAIRFIXTURE_H
#define QUARN_PAIRFIXTURE_H

// Small archives written by the library itself, and a readable picture of
// what the window's model shows.

#include "bobdata.h"
#include "bodtree.h"

#include <QStandardItemModel>

inline BodNode DirNode(const QString &name, const QVector<BodNode> &children = {})
{
    BodNode node(BODTYPE_DIRY, children);
    node.Name = name;
    return node;
}

inline BodNode FileNode(const QString &name, quint32 offset, quint32 size)
{
    BodNode node(BODTYPE_FILE);
    node.Name = name;
    node.Offset = offset;
    node.Size = size;
    return node;
}

inline BodTree TreeOf(const BodNode &top)
{
    BodTree tree;
    tree.Root.AddChild(top);
    return tree;
}

// pics holds a directory, a file, an empty directory and a second file of
// the same name, so order, duplicates and empty levels all show.
inline BodNode PicsArchive()
{
    return DirNode("pics", {DirNode("sub", {FileNode("b.txt", 4, 3)}), FileNode("a.txt", 11, 5), DirNode("empty"),
                            FileNode("a.txt", 20, 0)});
}
inline QByteArray PicsData()
{
    return QByteArrayLiteral("FILEbbbFILEaaaaa\0\xff\x01" "FILE");
}
inline QString PicsView()
{
    return QStringLiteral("pics(sub(b.txt) a.txt empty a.txt)");
}

inline void WritePair(const BodNode &top, const QByteArray &data, const QString &bodPath, const QString &bobPath)
{
    TreeOf(top).Save(bodPath);
    BobData image;
    image.SetData(data);
    image.Save(bobPath);
}

// "name(child child(grandchild))" in row order. Anything other than one
// column per level, or other flags than selectable and enabled, is marked
// in square brackets where it occurs.
inline QString ViewOf(const QStandardItemModel &model, const QModelIndex &parent = QModelIndex())
{
    if (model.rowCount(parent) > 0 && model.columnCount(parent) == 0)
        return QStringLiteral("[%1 rows, no column]").arg(model.rowCount(parent));
    QStringList rows;
    for (int i = 0; i < model.rowCount(parent); ++i) {
        const QModelIndex cell = model.index(i, 0, parent);
        QString row = model.data(cell, Qt::DisplayRole).toString();
        if (model.flags(cell) != (Qt::ItemIsSelectable | Qt::ItemIsEnabled))
            row += QStringLiteral("[flags %1]").arg(int(model.flags(cell)), 0, 16);
        if (model.rowCount(cell) > 0)
            row += '(' + ViewOf(model, cell) + ')';
        else if (model.columnCount(cell) != 0)
            row += QStringLiteral("[%1 columns, no rows]").arg(model.columnCount(cell));
        rows << row;
    }
    QString view = rows.join(' ');
    if (!rows.isEmpty() && model.columnCount(parent) != 1)
        view += QStringLiteral("[%1 columns]").arg(model.columnCount(parent));
    return view;
}

#endif
