#include "bobdata.h"
#include "diskio.h"
#include "wholefile.h"
#include "trace.h"

#include <QFile>
#include <QSaveFile>

namespace {

void reportOpenError(const QString &fileName, const QString &reason)
{
    Trace() << "ERROR: Cannot Open file '" << fileName << "', Reason: " << reason.toLocal8Bit().constData();
}

} // namespace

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
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        reportOpenError(fileName, file.errorString());
        return false;
    }
    Clear();

    if (quint64(file.size()) > MaxSize) {
        reportOpenError(fileName,
                        QStringLiteral("the file is %1 bytes long, more than 32-bit offsets reach").arg(file.size()));
        return false;
    }
    // Read straight into the image's own storage: no second copy of the data.
    QByteArray bytes;
    QString reason;
    if (!ReadWhole(file, bytes, &reason)) {
        reportOpenError(fileName, reason);
        return false;
    }
    file.close();
    Bytes = bytes;
    return true;
}

bool BobData::Stage(QSaveFile &file) const
{
    return OpenForSave(file) && WriteWhole(file, Bytes.constData(), Bytes.size());
}

void BobData::Save(const QString &fileName) const
{
    QSaveFile file(fileName);
    if (Stage(file))
        CommitSave(file);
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
