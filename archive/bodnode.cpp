/*
 * A tree node carrying a list entry's fields plus its children, held by value. A default node is a
 * directory, and Clear resets Type to 0, a directory too. GetChild falls back to the node itself.
 */
#include "bodnode.h"

BodNode::BodNode() : BodNode(BODTYPE_DIRY) {}

BodNode::BodNode(int type) : Type(type) {}

BodNode::BodNode(const QVector<BodNode> &children) : BodNode(BODTYPE_DIRY, children) {}

BodNode::BodNode(int type, const QVector<BodNode> &children)
    : Type(type), ChildNodes(children)
{
}

void BodNode::Clear()
{
    Name = QString();
    Type = 0;
    Size = 0;
    Offset = 0;
    NameOffset = 0;
    ChildNodes.clear();
}

void BodNode::AddChild(const BodNode &child)
{
    ChildNodes.append(child);
}

void BodNode::RemoveChild(int index)
{
    // An index out of range is ignored.
    if (index >= 0 && index < ChildNodes.size())
        ChildNodes.remove(index);
}

BodNode *BodNode::GetChild(int index)
{
    if (index >= 0 && index < ChildNodes.size())
        return &ChildNodes[index];
    return this;
}
