#include "importwalk.h"
#include "bodentry.h"
#include "bodtree.h"
#include "resources.h"

#include <algorithm>


namespace {

// Siblings listed together on threads: enough to keep the threads busy,
// few enough that the listings waiting for the walk stay small.
constexpr qsizetype ListAhead = 64;
// Fewer are listed on this thread: starting threads would cost more.
constexpr qsizetype MinThreaded = 8;

} // namespace

ImportWalk::ImportWalk(DiskIO::Handle top, const QString &failure, bool noting)
    : noting(noting), budget(DiskIO::HandleBudget())
{
    dirs.push_back({-1, QByteArray(), std::move(top), failure});
}

ImportWalk::Listing ImportWalk::List(qsizetype dir)
{
    if (dirs[size_t(dir)].listed) {
        dirs[size_t(dir)].listed = false;
        return std::move(dirs[size_t(dir)].listing);
    }
    if (dir == 0) {
        if (!dirs[0].handle.isValid())
            return {false, {}, {}, dirs[0].failure};
        return ListDirectory(dirs[0].handle.get());
    }
    // This directory and the siblings after it, numbered in a row; the
    // parent is open, since the walk is inside it.
    const qsizetype parent = dirs[size_t(dir)].parent;
    const int parentFd = dirs[size_t(parent)].handle.get();
    const qsizetype room = std::clamp<qsizetype>(budget - open, 1, ListAhead);
    qsizetype count = 1;
    while (count < room && size_t(dir + count) < dirs.size() && dirs[size_t(dir + count)].parent == parent)
        ++count;
    std::vector<DiskIO::Handle> handles(static_cast<size_t>(count));
    std::vector<Listing> listings(static_cast<size_t>(count));
    Resources::ParallelFor(count, [&](qsizetype i) {
        QString reason;
        handles[size_t(i)] = DiskIO::OpenDirectory(parentFd, dirs[size_t(dir + i)].raw, &reason);
        if (handles[size_t(i)].isValid())
            listings[size_t(i)] = ListDirectory(handles[size_t(i)].get());
        else
            listings[size_t(i)].failure = reason;
    }, count < MinThreaded ? 1 : 0);
    for (qsizetype i = 0; i < count; ++i) {
        Dir &sibling = dirs[size_t(dir + i)];
        if (handles[size_t(i)].isValid()) {
            sibling.handle = std::move(handles[size_t(i)]);
            ++open;
        }
        if (i > 0) {
            sibling.listing = std::move(listings[size_t(i)]);
            sibling.listed = true;
        }
    }
    return std::move(listings[0]);
}

qsizetype ImportWalk::AddDirs(qsizetype parent, const QVector<Child> &children)
{
    const qsizetype first = qsizetype(dirs.size());
    for (const Child &child : children)
        if (child.isDir)
            dirs.push_back({parent, child.raw, DiskIO::Handle(), QString()});
    return first;
}

qsizetype ImportWalk::AddFile(qsizetype dir, const Child &child, qsizetype entry)
{
    files.push_back({dir, entry, child.raw, child.size, QString(), QString()});
    return qsizetype(files.size()) - 1;
}

void ImportWalk::Leave(qsizetype dir)
{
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

int ImportWalk::Open(qsizetype dir, std::vector<qsizetype> *opened, QString *reason)
{
    if (dirs[size_t(dir)].handle.isValid())
        return dirs[size_t(dir)].handle.get();
    // The top is never closed: a failure there is the chosen directory's own.
    if (dirs[size_t(dir)].parent < 0 || !dirs[size_t(dir)].failure.isEmpty()) {
        *reason = dirs[size_t(dir)].failure;
        return -1;
    }
    const int parent = Open(dirs[size_t(dir)].parent, opened, reason);
    if (parent < 0)
        return -1;
    DiskIO::Handle handle = DiskIO::OpenDirectory(parent, dirs[size_t(dir)].raw, reason);
    if (!handle.isValid())
        return -1;
    dirs[size_t(dir)].handle = std::move(handle);
    ++open;
    if (opened)
        opened->push_back(dir);
    return dirs[size_t(dir)].handle.get();
}

int ImportWalk::DirOf(File &file) const
{
    if (!file.openError.isEmpty())
        return -1;
    const Dir &dir = dirs[size_t(file.dir)];
    if (!dir.handle.isValid()) {
        file.openError = dir.failure;
        return -1;
    }
    return dir.handle.get();
}

void ImportWalk::ForEachFile(qsizetype count, const std::function<void(qsizetype)> &work)
{
    // A file's directory is open while it is worked on. Directories closed
    // after the walk are opened again by name, half the budget at a time,
    // and closed again when their files are done.
    qsizetype first = 0;
    while (first < count) {
        std::vector<qsizetype> opened;
        qsizetype end = first;
        for (; end < count; ++end) {
            Dir &dir = dirs[size_t(files[size_t(end)].dir)];
            if (dir.handle.isValid() || !dir.failure.isEmpty())
                continue;
            if (end > first && qsizetype(opened.size()) >= budget / 2)
                break;
            QString reason;
            if (Open(files[size_t(end)].dir, &opened, &reason) < 0)
                dir.failure = reason;
        }
        Resources::ParallelFor(end - first, [&](qsizetype i) { work(first + i); });
        for (const qsizetype dir : opened)
            Close(dir);
        first = end;
    }
}

qsizetype ImportWalk::Plan()
{
    ForEachFile(qsizetype(files.size()), [this](qsizetype i) {
        File &file = files[size_t(i)];
        if (file.size >= 0)
            return;
        const int dir = DirOf(file);
        if (dir < 0)
            return;
        // Whatever but a regular file stands there now is refused when it
        // is opened.
        const qint64 size = DiskIO::RegularFileSize(dir, file.raw, &file.openError);
        if (size >= 0)
            file.size = size;
    });
    for (size_t i = 0; i < files.size(); ++i) {
        if (!image.Plan(std::max<qint64>(files[i].size, 0)))
            return qsizetype(i);
    }
    return -1;
}

void ImportWalk::ReadFile(qsizetype i, bool fill)
{
    File &file = files[size_t(i)];
    const int dir = DirOf(file);
    if (dir < 0)
        return;
    qint64 size = 0;
    QString reason;
    // Non-blocking and checked after the open: a FIFO swapped in since the
    // listing is refused rather than waited on.
    const DiskIO::Handle handle = DiskIO::OpenRegularForRead(dir, file.raw, false, &size, &reason);
    if (!handle.isValid()) {
        file.openError = reason;
        return;
    }
    if (!fill)
        return;
    const qint64 room = image.Room(i);
    qint64 got = DiskIO::ReadFully(handle.get(), image.Place(i), room, -1, &reason);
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
}

void ImportWalk::Read()
{
    ForEachFile(qsizetype(files.size()), [this](qsizetype i) { ReadFile(i, true); });
}

void ImportWalk::CheckOpens(qsizetype count)
{
    ForEachFile(count, [this](qsizetype i) { ReadFile(i, false); });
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
