#include "wholefile.h"
#include "trace.h"

#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// Below this a file is read with one call: threads would cost more than
// they save.
const qint64 OneReadBelow = qint64(4) << 20;
// Slices start on the image's huge pages, so no two threads fault in the
// same one.
const qint64 HugePage = qint64(2) << 20;

} // namespace

bool ReadWhole(int fd, qint64 size, QByteArray &bytes, QString *reason)
{
    QByteArray image;
    try {
        image = DiskIO::AllocateImage(size);
    } catch (const std::bad_alloc &) {
        *reason = QStringLiteral("%1 bytes do not fit in memory").arg(size);
        return false;
    }
    char *data = image.data();

    // Slice i covers [start(i), start(i + 1)); every start but the first
    // lies on a huge page of the image.
    const int threads = DiskIO::DefaultThreads();
    qint64 slice = size;
    qint64 lead = 0;
    qsizetype count = 1;
    if (size >= OneReadBelow && threads > 1) {
        slice = std::max((size / threads + HugePage - 1) / HugePage * HugePage, HugePage);
        lead = qint64((HugePage - quintptr(data) % HugePage) % HugePage);
        count = qsizetype((size - lead + slice - 1) / slice);
    }
    const auto start = [&](qsizetype i) { return i == 0 ? 0 : std::min(size, lead + qint64(i) * slice); };

    std::vector<qint64> got(static_cast<size_t>(count), 0);
    std::vector<QString> why(static_cast<size_t>(count));
    DiskIO::ParallelFor(count, [&](qsizetype i) {
        const qint64 from = start(i);
        got[size_t(i)] = DiskIO::ReadFully(fd, data + from, start(i + 1) - from, from, &why[size_t(i)]);
    }, threads);

    qint64 total = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] < 0) {
            *reason = why[i];
            return false;
        }
        total += got[i];
    }
    if (total != size) {
        *reason = QStringLiteral("read %1 of %2 bytes: the file ended early").arg(total).arg(size);
        return false;
    }
    bytes = std::move(image);
    return true;
}

void ReportReadError(const QString &fileName, const QString &reason)
{
    Trace() << "ERROR: Cannot Read file '" << fileName << "', Reason: " << reason.toLocal8Bit().constData();
}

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
