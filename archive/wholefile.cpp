#include "wholefile.h"
#include "resources.h"
#include "trace.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <vector>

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

QString partnerReason(const SaveTarget &partner)
{
    return QStringLiteral("not written, since its partner '%1' could not be saved").arg(partner.FileName());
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

SaveTarget::SaveTarget(const QString &fileName, Fallback fallback)
    : name(fileName), fallback(fallback), staged(fileName)
{
}

bool SaveTarget::Open()
{
    if (staged.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        state = State::Open;
        return true;
    }
    QString reason = staged.errorString();
    // Nothing could be made beside the target. A file that is there already
    // may still be written where it stands, as a plain write would; a
    // missing one keeps the reason the staged file gave.
    if (fallback == InPlaceWhenNeeded && QFileInfo::exists(name)) {
        QString why;
        direct = DiskIO::OpenExistingForWrite(name, &why);
        if (direct.isValid()) {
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
    if (InPlace()) {
        pending = bytes;
    } else {
        QString reason;
        if (!writeAll(staged.handle(), bytes.constData(), bytes.size(), &reason)) {
            Fail(reason);
            return false;
        }
    }
    state = State::Written;
    return true;
}

void SaveTarget::Fail(const QString &reason)
{
    TraceError("Cannot Save file", name, reason);
    if (staged.isOpen())
        staged.cancelWriting();
    direct = DiskIO::Handle();
    pending = QByteArray();
    state = State::Failed;
}

bool SaveTarget::Sync()
{
    if (state != State::Written)
        return false;
    if (InPlace())
        return true;
    if (!staged.flush()) {
        Fail(staged.errorString());
        return false;
    }
    if (::fsync(staged.handle()) != 0) {
        Fail(DiskIO::ErrorText(errno));
        return false;
    }
    return true;
}

bool SaveTarget::Commit()
{
    if (state != State::Written)
        return false;
    if (!InPlace()) {
        if (!staged.commit()) {
            Fail(staged.errorString());
            return false;
        }
        state = State::Done;
        return true;
    }
    // The old bytes stay until the new ones are ready, then are overwritten;
    // the file is cut to the new length only once they are all written.
    const int fd = direct.get();
    QString reason;
    if (!writeAll(fd, pending.constData(), pending.size(), &reason)) {
        Fail(reason);
        return false;
    }
    if (::ftruncate(fd, off_t(pending.size())) != 0 || ::fsync(fd) != 0) {
        Fail(DiskIO::ErrorText(errno));
        return false;
    }
    direct = DiskIO::Handle();
    pending = QByteArray();
    state = State::Done;
    return true;
}

bool CommitPair(SaveTarget &first, SaveTarget &second)
{
    // A pair is only any use whole: the file still standing is not written.
    if (!first.Written() || !second.Written()) {
        if (first.Written())
            first.Fail(partnerReason(second));
        if (second.Written())
            second.Fail(partnerReason(first));
        return false;
    }
    SaveTarget *order[2] = {&first, &second};
    if (first.InPlace() && !second.InPlace())
        std::swap(order[0], order[1]);
    for (SaveTarget *target : order) {
        if (!target->Sync()) {
            for (SaveTarget *other : order)
                if (other->Written())
                    other->Fail(partnerReason(*target));
            return false;
        }
    }
    if (!order[0]->Commit()) {
        order[1]->Fail(partnerReason(*order[0]));
        return false;
    }
    return order[1]->Commit();
}
