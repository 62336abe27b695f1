#include "importwalk.h"
#include "bodentry.h"
#include "bodtree.h"
#include "resources.h"

#include <algorithm>
#include <cerrno>


namespace {

// Siblings listed together on threads: enough to keep the threads busy,
// few enough that the listings waiting for the walk stay small.
constexpr qsizetype ListAhead = 64;
// Fewer are listed on this thread: starting threads would cost more.
constexpr qsizetype MinThreaded = 8;

bool outOfHandles(int error)
{
    return error == EMFILE || error == ENFILE;
}

} // namespace

std::function<void(qsizetype)> ImportWalk::AfterListing;

ImportWalk::ImportWalk(DiskIO::Handle top, const QString &failure, bool noting)
    : noting(noting), spare(DiskIO::FreeHandles())
{
    // Half of what is free may be held; the other half is for the handles
    // that come and go (listings, the files being read), one per thread.
    budget = std::clamp<qsizetype>(spare / 2, 1, DiskIO::HandleBudget());
    dirs.push_back({-1, 0, QByteArray(), std::move(top), {}, failure});
    if (dirs[0].handle.isValid())
        DiskIO::IdentityOf(dirs[0].handle.get(), &dirs[0].identity);
}

ImportWalk::Listing ImportWalk::OpenAndList(int parentFd, const QByteArray &raw, DiskIO::Handle *handle,
                                            DiskIO::Identity *identity)
{
    Listing listing;
    *handle = DiskIO::OpenDirectory(parentFd, raw, &listing.failure, &listing.error);
    if (!handle->isValid())
        return listing;
    if (!DiskIO::IdentityOf(handle->get(), identity)) {
        listing.error = errno;
        listing.failure = DiskIO::ErrorText(listing.error);
        *handle = DiskIO::Handle();
        return listing;
    }
    listing = ListDirectory(handle->get());
    // Without its listing the handle is of no use, and it is one less held.
    if (!listing.ok)
        *handle = DiskIO::Handle();
    return listing;
}

ImportWalk::Listing ImportWalk::List(qsizetype dir)
{
    dirs[size_t(dir)].active = true;
    if (dirs[size_t(dir)].listed) {
        dirs[size_t(dir)].listed = false;
        return std::move(dirs[size_t(dir)].listing);
    }
    if (dir == 0) {
        if (!dirs[0].handle.isValid())
            return {false, {}, {}, dirs[0].failure};
        Listing listing = ListDirectory(dirs[0].handle.get());
        if (!listing.ok && outOfHandles(listing.error) && Relieve(0))
            listing = ListDirectory(dirs[0].handle.get());
        return listing;
    }
    // This directory and the siblings after it, numbered in a row. The
    // parent is active, so open, unless handles ran short while a sibling
    // was listed ahead: then it is opened again.
    const qsizetype parent = dirs[size_t(dir)].parent;
    Listing parentFailure;
    const int parentFd = Open(parent, &parentFailure.failure, &parentFailure.error);
    if (parentFd < 0)
        return parentFailure;
    // Each listing holds two handles while it runs and keeps one.
    const qsizetype room = std::clamp<qsizetype>(std::min(budget - open, (FreeNow() - 1) / 2), 1, ListAhead);
    qsizetype count = 1;
    while (count < room && size_t(dir + count) < dirs.size() && dirs[size_t(dir + count)].parent == parent)
        ++count;
    std::vector<DiskIO::Handle> handles(static_cast<size_t>(count));
    std::vector<DiskIO::Identity> identities(static_cast<size_t>(count));
    std::vector<Listing> listings(static_cast<size_t>(count));
    const int threads = count < MinThreaded
                            ? 1
                            : int(std::clamp<qsizetype>(FreeNow() - count, 1, Resources::DefaultThreads()));
    Resources::ParallelFor(count, [&](qsizetype i) {
        listings[size_t(i)] = OpenAndList(parentFd, dirs[size_t(dir + i)].raw, &handles[size_t(i)],
                                          &identities[size_t(i)]);
    }, threads);
    for (qsizetype i = 0; i < count; ++i) {
        Dir &sibling = dirs[size_t(dir + i)];
        if (handles[size_t(i)].isValid()) {
            sibling.handle = std::move(handles[size_t(i)]);
            sibling.identity = identities[size_t(i)];
            ++open;
        }
    }
    // Those that ran short of handles are listed again alone, once every
    // handle the walk can spare is closed; the reason stays when even that
    // is not enough (nested deeper than the handles reach).
    for (qsizetype i = 0; i < count; ++i) {
        Dir &sibling = dirs[size_t(dir + i)];
        if (listings[size_t(i)].ok || !outOfHandles(listings[size_t(i)].error) || !Relieve(dir + i))
            continue;
        const int again = Open(parent, &listings[size_t(i)].failure, &listings[size_t(i)].error);
        if (again < 0)
            continue;
        listings[size_t(i)] = OpenAndList(again, sibling.raw, &sibling.handle, &sibling.identity);
        if (sibling.handle.isValid())
            ++open;
    }
    for (qsizetype i = 1; i < count; ++i) {
        Dir &sibling = dirs[size_t(dir + i)];
        sibling.listing = std::move(listings[size_t(i)]);
        sibling.listed = true;
    }
    return std::move(listings[0]);
}

qsizetype ImportWalk::AddDirs(qsizetype parent, const QVector<Child> &children, qsizetype base)
{
    const qsizetype first = qsizetype(dirs.size());
    for (qsizetype i = 0; i < children.size(); ++i)
        if (children[i].isDir)
            dirs.push_back({parent, base + i, children[i].raw, DiskIO::Handle(), {}, QString()});
    return first;
}

qsizetype ImportWalk::AddFile(qsizetype dir, const Child &child, qsizetype entry)
{
    files.push_back({dir, entry, child.raw, child.size, QString(), QString()});
    return qsizetype(files.size()) - 1;
}

void ImportWalk::Leave(qsizetype dir)
{
    dirs[size_t(dir)].active = false;
    // Half the budget stays for the reads; the rest is for listing ahead.
    if (dir != 0 && open > budget / 2)
        Close(dir);
}

void ImportWalk::Close(qsizetype dir)
{
    if (dirs[size_t(dir)].handle.isValid()) {
        dirs[size_t(dir)].handle = DiskIO::Handle();
        --open;
    }
}

bool ImportWalk::Relieve(qsizetype keep)
{
    bool closed = false;
    for (size_t i = 1; i < dirs.size(); ++i) {
        if (qsizetype(i) != keep && !dirs[i].active && dirs[i].handle.isValid()) {
            Close(qsizetype(i));
            closed = true;
        }
    }
    return closed;
}

void ImportWalk::Note(Line line, qsizetype entry, qsizetype extra)
{
    if (noting)
        events.push_back({line, entry, extra});
}

void ImportWalk::NoteSkipped(const Skipped &skipped)
{
    if (!noting)
        return;
    events.push_back({Line::Skipped, -1, texts.size()});
    texts << skipped.name << skipped.reason;
}

void ImportWalk::NoteFailure(qsizetype entry, const QString &reason)
{
    if (!noting)
        return;
    events.push_back({Line::DirFailed, entry, texts.size()});
    texts << reason;
}

void ImportWalk::NoteClash(qsizetype entry, const QString &reason)
{
    if (!noting)
        return;
    events.push_back({Line::Clash, entry, texts.size()});
    texts << reason;
}

qsizetype ImportWalk::FailedDirEntry(qsizetype file) const
{
    const File &f = files[size_t(file)];
    return f.dirFailed ? dirs[size_t(f.dir)].entry : -1;
}

int ImportWalk::Open(qsizetype dir, QString *reason, int *error)
{
    if (dirs[size_t(dir)].handle.isValid())
        return dirs[size_t(dir)].handle.get();
    // The top is never closed: a failure there is the chosen directory's own.
    if (dirs[size_t(dir)].parent < 0 || !dirs[size_t(dir)].failure.isEmpty()) {
        *reason = dirs[size_t(dir)].failure;
        *error = 0;
        return -1;
    }
    // Down from the nearest open ancestor, holding two handles at most.
    std::vector<qsizetype> down;
    qsizetype at = dir;
    for (; !dirs[size_t(at)].handle.isValid(); at = dirs[size_t(at)].parent) {
        if (dirs[size_t(at)].parent < 0) {
            *reason = dirs[size_t(at)].failure;
            *error = 0;
            return -1;
        }
        down.push_back(at);
    }
    DiskIO::Handle held;
    int fd = dirs[size_t(at)].handle.get();
    for (auto step = down.rbegin(); step != down.rend(); ++step) {
        const Dir &next = dirs[size_t(*step)];
        DiskIO::Handle handle = DiskIO::OpenDirectory(fd, next.raw, reason, error);
        if (!handle.isValid())
            return -1;
        // A name is no promise: another directory may stand there now.
        DiskIO::Identity identity;
        if (!DiskIO::IdentityOf(handle.get(), &identity) || identity != next.identity) {
            *reason = QStringLiteral("it is no longer the directory that was listed");
            *error = 0;
            return -1;
        }
        held = std::move(handle);
        fd = held.get();
    }
    dirs[size_t(dir)].handle = std::move(held);
    ++open;
    return fd;
}

void ImportWalk::OpenForReads(qsizetype dir, std::vector<qsizetype> *opened)
{
    QString reason;
    int error = 0;
    if (Open(dir, &reason, &error) < 0 && outOfHandles(error) && Relieve(dir)) {
        error = 0;
        Open(dir, &reason, &error);
    }
    if (dirs[size_t(dir)].handle.isValid())
        opened->push_back(dir);
    else
        dirs[size_t(dir)].failure = reason.isEmpty() ? DiskIO::ErrorText(error) : reason;
}

int ImportWalk::DirOf(File &file) const
{
    if (!file.openError.isEmpty() || file.dirFailed)
        return -1;
    const Dir &dir = dirs[size_t(file.dir)];
    if (!dir.handle.isValid()) {
        file.dirFailed = !dir.failure.isEmpty();
        return -1;
    }
    return dir.handle.get();
}

void ImportWalk::ForEachFile(qsizetype count, const std::function<bool(qsizetype, bool)> &work)
{
    // A file's directory is open while it is worked on. Directories closed
    // after the walk are opened again by name, half the budget at a time,
    // and closed again when their files are done.
    const qsizetype batch = std::max<qsizetype>(budget / 2, 1);
    qsizetype first = 0;
    while (first < count) {
        std::vector<qsizetype> opened;
        qsizetype end = first;
        for (; end < count; ++end) {
            const qsizetype dir = files[size_t(end)].dir;
            if (dirs[size_t(dir)].handle.isValid() || !dirs[size_t(dir)].failure.isEmpty())
                continue;
            if (end > first && qsizetype(opened.size()) >= batch)
                break;
            OpenForReads(dir, &opened);
        }
        // One file open per thread, within what is free.
        const int threads = int(std::clamp<qsizetype>(FreeNow() - 1, 1, Resources::DefaultThreads()));
        std::vector<char> again(size_t(end - first), 0);
        Resources::ParallelFor(end - first, [&](qsizetype i) {
            if (!work(first + i, false))
                again[size_t(i)] = 1;
        }, threads);
        for (qsizetype i = first; i < end; ++i) {
            if (!again[size_t(i - first)])
                continue;
            const qsizetype dir = files[size_t(i)].dir;
            if (!dirs[size_t(dir)].handle.isValid() && dirs[size_t(dir)].failure.isEmpty())
                OpenForReads(dir, &opened);
            work(i, true);
        }
        for (const qsizetype dir : opened)
            Close(dir);
        first = end;
    }
}

qsizetype ImportWalk::Plan()
{
    ForEachFile(qsizetype(files.size()), [this](qsizetype i, bool) {
        File &file = files[size_t(i)];
        if (file.size >= 0)
            return true;
        const int dir = DirOf(file);
        if (dir < 0)
            return file.dirFailed || !file.openError.isEmpty();
        // Whatever but a regular file stands there now is refused when it
        // is opened.
        const qint64 size = DiskIO::RegularFileSize(dir, file.raw, &file.openError);
        if (size >= 0)
            file.size = size;
        return true;
    });
    for (size_t i = 0; i < files.size(); ++i) {
        if (!image.Plan(std::max<qint64>(files[i].size, 0)))
            return qsizetype(i);
    }
    return -1;
}

bool ImportWalk::ReadFile(qsizetype i, bool fill, bool last)
{
    File &file = files[size_t(i)];
    const int dir = DirOf(file);
    if (dir < 0)
        return file.dirFailed || !file.openError.isEmpty();
    qint64 size = 0;
    QString reason;
    // Non-blocking and checked after the open: a FIFO swapped in since the
    // listing is refused rather than waited on.
    DiskIO::Handle handle = DiskIO::OpenRegularForRead(dir, file.raw, false, &size, &reason);
    if (!handle.isValid() && DiskIO::OutOfHandles(reason)) {
        if (!last)
            return false;
        // Alone now: everything the walk holds but this directory can go.
        if (Relieve(file.dir))
            handle = DiskIO::OpenRegularForRead(dir, file.raw, false, &size, &reason);
    }
    if (!handle.isValid()) {
        file.openError = reason;
        return true;
    }
    if (!fill)
        return true;
    const qint64 room = image.Room(i);
    qint64 got = DiskIO::ReadFully(handle.get(), image.Place(i), room, -1, &reason);
    // Looked at again on the same handle: it may have grown while it was read.
    size = std::max(size, DiskIO::OpenFileSize(handle.get()));
    if (got < 0) {
        got = 0;
    } else if (got < room) {
        reason = QStringLiteral("the file shrank while it was imported");
    } else if (size > room) {
        // The room was planned from the listing: the rest would not fit.
        reason = QStringLiteral("the file grew to %1 bytes while it was imported").arg(size);
    } else {
        reason.clear();
    }
    if (!reason.isEmpty())
        file.readError = QStringLiteral("read %1 of %2 bytes: %3").arg(got).arg(room).arg(reason);
    image.SetFilled(i, got);
    return true;
}

void ImportWalk::Read()
{
    ForEachFile(qsizetype(files.size()), [this](qsizetype i, bool last) { return ReadFile(i, true, last); });
}

void ImportWalk::CheckOpens(qsizetype count)
{
    ForEachFile(count, [this](qsizetype i, bool last) { return ReadFile(i, false, last); });
}

QByteArray ImportWalk::Finish(QVector<BodEntry> &entries)
{
    QByteArray bytes = image.Finish();
    for (size_t i = 0; i < files.size(); ++i) {
        if (!image.Kept(qsizetype(i)))
            continue;
        BodEntry &entry = entries[files[i].entry];
        entry.Size = image.Size(qsizetype(i));
        entry.Offset = image.Offset(qsizetype(i));
    }
    return bytes;
}
