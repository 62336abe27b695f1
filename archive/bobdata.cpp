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

// Each returns false after the failure line.
bool openForSave(QFile &file)
{
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return true;
    TraceError("Cannot Save file", file.fileName(), file.errorString());
    return false;
}

bool writeWhole(QFile &file, const char *data, qint64 size)
{
    qint64 written = file.write(data, size);
    // A short count comes back without its reason ("Unknown error"). Asking
    // for the rest once more either finishes the write or gives the reason.
    if (written >= 0 && written < size) {
        const qint64 more = file.write(data + written, size - written);
        if (more > 0)
            written += more;
    }
    if (written == size)
        return true;
    QString reason = file.errorString();
    if (written >= 0)
        reason = QStringLiteral("wrote %1 of %2 bytes: %3").arg(written).arg(size).arg(reason);
    TraceError("Cannot Save file", file.fileName(), reason);
    return false;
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
    QString reason;
    if (!RangeReadable(offset, size, &reason)) {
        TraceError("Cannot Save file", fileName, reason);
        return;
    }
    // A piece taken out of the archive, like an extracted file: written in
    // place with one write, not staged beside its target as a save is.
    QFile file(fileName);
    if (openForSave(file) && size != 0)
        writeWhole(file, Bytes.constData() + offset, size);
}

bool BobData::SaveRangeAt(int dir, const QByteArray &name, quint32 offset, quint32 size, QString *reason) const
{
    if (!RangeReadable(offset, size, reason))
        return false;
    const DiskIO::Handle file = DiskIO::OpenRegularForWrite(dir, name, reason);
    if (!file.isValid())
        return false;
    return size == 0 || DiskIO::WriteFully(file.get(), Bytes.constData() + offset, size, reason);
}
