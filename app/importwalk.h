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

    // The walk.
    // Lists directory dir. Its next few siblings are listed with it, on
    // threads, and their listings kept until the walk reaches them.
    Listing List(qsizetype dir);
    // Numbers the directories among children, in order, as subdirectories
    // of parent; returns the first number.
    qsizetype AddDirs(qsizetype parent, const QVector<Child> &children);
    // Notes the next file to read; returns its number.
    qsizetype AddFile(qsizetype dir, const Child &child, qsizetype entry);
    // The walk is done with dir: its handle is kept for the reads while few
    // enough are open, else it is opened again by name when needed.
    void Leave(qsizetype dir);
    void Note(Line line, qsizetype entry = -1, qsizetype extra = -1);
    void NoteSkipped(const Skipped &skipped);
    void NoteFailure(qsizetype entry, const QString &reason);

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
    qsizetype FileCount() const { return qsizetype(files.size()); }

private:
    struct Dir
    {
        qsizetype parent;
        QByteArray raw;
        DiskIO::Handle handle;
        QString failure; // why it could not be opened again
        bool listed = false;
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
    };

    // dir's handle, opening it (and closed ancestors) by name when it is
    // closed; those opened are added to *opened.
    int Open(qsizetype dir, std::vector<qsizetype> *opened, QString *reason);
    void Close(qsizetype dir);
    // The handle of the file's directory, open for the reads; -1 once the
    // file has failed, with its directory's failure when that is why.
    int DirOf(File &file) const;
    // Runs work for files [0, count) on threads, with their directories open.
    void ForEachFile(qsizetype count, const std::function<void(qsizetype)> &work);
    void ReadFile(qsizetype file, bool fill);

    std::vector<Dir> dirs;
    std::vector<File> files;
    std::vector<Event> events;
    QStringList texts;
    BobBuilder image;
    bool noting;
    qsizetype open = 0; // directory handles held, the top's aside
    qsizetype budget;
};

#endif
