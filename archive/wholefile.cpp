#include "wholefile.h"
#include "trace.h"

#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <new>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

void ReportSaveError(const QString &fileName, const QString &reason)
{
    Trace() << "ERROR: Cannot Save file '" << fileName << "', Reason: " << reason.toLocal8Bit().constData();
}

bool OpenForSave(QFileDevice &file)
{
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return true;
    ReportSaveError(file.fileName(), file.errorString());
    return false;
}

bool WriteWhole(QFileDevice &file, const char *data, qint64 size)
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
    ReportSaveError(file.fileName(), reason);
    if (auto *staged = qobject_cast<QSaveFile *>(&file))
        staged->cancelWriting();
    return false;
}

bool CommitSave(QSaveFile &file)
{
    if (file.commit())
        return true;
    ReportSaveError(file.fileName(), file.errorString());
    return false;
}

static bool syncToDisk(QSaveFile &file)
{
    if (!file.flush()) {
        ReportSaveError(file.fileName(), file.errorString());
        return false;
    }
#ifdef Q_OS_UNIX
    if (::fsync(file.handle()) != 0) {
        ReportSaveError(file.fileName(), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
#endif
    return true;
}

bool CommitPair(QSaveFile &first, QSaveFile &second)
{
    return syncToDisk(first) && syncToDisk(second) && CommitSave(first) && CommitSave(second);
}

bool ReadWhole(QFileDevice &file, QByteArray &bytes, QString *reason)
{
    const qint64 size = file.size();
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc &) {
        *reason = QStringLiteral("%1 bytes do not fit in memory").arg(size);
        return false;
    }
    const qint64 got = file.read(bytes.data(), size);
    if (got == size)
        return true;
    *reason = QStringLiteral("read %1 of %2 bytes: %3").arg(got).arg(size).arg(file.errorString());
    return false;
}
