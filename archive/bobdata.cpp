#include "bobdata.h"
#include "diskio.h"
#include "wholefile.h"
#include "trace.h"

#include <QFile>

BobData::BobData() = default;

BobData::~BobData() = default;

void BobData::Clear()
{
    Bytes.clear();
}

void BobData::SetData(const QByteArray &bytes)
{
    Bytes = bytes;
}

bool BobData::InRange(qint64 imageSize, quint32 offset, quint32 size)
{
    return offset <= imageSize && size <= imageSize - offset;
}

bool BobData::Load(const QString &fileName)
{
    // Opened without blocking and taken only when it is a regular file: a
    // FIFO would hang the window, a device would load as an empty image.
    qint64 size = 0;
    QString reason;
    DiskIO::Handle file =
        DiskIO::OpenRegularForRead(DiskIO::CurrentDir, QFile::encodeName(fileName), true, &size, &reason);
    if (!file.isValid()) {
        Trace() << "ERROR: Cannot Open file '" << fileName << "', Reason: " << reason.toLocal8Bit().constData();
        return false;
    }
    Clear();

    if (quint64(size) > MaxSize) {
        ReportReadError(fileName,
                        QStringLiteral("the file is %1 bytes long, more than 32-bit offsets reach").arg(size));
        return false;
    }
    QByteArray bytes;
    if (!ReadWhole(file.get(), size, bytes, &reason)) {
        ReportReadError(fileName, reason);
        return false;
    }
    file = DiskIO::Handle();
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
    if (size == 0 || InRange(Bytes.size(), offset, size))
        return true;
    *reason = QStringLiteral("the range of %1 bytes at offset %2 lies outside the %3-byte data image")
                  .arg(size).arg(offset).arg(Bytes.size());
    return false;
}

void BobData::SaveRange(const QString &fileName, quint32 offset, quint32 size) const
{
    QString reason;
    if (!RangeReadable(offset, size, &reason)) {
        ReportSaveError(fileName, reason);
        return;
    }
    // Extracted files are written in place, one write each, as any archiver does.
    QFile file(fileName);
    if (OpenForSave(file) && size != 0)
        WriteWhole(file, Bytes.constData() + offset, size);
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
