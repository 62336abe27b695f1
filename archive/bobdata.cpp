#include "bobdata.h"
#include "savefile.h"
#include "trace.h"

#include <QFile>
#include <QSaveFile>

#include <new>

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

    const qint64 size = file.size();
    if (quint64(size) > MaxSize) {
        reportOpenError(fileName, QStringLiteral("the file is %1 bytes long, more than 32-bit offsets reach").arg(size));
        return false;
    }
    // Read straight into the image's own storage: no second copy of the data.
    QByteArray bytes;
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc &) {
        reportOpenError(fileName, QStringLiteral("%1 bytes do not fit in memory").arg(size));
        return false;
    }
    const qint64 got = file.read(bytes.data(), size);
    if (got != size) {
        reportOpenError(fileName, QStringLiteral("read %1 of %2 bytes: %3").arg(got).arg(size).arg(file.errorString()));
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

void BobData::SaveRange(const QString &fileName, quint32 offset, quint32 size) const
{
    if (!InRange(Bytes.size(), offset, size)) {
        ReportSaveError(fileName, QStringLiteral("the range of %1 bytes at offset %2 lies outside the %3-byte data image")
                                      .arg(size).arg(offset).arg(Bytes.size()));
        return;
    }
    // Extracted files are written in place, one write each, as any archiver does.
    QFile file(fileName);
    if (OpenForSave(file))
        WriteWhole(file, Bytes.constData() + offset, size);
}
