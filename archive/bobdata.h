#ifndef QUARN_BOBDATA_H
#define QUARN_BOBDATA_H

#include <QByteArray>
#include <QString>

class SaveTarget;
namespace DiskIO {
struct WriteTarget;
}

// The whole .bob file in memory. Offsets into it are 32-bit, so it holds at
// most 4 GiB - 1 bytes.
class BobData
{
public:
    static constexpr quint64 MaxSize = 0xFFFFFFFFu;

    void Clear();
    void SetData(const QByteArray &bytes);
    bool Load(const QString &fileName);
    void Save(const QString &fileName) const;
    // Refuses, with an "ERROR: " line and no file made, a range of one byte
    // or more that does not lie inside the image. A range of no bytes makes an
    // empty file wherever it starts: it reads nothing. No link is followed,
    // and nothing but a regular file is opened or written.
    void SaveRange(const QString &fileName, quint32 offset, quint32 size) const;
    // The same, into name inside the directory handle dir. Prints nothing:
    // false with *reason for the caller's "ERROR: Cannot Save file '" line,
    // so that callers on other threads can print their lines later, in
    // their own order. *target, when given, says what stood at the name.
    bool SaveRangeAt(int dir, const QByteArray &name, quint32 offset, quint32 size, QString *reason,
                     DiskIO::WriteTarget *target = nullptr) const;

    // Opens and writes the file without putting it in place (see BodTree::Stage).
    bool Stage(SaveTarget &file) const;

    QByteArray Bytes;

private:
    // False with why when writing the range would read outside the image.
    bool RangeReadable(quint32 offset, quint32 size, QString *reason) const;
};

#endif
