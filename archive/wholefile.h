#ifndef QUARN_WHOLEFILE_H
#define QUARN_WHOLEFILE_H

#include "diskio.h"

#include <QByteArray>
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

// One file being saved, planned before anything is written: it goes into
// place by a new file made beside it and a rename, so a failure never
// touches the file already there. With InPlaceWhenNeeded, a target whose
// directory refuses a new file for lack of permission (and only then) is
// written over where it stands instead, at Commit, after room for the new
// bytes has been reserved. Only regular files are written or replaced; a
// link is followed to the file it leads to.
class SaveTarget
{
public:
    enum Fallback { StagedOnly, InPlaceWhenNeeded };

    explicit SaveTarget(const QString &fileName, Fallback fallback = StagedOnly);
    // A new file never put in place is removed.
    ~SaveTarget();
    SaveTarget(const SaveTarget &) = delete;
    SaveTarget &operator=(const SaveTarget &) = delete;

    const QString &FileName() const { return name; }
    // Plans the save and makes the new file beside the target (or opens the
    // target to write over it). Everything that would stop the target from
    // being replaced is found here.
    bool Open();
    // Staged: written now. In place: room reserved and the bytes kept
    // (shared, not copied); the target is left alone until Commit.
    bool Write(const QByteArray &bytes);
    // Drops the file unwritten, with the failure line.
    void Fail(const QString &reason);
    // The same, because partner could not be saved.
    void PartnerFailed(const SaveTarget &partner);

    bool Written() const { return state == State::Written; }
    // Neither done nor given up: it still needs a line if the save stops.
    bool Pending() const { return state != State::Done && state != State::Failed; }
    bool InPlace() const { return inPlace; }
    // Whether both would write one file (through links, hard links or the
    // same path twice).
    bool SameFileAs(const SaveTarget &other) const;
    // Staged: flushed and on disk. Nothing to do for a file written in place.
    bool Sync();
    // Whether the target is still one the plan may replace, looked at
    // again right before anything is put in place.
    bool Recheck();
    // Staged: renamed over the target, whose name is not yet flushed (see
    // SyncName). In place: nothing.
    bool Rename();
    // Staged and renamed: the directory flushed, so the new name outlives a
    // crash as well as the bytes.
    bool SyncName();
    // All that is left to put the file in place. Staged: flushed, looked at
    // again, renamed and the name flushed. In place: the new bytes written over the old,
    // the file cut to their length and flushed to disk.
    bool Commit();

private:
    enum class State { Closed, Open, Written, Renamed, Failed, Done };

    QString name;
    Fallback fallback;
    State state = State::Closed;
    bool inPlace = false;
    bool grew = false; // in place: grown past its old end for room
    DiskIO::Handle dir;
    QByteArray base;   // the target's name in dir
    QByteArray staged; // the new file's name in dir, while it is there
    DiskIO::SaveSpot spot;
    DiskIO::Identity dirIdentity;
    bool hasDirIdentity = false;
    DiskIO::Handle file;
    QByteArray pending;
};

// Saves two staged files as one pair. Whatever can stop either file from
// going into place is looked at before either is: when one cannot be saved
// the other is dropped too, with a line saying so. Both are on disk before
// either is renamed, so a late failure (a flush the disk refuses) leaves the
// old pair; a file written in place goes last, after the other is in place,
// since it cannot be taken back.
bool CommitPair(SaveTarget &first, SaveTarget &second);

#endif
