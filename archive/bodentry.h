#ifndef QUARN_BODENTRY_H
#define QUARN_BODENTRY_H

#include <QString>
#include <QVector>

enum BodType : qint32 {
    BODTYPE_DIRY = 0,
    BODTYPE_FILE = 1,
};

// One entry of the flat list. For a file, Size and Offset locate its bytes in
// the data image; for a directory they are its child count and the list index
// of its first child.
struct BodEntry
{
    QString Name;
    qint32 Type = 0;
    quint32 Size = 0;
    quint32 Offset = 0;
    quint32 NameOffset = 0;
};

#endif
