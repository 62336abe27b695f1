#ifndef QUARN_WHOLEFILE_H
#define QUARN_WHOLEFILE_H

#include "diskio.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

// A file the user chose, opened for loading: a regular file only, opened
// without blocking, so that a FIFO cannot hang the window nor a device load
// as an empty file. Invalid after the line "ERROR: ", cannotOpen (the
// loader's own words), the name and why; otherwise *size is the file's size.
DiskIO::Handle OpenToLoad(const QString &fileName, const char *cannotOpen, qint64 *size);

// Reads the first size bytes of the opened file into a new image, large
// files in slices on several threads, and closes the file. False after the
// line "ERROR: Cannot Read file '", the name, "', Reason: " and why: it does
// not fit in memory, the system refused, or the file ended early.
bool ReadToLoad(DiskIO::Handle file, qint64 size, const QString &fileName, QByteArray &bytes);

// One file being saved. It is written beside its target and put in place by
// a rename, so a failure never touches the file already there. With
// InPlaceWhenNeeded, a target whose directory takes no new file (the user
// may not write there) but which itself opens for writing is written over
// where it stands instead, and only at Commit.
class SaveTarget
{
public:
    enum Fallback { StagedOnly, InPlaceWhenNeeded };

    explicit SaveTarget(const QString &fileName, Fallback fallback = StagedOnly);

    const QString &FileName() const { return name; }
    bool Open();
    // Staged: written now. In place: the bytes are kept (shared, not
    // copied) and the target is left alone until Commit.
    bool Write(const QByteArray &bytes);
    // Drops the file unwritten, with the failure line.
    void Fail(const QString &reason);

    bool Written() const { return state == State::Written; }
    bool InPlace() const { return direct.isValid(); }
    // Staged: flushed and on disk. Nothing to do for a file written in place.
    bool Sync();
    // Staged: renamed over the target. In place: the new bytes written over
    // the old, the file cut to their length and flushed to disk.
    bool Commit();

private:
    enum class State { Closed, Open, Written, Failed, Done };

    QString name;
    Fallback fallback;
    State state = State::Closed;
    QSaveFile staged;
    DiskIO::Handle direct;
    QByteArray pending;
};

// Saves two staged files as one pair. When either could not be written the
// other is dropped too, with a line saying so. Otherwise both are on disk
// before either is renamed, so a late failure (a flush the disk refuses)
// leaves the old pair; a file written in place goes last, after the other
// is in place, since it cannot be taken back.
bool CommitPair(SaveTarget &first, SaveTarget &second);

#endif
