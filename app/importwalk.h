#ifndef QUARN_IMPORTWALK_H
#define QUARN_IMPORTWALK_H

#include "bobbuilder.h"
#include "diskio.h"
#include "dirlisting.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <vector>

struct BodEntry;

// What an import meets on disk, gathered in three steps: the walk lists the
// tree through directory handles and notes every file in the order it is to
// be read (QuarnExplorer::ImportChildren); the files are then read on threads
// straight into an image planned at its exact size; last the trace is told in
// walk order from what the walk noted and what the reads found.
class ImportWalk
{
public:
    using Child = ListedChild;
    using Skipped = SkippedEntry;
    using Listing = DirListing;

    // The trace's lines, noted by the walk and told afterwards.
    enum class Line : quint8 {
        Importing,  // entry: the directory
        ChildDir,   // entry: the child
        ChildFile,  // entry: the child
        Creating,   // entry: the subdirectory
        Reading,    // entry: the file; extra: the file's number
        DirFailed,  // entry: the directory; extra: the reason
        Skipped,    // extra: the skipped name, then its reason
        Clash,      // entry: the later of two names stored alike; extra: the reason
        TooDeep,    // entry: the subdirectory
        Returning,
    };
    struct Event
    {
        Line line;
        qsizetype entry;
        qsizetype extra;
    };

    // The chosen directory's handle, or why it could not be opened. When
    // noting is off nothing is kept for the trace.
    ImportWalk(DiskIO::Handle top, const QString &failure, bool noting);

    // For tests: runs on the walk's thread right after each directory is
    // listed, before any subdirectory of it is opened.
    static std::function<void(qsizetype dir)> AfterListing;

    // The walk.
    // Lists directory dir. Its next few siblings are listed with it, on
    // threads, and their listings kept until the walk reaches them.
    Listing List(qsizetype dir);
    // Numbers the directories among children, in order, as subdirectories
    // of parent whose entries start at base; returns the first number.
    qsizetype AddDirs(qsizetype parent, const QVector<Child> &children, qsizetype base);
    // Notes the next file to read; returns its number.
    qsizetype AddFile(qsizetype dir, const Child &child, qsizetype entry);
    // The walk is done with dir: its handle is kept for the reads while few
    // enough are open, else it is opened again by name when needed.
    void Leave(qsizetype dir);
    void Note(Line line, qsizetype entry = -1, qsizetype extra = -1);
    void NoteSkipped(const Skipped &skipped);
    void NoteFailure(qsizetype entry, const QString &reason);
    void NoteClash(qsizetype entry, const QString &reason);

    // The reads.
    // Sizes every file and plans its room. Returns the first file that would
    // carry the image past its limit, or -1.
    qsizetype Plan();
    bool Allocate(QString *reason) { return image.Allocate(reason); }
    void Read();
    // For a stopped import's trace: opens the first count files, reads none.
    void CheckOpens(qsizetype count);
    // The image; the files' entries get their Offset and Size.
    QByteArray Finish(QVector<BodEntry> &entries);

    // The trace.
    const std::vector<Event> &Events() const { return events; }
    const QString &Text(qsizetype i) const { return texts[size_t(i)]; }
    const QString &OpenError(qsizetype file) const { return files[size_t(file)].openError; }
    const QString &ReadError(qsizetype file) const { return files[size_t(file)].readError; }
    // When the file's directory could not be opened again for the reads:
    // its entry and why; none of its files is read then.
    qsizetype FailedDirEntry(qsizetype file) const;
    const QString &DirFailure(qsizetype file) const { return dirs[size_t(files[size_t(file)].dir)].failure; }
    qsizetype FileCount() const { return qsizetype(files.size()); }

private:
    struct Dir
    {
        qsizetype parent;
        qsizetype entry;
        QByteArray raw;
        DiskIO::Handle handle;
        DiskIO::Identity identity; // of its first open
        QString failure; // why it could not be opened again
        bool listed = false;
        bool active = false; // the walk is inside it
        Listing listing; // made ahead, until the walk takes it
    };
    struct File
    {
        qsizetype dir;
        qsizetype entry;
        QByteArray raw;
        qint64 size;
        QString openError;
        QString readError;
        bool dirFailed = false;
    };

    // Opens child dir inside the open directory parentFd and lists it; its
    // handle and identity are kept in *handle and *identity.
    static Listing OpenAndList(int parentFd, const QByteArray &raw, DiskIO::Handle *handle,
                               DiskIO::Identity *identity);
    // dir's handle, opening it by name when it is closed, through its closed
    // ancestors one at a time, each checked to be the directory first opened
    // there. -1 with *reason (and *error, the system's number) when it fails.
    int Open(qsizetype dir, QString *reason, int *error);
    // Opens dir for the reads, waiting for handles when they run short; adds
    // it to *opened, or marks it failed.
    void OpenForReads(qsizetype dir, std::vector<qsizetype> *opened);
    void Close(qsizetype dir);
    // Closes every directory handle the walk is not inside, but keep's, to
    // make room when handles run short. False when none could be closed.
    bool Relieve(qsizetype keep);
    // Handles that may still be opened, by this estimate.
    qsizetype FreeNow() const { return spare - open; }
    // The handle of the file's directory, open for the reads; -1 once the
    // file has failed, or (with the failure still empty) when its directory
    // is closed for now.
    int DirOf(File &file) const;
    // Runs work for files [0, count) on threads, with their directories open.
    // Work that ran short of handles answers false and is done again alone,
    // with last set, after handles were freed for it.
    void ForEachFile(qsizetype count, const std::function<bool(qsizetype, bool)> &work);
    bool ReadFile(qsizetype file, bool fill, bool last);

    std::vector<Dir> dirs;
    std::vector<File> files;
    std::vector<Event> events;
    QStringList texts;
    BobBuilder image;
    bool noting;
    qsizetype open = 0; // directory handles held, the top's aside
    qsizetype spare;    // handles free when the import began, the top's taken
    qsizetype budget;
};

#endif
