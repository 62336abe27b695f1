#ifndef QUARN_DISKIO_H
#define QUARN_DISKIO_H

// Files and directories reached through handles rather than paths, so that
// what sits on disk (a link, a FIFO, a device, a directory swapped while a
// command runs) cannot redirect or stall the program. It needs a Unix
// system: everything goes through the openat family.

#include <QByteArray>
#include <QString>

namespace DiskIO {

// An open file descriptor that closes itself. Move-only.
class Handle
{
public:
    Handle() = default;
    explicit Handle(int fd) : fd(fd) {}
    ~Handle();
    Handle(Handle &&other) noexcept : fd(other.release()) {}
    Handle &operator=(Handle &&other) noexcept;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    bool isValid() const { return fd >= 0; }
    int get() const { return fd; }
    int release()
    {
        const int old = fd;
        fd = -1;
        return old;
    }

private:
    int fd = -1;
};

// Stands for "relative to the working directory" where a directory handle is
// asked for: the name is then a path of its own.
extern const int CurrentDir;

// The system's words for an error number, as Qt's error strings give them.
QString ErrorText(int error);
// Whether a reason is the system's word for running out of handles (EMFILE,
// ENFILE), for work that is then done again with fewer held: the opens give
// their reason as text only.
bool OutOfHandles(const QString &reason);

// Opens a regular file for reading, never blocking on a FIFO or a device.
// Anything else (a FIFO, socket, device or directory) is refused with why.
// With follow false a symbolic link is refused too. On success *size holds
// the file's size at the open.
Handle OpenRegularForRead(int dir, const QByteArray &name, bool follow, qint64 *size, QString *reason);

// Which file or directory a handle reaches (device and inode), to tell one
// from another that takes its name later.
struct Identity
{
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const Identity &other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const Identity &other) const { return !(*this == other); }
};
// The identity of what fd reaches; false (with *reason, when given) when the
// system cannot say.
bool IdentityOf(int fd, Identity *identity, QString *reason = nullptr);

// What OpenRegularForWrite found at the name and what it opened.
struct WriteTarget
{
    bool existed = false;
    Identity before;
    Identity opened;
};

// Opens name inside dir for writing: creates it or truncates an existing
// regular file. An existing file with other links is not written through:
// its name here is unlinked and the file made anew. Never follows a symbolic
// link and never blocks; anything but a regular file is left as it is and
// refused with why. *target, when given, says what stood there.
Handle OpenRegularForWrite(int dir, const QByteArray &name, QString *reason, WriteTarget *target = nullptr);

// Opens an existing regular file inside dir (no link followed) for writing
// over it where it stands: nothing is created and nothing truncated, so the
// old contents stay until they are overwritten. Anything but a regular file
// is refused, without being opened, with why.
Handle OpenExistingForWrite(int dir, const QByteArray &name, QString *reason);

// Where a save of a path the user chose lands: the directory that holds it,
// opened (links on the way are followed, the user chose them), and *name the
// file's name in it. Symbolic links in the last component are followed
// first, so a link keeps leading to the saved file rather than being
// replaced. Invalid with why when there is no such directory or the links
// never end.
Handle OpenSaveDirectory(const QByteArray &path, QByteArray *name, QString *reason);

// What a save finds where it is to write, looked at without opening it or
// following a link.
struct SaveSpot
{
    bool exists = false;
    Identity identity;
    qint64 size = 0;
    unsigned mode = 0;
    unsigned owner = 0;
};
// False with why when the file there must be left alone: it is not a
// regular file, it is immutable or append-only (neither a rename over it nor
// a write into it gets past that), or the user may not write it.
bool LookAtSaveSpot(int dir, const QByteArray &name, SaveSpot *spot, QString *reason);
// False with why when the system will refuse renaming a new file over the
// one at spot: the directory is sticky and neither it nor the file is the
// user's.
bool MayRenameOver(int dir, const SaveSpot &spot, QString *reason);

// Makes a new, empty file in dir beside name, under a name nothing else
// holds, with the given permissions. *made gets its name. Invalid when it
// could not be made, with the error number in *error, so that a refusal can
// be told from a full disk.
Handle MakeFileBeside(int dir, const QByteArray &name, unsigned mode, QByteArray *made, int *error);

// Reserves disk room for the first size bytes of an open file of length
// oldSize, so that writing them over it cannot run out of space. Where room
// past the end cannot be kept aside, the file is grown to size instead and
// *grew is set: cutting it back to oldSize then gives the old file again.
// False with why when there is no room, the file as it was.
bool Reserve(int fd, qint64 oldSize, qint64 size, bool *grew, QString *reason);

// Flushes a directory's names (files made, renamed or removed) to disk.
bool SyncDirectory(int dir, QString *reason);

// Opens a directory inside dir without following a symbolic link.
Handle OpenDirectory(int dir, const QByteArray &name, QString *reason);
// The same, with *error set to the error number when it fails.
Handle OpenDirectory(int dir, const QByteArray &name, QString *reason, int *error);

// The size of name inside dir when it is a regular file, 0 when it is
// something else; -1 with *reason set when it cannot be looked at. No link
// is followed.
qint64 RegularFileSize(int dir, const QByteArray &name, QString *reason);
// The size of an open file now, looked at on its handle; -1 when it cannot be.
qint64 OpenFileSize(int fd);

// Whether a path the user chose names a directory (a link is followed).
bool IsDirectory(const QString &path);

// Opens a directory by a path the user chose; the path may be a link.
Handle OpenChosenDirectory(const QString &path, QString *reason);

// Opens a directory by a path the user chose to write into; the path may be
// a link. The handle can only reach what lies inside (it needs no right to
// list the directory, only to pass through the path); *error is set to the
// error number when it fails, ENOENT when nothing stands at the path (its
// way runs out or runs through a file).
Handle OpenChosenDirectoryToWrite(const QString &path, QString *reason, int *error);

// Makes one directory inside dir and opens it. Fails when the name exists
// already, or when what stands there once made is no longer a directory;
// *error is set to the error number then, when given.
Handle MakeDirectory(int dir, const QByteArray &name, QString *reason, int *error = nullptr);
// For tests only: when set, runs between making a directory and opening it,
// where someone else could swap what was made.
extern void (*AfterMakeDirectory)(int dir, const QByteArray &name);

// Reads until size bytes are in or the file ends; the count read, or -1 with
// *reason set when the system refused.
qint64 ReadFully(int fd, char *to, qint64 size, qint64 offset, QString *reason);
// Writes all size bytes; false with *reason set when the system refused.
bool WriteFully(int fd, const char *from, qint64 size, QString *reason);

// Lets the process hold as many open files as the system allows: commands
// keep one handle per directory they are working in. Gives how many it may
// hold now, or -1 when there is no limit to be had.
qint64 RaiseOpenFileLimit();
// How many directory handles one command may hold at most: half of what the
// open-file limit allows, the rest left to the files it reads or writes and
// to everyone else. Only the chain from the top to where a walk is may take
// more. Raises the limit first.
qsizetype HandleBudget();
// How many more files this process may open now: the open-file limit less
// the handles already open. Raises the limit first.
qsizetype FreeHandles();

} // namespace DiskIO

#endif
