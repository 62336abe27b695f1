#ifndef QUARN_BOBDATA_H
#define QUARN_BOBDATA_H

#include <QByteArray>
#include <QString>

class SaveTarget;

// The whole .bob file in memory. Offsets into it are 32-bit, so it holds at
// most 4 GiB - 1 bytes.
class BobData
{
public:
    static constexpr quint64 MaxSize = 0xFFFFFFFFu;

    BobData();
    ~BobData();

    void Clear();
    void SetData(const QByteArray &bytes);
    bool Load(const QString &fileName);
    void Save(const QString &fileName) const;
    // Refuses, with an "ERROR: " line and no file made, a range that does not
    // lie inside the image.
    void SaveRange(const QString &fileName, quint32 offset, quint32 size) const;

    // Opens and writes the file without putting it in place (see BodTree::Stage).
    bool Stage(SaveTarget &file) const;

    static bool InRange(qint64 imageSize, quint32 offset, quint32 size);

    QByteArray Bytes;
};

#endif
