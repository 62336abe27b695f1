#include "bobdata.h"
#include "diskio.h"
#include "wholefile.h"
#include "trace.h"

#include <QFile>

namespace {

bool inRange(qint64 imageSize, quint32 offset, quint32 size)
{
    return offset <= imageSize && size <= imageSize - offset;
}

} // namespace

void BobData::Clear()
{
    Bytes.clear();
}

void BobData::SetData(const QByteArray &bytes)
{
    Bytes = bytes;
}

bool BobData::Load(const QString &fileName)
{
    qint64 size = 0;
    DiskIO::Handle file = OpenToLoad(fileName, "Cannot Open file", &size);
    if (!file.isValid())
        return false;
    // The old image goes before the new one is allocated: two of them may
    // not fit side by side.
    Clear();

    if (quint64(size) > MaxSize) {
        TraceError("Cannot Read file", fileName,
                   QStringLiteral("the file is %1 bytes long, more than 32-bit offsets reach").arg(size));
        return false;
    }
    QByteArray bytes;
    if (!ReadToLoad(std::move(file), size, fileName, bytes))
        return false;
    Bytes = std::move(bytes);
    return true;
}

bool BobData::Stage(SaveTarget &file) const
{
    return file.Open() && file.Write(Bytes);
}

void BobData::Save(const QString &fileName) const
{
    SaveTarget file(fileName);
    if (Stage(file))
        file.Commit();
}

bool BobData::RangeReadable(quint32 offset, quint32 size, QString *reason) const
{
    if (size == 0 || inRange(Bytes.size(), offset, size))
        return true;
    *reason = QStringLiteral("the range of %1 bytes at offset %2 lies outside the %3-byte data image")
                  .arg(size).arg(offset).arg(Bytes.size());
    return false;
}

void BobData::SaveRange(const QString &fileName, quint32 offset, quint32 size) const
{
    // A piece taken out of the archive, like an extracted file: written in
    // place, not staged beside its target as a save is, and never through a
    // link or into anything but a regular file.
    QString reason;
    if (!SaveRangeAt(DiskIO::CurrentDir, QFile::encodeName(fileName), offset, size, &reason))
        TraceError("Cannot Save file", fileName, reason);
}

bool BobData::SaveRangeAt(int dir, const QByteArray &name, quint32 offset, quint32 size, QString *reason,
                          DiskIO::WriteTarget *target) const
{
    if (!RangeReadable(offset, size, reason))
        return false;
    const DiskIO::Handle file = DiskIO::OpenRegularForWrite(dir, name, reason, target);
    if (!file.isValid())
        return false;
    return size == 0 || DiskIO::WriteFully(file.get(), Bytes.constData() + offset, size, reason);
}
