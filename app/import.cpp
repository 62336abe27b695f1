#include "quarnexplorer.h"
#include "importwalk.h"
#include "trace.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <new>

namespace {

// For each child, the earlier child whose name the .bod stores alike (as
// Latin-1, "?" for every UTF-16 unit above U+00FF), or -1: once saved, the
// two could no longer be told apart. Names the disk spells in ASCII alone are
// stored as they are, so only a directory with others can hold such a pair.
std::vector<qsizetype> storedAlike(const QVector<ImportWalk::Child> &children)
{
    std::vector<qsizetype> alike(size_t(children.size()), -1);
    const bool ascii = std::all_of(children.begin(), children.end(), [](const ImportWalk::Child &child) {
        return std::all_of(child.raw.begin(), child.raw.end(), [](char c) { return uchar(c) < 0x80; });
    });
    if (ascii)
        return alike;
    QHash<QByteArray, qsizetype> first;
    for (qsizetype i = 0; i < children.size(); ++i) {
        const QByteArray stored = children[i].name.toLatin1();
        const auto seen = first.constFind(stored);
        if (seen != first.constEnd())
            alike[size_t(i)] = *seen;
        else
            first.insert(stored, i);
    }
    return alike;
}

// The line of an import that ran out of memory. Should even that find no
// memory, the import ends without it.
void tellNoMemory(const QString &path)
{
    try {
        TraceLastError("Cannot Import dir", QDir(path).dirName(), QStringLiteral("the archive does not fit in memory"));
    } catch (const std::bad_alloc &) {
    }
}

// The lines of the walk in the order it met things, told once the reads are
// done. A stop (at file stopFile, or noted by the walk) ends them there.
void tellWalk(const ImportWalk &walk, const QVector<BodEntry> &entries, qsizetype stopFile)
{
    using Line = ImportWalk::Line;
    // A directory that failed when it was opened again for the reads is named
    // once, at its first file.
    qsizetype toldDir = -1;
    for (const ImportWalk::Event &event : walk.Events()) {
        const QString &name = event.entry >= 0 ? entries[event.entry].Name
                              : event.line == Line::Skipped ? walk.Text(event.extra)
                                                            : QString();
        switch (event.line) {
        case Line::Importing:
            Trace() << "Importing children of" << name;
            break;
        case Line::ChildDir:
        case Line::ChildFile:
            // Links are never listed, so every child is a "Non SymLink".
            Trace() << "Getting info for child" << name << ", which is a"
                    << (event.line == Line::ChildDir ? "Directory" : "File") << "And is a" << "Non SymLink";
            break;
        case Line::Creating:
            Trace() << "Creating children for sub-dir" << name;
            break;
        case Line::Reading:
            Trace() << "Reading in file" << name;
            if (event.extra == stopFile) {
                TraceError("Cannot Import file", name,
                                  QStringLiteral("the data image would pass %1 bytes").arg(BobData::MaxSize));
                return;
            }
            if (walk.FailedDirEntry(event.extra) >= 0) {
                if (walk.FailedDirEntry(event.extra) != toldDir) {
                    toldDir = walk.FailedDirEntry(event.extra);
                    TraceError("Cannot Read directory", entries[toldDir].Name, walk.DirFailure(event.extra));
                }
            } else if (!walk.OpenError(event.extra).isEmpty())
                TraceError("Cannot Open file", name, walk.OpenError(event.extra));
            else if (!walk.ReadError(event.extra).isEmpty())
                TraceError("Cannot Read file", name, walk.ReadError(event.extra));
            break;
        case Line::DirFailed:
            TraceError("Cannot Read directory", name, walk.Text(event.extra));
            break;
        case Line::Skipped:
            TraceError("Cannot Read entry", name, walk.Text(event.extra + 1));
            break;
        case Line::Clash:
            TraceError("Cannot Keep name", name, walk.Text(event.extra));
            break;
        case Line::TooDeep:
            TraceError("Cannot Import dir", name,
                              QStringLiteral("directories are nested deeper than %1 levels").arg(BodTree::MaxDepth));
            return;
        case Line::Returning:
            Trace() << "Returning from recursive call";
            break;
        }
    }
}

} // namespace

void QuarnExplorer::Import()
{
    const QString path = AskPath(PathDialog::ImportFrom);
    if (path.isEmpty())
        return;
    CloseFile();
    try {
        Trace() << "\nImporting archive from dir " << path;
    } catch (const std::bad_alloc &) {
        tellNoMemory(path);
        return;
    }
    ImportDir(path);
}

void QuarnExplorer::ImportDir(const QString &path)
{
    ImportDir(path, nullptr);
}

void QuarnExplorer::ImportDir(const QString &path, const std::function<void()> &beforeReads)
{
    QString failure;
    QString topName;
    // The whole import but its first lines; false when it stopped. What it
    // holds is released when it returns or throws.
    const auto importInto = [&](DiskIO::Handle handle) {
        QVector<BodEntry> entries;
        BodEntry topEntry;
        topEntry.Name = topName;
        topEntry.Type = BODTYPE_DIRY;
        topEntry.Offset = 1;
        entries.append(topEntry);

        const bool tracing = Trace::Enabled();
        ImportWalk walk(std::move(handle), failure, tracing);
        // The top directory is the walk's directory 0, the list's entry 0, at level 1.
        const int children = ImportChildren(walk, 0, entries, 0, 1);
        qsizetype stopFile = -1;
        bool read = false;
        QString memory;
        if (children >= 0) {
            stopFile = walk.Plan();
            if (stopFile < 0 && walk.Allocate(&memory)) {
                if (beforeReads)
                    beforeReads();
                walk.Read();
                read = true;
            }
        }
        // A stopped import reads nothing, but its trace still names the files
        // before the stop that could not be opened.
        if (!read && tracing)
            walk.CheckOpens(stopFile >= 0 ? stopFile : walk.FileCount());
        tellWalk(walk, entries, stopFile);
        // A stopped import leaves no archive rather than a damaged one.
        if (!read) {
            if (!memory.isEmpty())
                TraceError("Cannot Import dir", topName, memory);
            CloseFile();
            return false;
        }
        const QByteArray data = walk.Finish(entries);
        entries[0].Size = quint32(children);
        Trace() << "Children Imported Successfully!!!";

        if (!Tree.BuildFromEntries(entries)) {
            CloseFile();
            return false;
        }
        Data.SetData(data);
        return true;
    };
    // Out of memory anywhere, in the walk, the reads, the tree's build or a
    // trace line, the import ends with its line once all it held is released.
    try {
        Trace() << "Opening dir" << path;
        // The chosen directory may be a link: the user chose it.
        DiskIO::Handle top = DiskIO::OpenChosenDirectory(path, &failure);
        // One that exists but cannot be opened comes in empty, with a line.
        if (!top.isValid() && !DiskIO::IsDirectory(path))
            return;
        Trace() << "The Dir Exists!";

        topName = QDir(path).dirName();
        Trace() << "Importing children of" << topName;
        if (importInto(std::move(top)))
            ShowArchive();
        return;
    } catch (const std::bad_alloc &) {
    }
    CloseFile();
    tellNoMemory(path);
}

int QuarnExplorer::ImportChildren(ImportWalk &walk, qsizetype dir, QVector<BodEntry> &entries, qsizetype entry,
                                  int level)
{
    const ImportWalk::Listing listing = walk.List(dir);
    if (ImportWalk::AfterListing)
        ImportWalk::AfterListing(dir);
    // A listing that found no memory ends the import like any other step.
    if (listing.error == ENOMEM)
        throw std::bad_alloc();
    // One removed since its parent was listed is walked no further than its
    // line; one that cannot be entered or listed is walked as an empty one.
    // Either stays in the archive empty.
    const bool gone = listing.error == ENOENT || listing.error == ENOTDIR;
    if (!gone)
        walk.Note(ImportWalk::Line::Importing, entry);
    if (!listing.ok) {
        walk.NoteFailure(entry, listing.failure);
        if (!gone)
            walk.Note(ImportWalk::Line::Returning);
        walk.Leave(dir);
        return 0;
    }
    for (const ImportWalk::Skipped &left : listing.skipped)
        walk.NoteSkipped(left);

    const qsizetype base = entries.size();
    const std::vector<qsizetype> alike = storedAlike(listing.children);
    for (qsizetype i = 0; i < listing.children.size(); ++i) {
        const ImportWalk::Child &child = listing.children[i];
        BodEntry added;
        added.Name = child.name;
        added.Type = child.isDir ? BODTYPE_DIRY : BODTYPE_FILE;
        entries.append(added);
        walk.Note(child.isDir ? ImportWalk::Line::ChildDir : ImportWalk::Line::ChildFile, entries.size() - 1);
        if (alike[size_t(i)] >= 0) {
            const ImportWalk::Child &earlier = listing.children[alike[size_t(i)]];
            walk.NoteClash(entries.size() - 1,
                           QStringLiteral("the names %1 and %2 in one directory are both stored as %3")
                               .arg(TraceSpelling(QString::fromLatin1(earlier.raw)),
                                    TraceSpelling(QString::fromLatin1(child.raw)),
                                    TraceSpelling(QString::fromLatin1(child.name.toLatin1()))));
        }
    }

    qsizetype sub = walk.AddDirs(dir, listing.children, base);
    for (qsizetype i = 0; i < listing.children.size(); ++i) {
        const ImportWalk::Child &child = listing.children[i];
        if (child.isDir) {
            walk.Note(ImportWalk::Line::Creating, base + i);
            if (level >= BodTree::MaxDepth) {
                walk.Note(ImportWalk::Line::TooDeep, base + i);
                return -1;
            }
            entries[base + i].Offset = quint32(entries.size());
            const int count = ImportChildren(walk, sub++, entries, base + i, level + 1);
            if (count < 0)
                return -1;
            entries[base + i].Size = quint32(count);
            continue;
        }
        // Read later, with the others, in the order noted here.
        walk.Note(ImportWalk::Line::Reading, base + i, walk.AddFile(dir, child, base + i));
    }
    walk.Note(ImportWalk::Line::Returning);
    walk.Leave(dir);
    return int(listing.children.size());
}
