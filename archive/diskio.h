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

// Opens a regular file for reading, never blocking on a FIFO or a device.
// Anything else (a FIFO, socket, device or directory) is refused with why.
// With follow false a symbolic link is refused too. On success *size holds
// the file's size at the open.
Handle OpenRegularForRead(int dir, const QByteArray &name, bool follow, qint64 *size, QString *reason);

// Which file or directory a handle reaches, to tell one from another that
// takes its name later.
struct Identity
{
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const Identity &other) const { return device == other.device && inode == other.inode; }
};
// The identity of what fd reaches; false with *reason when it cannot be had.
bool IdentityOf(int fd, Identity *identity, QString *reason);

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

// Opens an existing regular file by a path the user chose (a link is
// followed) for writing over it where it stands: nothing is created and
// nothing truncated, so the old contents stay until they are overwritten.
// Anything but a regular file is refused, without being opened, with why.
Handle OpenExistingForWrite(const QString &path, QString *reason);

// Opens a directory inside dir without following a symbolic link.
Handle OpenDirectory(int dir, const QByteArray &name, QString *reason);
// The same, with *error set to the error number when it fails.
Handle OpenDirectory(int dir, const QByteArray &name, QString *reason, int *error);

// The size of name inside dir when it is a regular file, 0 when it is
// something else; -1 with *reason set when it cannot be looked at. No link
// is followed.
qint64 RegularFileSize(int dir, const QByteArray &name, QString *reason);

// Whether a path the user chose names a directory (a link is followed).
bool IsDirectory(const QString &path);

// Opens a directory by a path the user chose; the path may be a link.
Handle OpenChosenDirectory(const QString &path, QString *reason);

// Opens a directory by a path the user chose to write into; the path may be
// a link. The handle can only reach what lies inside (it needs no right to
// list the directory, only to pass through the path); *error is set to the
// error number when it fails.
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
// How many more files the process may open now under its open-file limit
// (raised first), or -1 when that is too many to be worth counting.
qint64 FreeHandles();

} // namespace DiskIO

#endif
