#ifndef QUARN_BODNODE_H
#define QUARN_BODNODE_H

#include "bodentry.h"

#include <QString>
#include <QVector>

class BodNode
{
public:
    BodNode();
    explicit BodNode(int type);
    explicit BodNode(const QVector<BodNode> &children);
    BodNode(int type, const QVector<BodNode> &children);

    void Clear();
    void AddChild(const BodNode &child);
    void RemoveChild(int index);
    // Out of range gives the node itself, so callers never get a null pointer.
    BodNode *GetChild(int index);

    QString Name;
    qint32 Type = BODTYPE_DIRY;
    quint32 Size = 0;
    quint32 Offset = 0;
    quint32 NameOffset = 0;
    QVector<BodNode> ChildNodes;
};

#endif
