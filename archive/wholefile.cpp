#include "wholefile.h"
#include "resources.h"
#include "trace.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Below this a file is read with one call: threads would cost more than
// they save.
const qint64 OneReadBelow = qint64(4) << 20;

bool writeAll(int fd, const char *data, qint64 size, QString *reason)
{
    QString why;
    if (DiskIO::WriteFully(fd, data, size, &why))
        return true;
    *reason = QStringLiteral("could not write all %1 bytes: %2").arg(size).arg(why);
    return false;
}

bool readWhole(int fd, qint64 size, QByteArray &bytes, QString *reason)
{
    QByteArray image;
    if (!Resources::AllocateImage(size, &image, reason))
        return false;
    char *data = image.data();

    // Slice i covers [start(i), start(i + 1)); every start but the first
    // lies on a huge page of the image, so no two threads fault in the same
    // one.
    using Resources::HugePage;
    const int threads = Resources::DefaultThreads();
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
    Resources::ParallelFor(count, [&](qsizetype i) {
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

} // namespace

DiskIO::Handle OpenToLoad(const QString &fileName, const char *cannotOpen, qint64 *size)
{
    QString reason;
    DiskIO::Handle file =
        DiskIO::OpenRegularForRead(DiskIO::CurrentDir, QFile::encodeName(fileName), true, size, &reason);
    if (!file.isValid())
        TraceError(cannotOpen, fileName, reason);
    return file;
}

bool ReadToLoad(DiskIO::Handle file, qint64 size, const QString &fileName, QByteArray &bytes)
{
    QString reason;
    if (readWhole(file.get(), size, bytes, &reason))
        return true;
    TraceError("Cannot Read file", fileName, reason);
    return false;
}

SaveTarget::SaveTarget(const QString &fileName, Fallback fallback) : name(fileName), fallback(fallback)
{
}

SaveTarget::~SaveTarget()
{
    if (!staged.isEmpty())
        ::unlinkat(dir.get(), staged.constData(), 0);
}

bool SaveTarget::Open()
{
    if (state != State::Closed)
        return state == State::Open;
    QString reason;
    dir = DiskIO::OpenSaveDirectory(QFile::encodeName(name), &base, &reason);
    if (!dir.isValid() || !DiskIO::LookAtSaveSpot(dir.get(), base, &spot, &reason)) {
        Fail(reason);
        return false;
    }
    // Known for telling whether two new names fall on one path.
    hasDirIdentity = DiskIO::IdentityOf(dir.get(), &dirIdentity);

    // A replaced file keeps its permissions; a new one gets what the umask
    // leaves, as any new file would.
    unsigned mode = spot.mode & 0777;
    if (!spot.exists) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    int error = 0;
    file = DiskIO::MakeFileBeside(dir.get(), base, mode, &staged, &error);
    if (file.isValid()) {
        if (!DiskIO::MayRenameOver(dir.get(), spot, &reason)) {
            Fail(reason);
            return false;
        }
        state = State::Open;
        return true;
    }
    // Only a refusal to make anything here lets an existing file be written
    // where it stands, as a plain write would. A full disk, a read-only file
    // system or too many open files fail the save: writing over the old
    // file then would ruin it without a way back.
    reason = DiskIO::ErrorText(error);
    if (fallback == InPlaceWhenNeeded && spot.exists && (error == EACCES || error == EPERM)) {
        QString why;
        file = DiskIO::OpenExistingForWrite(dir.get(), base, &why);
        if (file.isValid()) {
            inPlace = true;
            state = State::Open;
            return true;
        }
        reason = why;
    }
    Fail(reason);
    return false;
}

bool SaveTarget::Write(const QByteArray &bytes)
{
    if (state != State::Open)
        return false;
    QString reason;
    if (inPlace) {
        // Everything that could stop the write is met now, before the
        // partner is put in place: the file size limit, and room on disk.
        struct rlimit limit;
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            && quint64(bytes.size()) > quint64(limit.rlim_cur)) {
            Fail(DiskIO::ErrorText(EFBIG));
            return false;
        }
        if (!DiskIO::Reserve(file.get(), spot.size, bytes.size(), &grew, &reason)) {
            Fail(reason);
            return false;
        }
        pending = bytes;
    } else if (!writeAll(file.get(), bytes.constData(), bytes.size(), &reason)) {
        Fail(reason);
        return false;
    }
    state = State::Written;
    return true;
}

void SaveTarget::Fail(const QString &reason)
{
    TraceError("Cannot Save file", name, reason);
    // Grown for room but never written: the old length back, the old file.
    if (grew)
        ::ftruncate(file.get(), off_t(spot.size));
    grew = false;
    file = DiskIO::Handle();
    if (!staged.isEmpty()) {
        ::unlinkat(dir.get(), staged.constData(), 0);
        staged.clear();
    }
    pending = QByteArray();
    state = State::Failed;
}

void SaveTarget::PartnerFailed(const SaveTarget &partner)
{
    Fail(QStringLiteral("not written, since its partner '%1' could not be saved").arg(partner.FileName()));
}

bool SaveTarget::SameFileAs(const SaveTarget &other) const
{
    if (spot.exists && other.spot.exists)
        return spot.identity == other.spot.identity;
    // Two new files are one when they take one name in one directory.
    return !spot.exists && !other.spot.exists && hasDirIdentity && other.hasDirIdentity
        && dirIdentity == other.dirIdentity && base == other.base;
}

bool SaveTarget::Sync()
{
    if (state != State::Written)
        return false;
    if (inPlace)
        return true;
    if (::fsync(file.get()) != 0) {
        Fail(DiskIO::ErrorText(errno));
        return false;
    }
    return true;
}

bool SaveTarget::Recheck()
{
    if (state != State::Written)
        return false;
    // What stands there now must still be something a save may replace,
    // never something special swapped in since the plan.
    QString reason;
    DiskIO::SaveSpot now;
    if (!DiskIO::LookAtSaveSpot(dir.get(), base, &now, &reason)
        || (!inPlace && !DiskIO::MayRenameOver(dir.get(), now, &reason))) {
        Fail(reason);
        return false;
    }
    return true;
}

bool SaveTarget::Rename()
{
    if (state != State::Written || inPlace)
        return false;
    if (::renameat(dir.get(), staged.constData(), dir.get(), base.constData()) != 0) {
        Fail(DiskIO::ErrorText(errno));
        return false;
    }
    staged.clear();
    file = DiskIO::Handle();
    state = State::Renamed;
    return true;
}

bool SaveTarget::SyncName()
{
    if (state != State::Renamed)
        return false;
    QString reason;
    if (!DiskIO::SyncDirectory(dir.get(), &reason)) {
        Fail(QStringLiteral("its new name may not outlive a crash: %1").arg(reason));
        return false;
    }
    state = State::Done;
    return true;
}

bool SaveTarget::Commit()
{
    if (state != State::Written)
        return false;
    if (!inPlace)
        return Sync() && Recheck() && Rename() && SyncName();
    // The old bytes stay until the new ones are ready, then are overwritten;
    // the file is cut to the new length only once they are all written.
    const int fd = file.get();
    grew = false;
    QString reason;
    if (!writeAll(fd, pending.constData(), pending.size(), &reason)) {
        Fail(reason);
        return false;
    }
    if (::ftruncate(fd, off_t(pending.size())) != 0 || ::fsync(fd) != 0) {
        Fail(DiskIO::ErrorText(errno));
        return false;
    }
    file = DiskIO::Handle();
    pending = QByteArray();
    state = State::Done;
    return true;
}

bool CommitPair(SaveTarget &first, SaveTarget &second)
{
    // A pair is only any use whole: the file still standing is not written.
    if (!first.Written() || !second.Written()) {
        if (first.Written())
            first.PartnerFailed(second);
        if (second.Written())
            second.PartnerFailed(first);
        return false;
    }
    if (first.SameFileAs(second)) {
        const QString sameAs = QStringLiteral("it is the same file as '%1'");
        first.Fail(sameAs.arg(second.FileName()));
        second.Fail(sameAs.arg(first.FileName()));
        return false;
    }
    SaveTarget *order[2] = {&first, &second};
    if (first.InPlace() && !second.InPlace())
        std::swap(order[0], order[1]);
    for (SaveTarget *target : order) {
        if (!target->Sync() || !target->Recheck()) {
            for (SaveTarget *other : order)
                if (other->Written())
                    other->PartnerFailed(*target);
            return false;
        }
    }

    // The renames follow each other as closely as they can: only a crash
    // between them leaves a new file beside an old one. The names are
    // flushed after both.
    const SaveTarget *failed = nullptr;
    for (SaveTarget *target : order) {
        if (target->InPlace())
            continue;
        if (failed)
            target->PartnerFailed(*failed);
        else if (!target->Rename())
            failed = target;
    }
    bool ok = !failed;
    for (SaveTarget *target : order)
        if (!target->InPlace() && target->Pending())
            ok = target->SyncName() && ok;
    // Once a file is renamed into place, its partner had better follow,
    // even when the name's flush failed.
    for (SaveTarget *target : order) {
        if (!target->InPlace() || !target->Pending())
            continue;
        if (failed) {
            target->PartnerFailed(*failed);
        } else if (!target->Commit()) {
            failed = target;
            ok = false;
        }
    }
    return ok;
}
