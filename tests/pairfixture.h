#ifndef QUARN_PAIRFIXTURE_H
#define QUARN_PAIRFIXTURE_H

// Small archives built in code and written by the library itself.

#include "bobdata.h"
#include "bodtree.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// A directory's Size is its child count, as a load would give it.
inline BodNode dirNode(const QString &name, const QVector<BodNode> &children = {})
{
    BodNode node(BODTYPE_DIRY, children);
    node.Name = name;
    node.Size = quint32(children.size());
    return node;
}

inline BodNode fileNode(const QString &name, quint32 offset, quint32 size)
{
    BodNode node(BODTYPE_FILE);
    node.Name = name;
    node.Offset = offset;
    node.Size = size;
    return node;
}

inline BodTree treeOf(const BodNode &top)
{
    BodTree tree;
    tree.Root.AddChild(top);
    return tree;
}

// pics holds a directory, a file, an empty directory and a second file of
// the same name, so order, duplicates and empty levels all show.
inline BodNode picsArchive()
{
    return dirNode("pics", {dirNode("sub", {fileNode("b.txt", 4, 3)}), fileNode("a.txt", 11, 5), dirNode("empty"),
                            fileNode("a.txt", 20, 0)});
}
inline QByteArray picsData()
{
    return QByteArrayLiteral("FILEbbbFILEaaaaa\0\xff\x01" "FILE");
}
// The pics archive as the window shows it (see shape() in treetext.h).
inline QString picsShape()
{
    return QStringLiteral("pics[sub[b.txt],a.txt,empty,a.txt]");
}

inline void writePair(const BodNode &top, const QByteArray &data, const QString &bodPath, const QString &bobPath)
{
    treeOf(top).Save(bodPath);
    BobData image;
    image.SetData(data);
    image.Save(bobPath);
}

#endif
