#include "diskio.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef Q_OS_UNIX
#error "Quarn Explorer reaches files through Unix directory handles (openat)"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace DiskIO {

const int CurrentDir = AT_FDCWD;

namespace {

// Why a file of this type is not taken for a regular file.
QString notRegular(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("it is a directory, not a regular file");
    if (S_ISLNK(mode))
        return QStringLiteral("it is a symbolic link, not a regular file");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a FIFO, not a regular file");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket, not a regular file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device, not a regular file");
    return QStringLiteral("it is not a regular file");
}

// Why name inside dir did not open. A link refused by O_NOFOLLOW says "too
// many levels of symbolic links"; what stands there is named instead.
QString openFailure(int error, int dir, const QByteArray &name, bool followed)
{
    struct stat st;
    if (error == ELOOP && !followed && ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return notRegular(st.st_mode);
    return ErrorText(error);
}

// A file opened without blocking is kept only when it is a regular file, and
// then blocks again like any other.
Handle keepRegular(Handle file, qint64 *size, QString *reason)
{
    struct stat st;
    if (::fstat(file.get(), &st) != 0) {
        const int error = errno;
        *reason = ErrorText(error);
        return Handle();
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = notRegular(st.st_mode);
        return Handle();
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    if (size)
        *size = st.st_size;
    return file;
}

} // namespace

Handle::~Handle()
{
    if (fd >= 0)
        ::close(fd);
}

Handle &Handle::operator=(Handle &&other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        fd = other.release();
    }
    return *this;
}

QString ErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool OutOfHandles(const QString &reason)
{
    return reason == ErrorText(EMFILE) || reason == ErrorText(ENFILE);
}

Handle OpenRegularForRead(int dir, const QByteArray &name, bool follow, qint64 *size, QString *reason)
{
    // What is known not to be a regular file is not opened at all: opening
    // a device can act on it (a tape rewinds) even when nothing is read.
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        *reason = notRegular(st.st_mode);
        return Handle();
    }
    // Something may still be swapped in between: non-blocking, so that a
    // FIFO without a writer cannot stall the open, and never a terminal's
    // controller.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    Handle file(::openat(dir, name.constData(), flags));
    if (!file.isValid()) {
        const int error = errno;
        *reason = openFailure(error, dir, name, follow);
        return Handle();
    }
    return keepRegular(std::move(file), size, reason);
}

bool IdentityOf(int fd, Identity *identity, QString *reason)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        if (reason)
            *reason = ErrorText(error);
        return false;
    }
    *identity = Identity{quint64(st.st_dev), quint64(st.st_ino)};
    return true;
}

Handle OpenRegularForWrite(int dir, const QByteArray &name, QString *reason, WriteTarget *target)
{
    const char *const path = name.constData();
    WriteTarget found;
    // A name that comes and goes under us is tried again, a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Most names are new: made here, they can be nothing but a fresh
        // regular file, whatever else takes the name at the same time.
        Handle file(::openat(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
        if (file.isValid()) {
            if (target && !IdentityOf(file.get(), &found.opened, reason))
                return Handle();
            if (target)
                *target = found;
            return file;
        }
        int error = errno;
        if (error != EEXIST) {
            *reason = openFailure(error, dir, name, false);
            return Handle();
        }
        // Whatever is not a regular file is never opened at all: opening a
        // device can act on it even when nothing is written.
        struct stat st;
        if (::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
            if (error == ENOENT)
                continue;
            *reason = ErrorText(error);
            return Handle();
        }
        if (!S_ISREG(st.st_mode)) {
            *reason = notRegular(st.st_mode);
            return Handle();
        }
        // Something may still be swapped in between: no link is followed, no
        // open blocks, and nothing is truncated before it is known to be a
        // regular file.
        file = Handle(::openat(dir, path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file.isValid()) {
            error = errno;
            if (error == ENOENT)
                continue;
            *reason = openFailure(error, dir, name, false);
            return Handle();
        }
        if (::fstat(file.get(), &st) != 0) {
            error = errno;
            *reason = ErrorText(error);
            return Handle();
        }
        if (!S_ISREG(st.st_mode)) {
            *reason = notRegular(st.st_mode);
            return Handle();
        }
        found.existed = true;
        found.before = Identity{quint64(st.st_dev), quint64(st.st_ino)};
        // A file with other names is shared with someone else: writing
        // through would change it there too. Its name here goes, and the
        // file is made anew.
        if (st.st_nlink > 1) {
            file = Handle();
            struct stat now;
            if (::fstatat(dir, path, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev
                || now.st_ino != st.st_ino)
                continue;
            if (::unlinkat(dir, path, 0) != 0) {
                error = errno;
                if (error == ENOENT)
                    continue;
                *reason = ErrorText(error);
                return Handle();
            }
            continue;
        }
        ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
        if (st.st_size != 0 && ::ftruncate(file.get(), 0) != 0) {
            error = errno;
            *reason = ErrorText(error);
            return Handle();
        }
        found.opened = found.before;
        if (target)
            *target = found;
        return file;
    }
    *reason = QStringLiteral("what stands at its name keeps changing");
    return Handle();
}

Handle OpenExistingForWrite(int dir, const QByteArray &name, QString *reason)
{
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        *reason = notRegular(st.st_mode);
        return Handle();
    }
    Handle file(::openat(dir, name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid()) {
        const int error = errno;
        *reason = openFailure(error, dir, name, false);
        return Handle();
    }
    return keepRegular(std::move(file), nullptr, reason);
}

Handle OpenSaveDirectory(const QByteArray &path, QByteArray *name, QString *reason)
{
    // Followed as far as the system follows links in a path.
    QByteArray target = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(target.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        if (hops == 40) {
            *reason = ErrorText(ELOOP);
            return Handle();
        }
        QByteArray link(qsizetype(st.st_size > 0 ? st.st_size : 255) + 1, Qt::Uninitialized);
        const ssize_t got = ::readlink(target.constData(), link.data(), size_t(link.size()));
        if (got < 0) {
            *reason = ErrorText(errno);
            return Handle();
        }
        // Changed while looked at: look again.
        if (got == link.size())
            continue;
        link.truncate(got);
        if (!link.startsWith('/'))
            link.prepend(target.left(target.lastIndexOf('/') + 1));
        target = link;
    }
    const qsizetype slash = target.lastIndexOf('/');
    *name = target.mid(slash + 1);
    if (name->isEmpty() || *name == "." || *name == "..") {
        *reason = notRegular(S_IFDIR);
        return Handle();
    }
    const QByteArray dirPath = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : target.left(slash);
    Handle dir(::open(dirPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.isValid())
        *reason = ErrorText(errno);
    return dir;
}

bool LookAtSaveSpot(int dir, const QByteArray &name, SaveSpot *spot, QString *reason)
{
    struct statx sx;
    if (::statx(dir, name.constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) {
        if (errno == ENOENT) {
            *spot = SaveSpot();
            return true;
        }
        *reason = ErrorText(errno);
        return false;
    }
    if (!S_ISREG(sx.stx_mode)) {
        *reason = notRegular(sx.stx_mode);
        return false;
    }
    if (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) {
        *reason = QStringLiteral("it is immutable, so it cannot be replaced");
        return false;
    }
    if (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_APPEND) {
        *reason = QStringLiteral("it is append-only, so it cannot be replaced");
        return false;
    }
    // A file the user may not write is not replaced either, as a plain
    // write would not replace it.
    if (::faccessat(dir, name.constData(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        *reason = ErrorText(errno);
        return false;
    }
    spot->exists = true;
    spot->identity = Identity{quint64(makedev(sx.stx_dev_major, sx.stx_dev_minor)), quint64(sx.stx_ino)};
    spot->size = qint64(sx.stx_size);
    spot->mode = sx.stx_mode;
    spot->owner = sx.stx_uid;
    return true;
}

bool MayRenameOver(int dir, const SaveSpot &spot, QString *reason)
{
    struct stat st;
    if (!spot.exists || ::fstat(dir, &st) != 0 || !(st.st_mode & S_ISVTX))
        return true;
    // Root passes the sticky bit; so does the owner of the file or the directory.
    const uid_t user = ::geteuid();
    if (user == 0 || user == spot.owner || user == st.st_uid)
        return true;
    *reason = QStringLiteral("it belongs to another user in a directory with the sticky bit, so it cannot be replaced");
    return false;
}

Handle MakeFileBeside(int dir, const QByteArray &name, unsigned mode, QByteArray *made, int *error)
{
    // Hidden, and short enough for the longest name the target may have.
    const QByteArray stem = '.' + name.left(200) + '.';
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray candidate = stem;
        for (int i = 0; i < 8; ++i)
            candidate += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
        // Private until it holds the permissions asked for: nobody opens it
        // before then and reads what follows.
        Handle file(::openat(dir, candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.isValid()) {
            if (errno == EEXIST)
                continue;
            *error = errno;
            return Handle();
        }
        if (::fchmod(file.get(), mode_t(mode)) != 0) {
            *error = errno;
            ::unlinkat(dir, candidate.constData(), 0);
            return Handle();
        }
        *made = candidate;
        return file;
    }
    *error = EEXIST;
    return Handle();
}

bool Reserve(int fd, qint64 oldSize, qint64 size, bool *grew, QString *reason)
{
    *grew = false;
    if (size <= 0)
        return true;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size)) == 0)
        return true;
    int error = errno;
    if (error == EOPNOTSUPP || error == ENOSYS) {
        // No reservation past the end here: grow the file over the old
        // bytes' end instead, and cut it back if that fails.
        if (size <= oldSize)
            return true;
        error = ::posix_fallocate(fd, off_t(oldSize), off_t(size - oldSize));
        if (error == 0) {
            *grew = true;
            return true;
        }
        ::ftruncate(fd, off_t(oldSize));
    }
    *reason = QStringLiteral("no room for its %1 bytes: %2").arg(size).arg(ErrorText(error));
    return false;
}

bool SyncDirectory(int dir, QString *reason)
{
    // Some file systems keep no directory to flush (EINVAL): nothing to do.
    if (::fsync(dir) == 0 || errno == EINVAL)
        return true;
    *reason = ErrorText(errno);
    return false;
}

Handle OpenDirectory(int dir, const QByteArray &name, QString *reason)
{
    int error = 0;
    return OpenDirectory(dir, name, reason, &error);
}

Handle OpenDirectory(int dir, const QByteArray &name, QString *reason, int *error)
{
    Handle handle(::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle.isValid()) {
        *error = errno;
        struct stat st;
        if ((*error == ELOOP || *error == ENOTDIR) && ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            *reason = S_ISLNK(st.st_mode) ? QStringLiteral("it is a symbolic link, not a directory")
                                          : QStringLiteral("it is not a directory");
        else
            *reason = ErrorText(*error);
    }
    return handle;
}

qint64 RegularFileSize(int dir, const QByteArray &name, QString *reason)
{
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        *reason = ErrorText(error);
        return -1;
    }
    return S_ISREG(st.st_mode) ? qint64(st.st_size) : 0;
}

qint64 OpenFileSize(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? qint64(st.st_size) : -1;
}

bool IsDirectory(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

Handle OpenChosenDirectory(const QString &path, QString *reason)
{
    Handle handle(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle.isValid()) {
        const int error = errno;
        *reason = ErrorText(error);
    }
    return handle;
}

Handle OpenChosenDirectoryToWrite(const QString &path, QString *reason, int *error)
{
#ifdef O_PATH
    // Making and writing inside needs only write and search rights on the
    // directory, not the right to list it that a plain open asks for.
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    const QByteArray encoded = QFile::encodeName(path);
    Handle handle(::open(encoded.constData(), flags));
    if (!handle.isValid()) {
        *error = errno;
        *reason = ErrorText(*error);
        // A path whose way runs through a file names nothing, as a path
        // whose way runs out does; only what stands there is "not a
        // directory".
        struct stat st;
        if (*error == ENOTDIR && ::stat(encoded.constData(), &st) != 0 && errno == ENOTDIR)
            *error = ENOENT;
    }
    return handle;
}

void (*AfterMakeDirectory)(int dir, const QByteArray &name) = nullptr;

Handle MakeDirectory(int dir, const QByteArray &name, QString *reason, int *error)
{
    int failure = 0;
    if (::mkdirat(dir, name.constData(), 0777) != 0) {
        failure = errno;
        *reason = ErrorText(failure);
        if (error)
            *error = failure;
        return Handle();
    }
    if (AfterMakeDirectory)
        AfterMakeDirectory(dir, name);
    // What was just made may have been swapped for a link meanwhile: it is
    // only entered when it is still a directory.
    Handle made = OpenDirectory(dir, name, reason, &failure);
    // Out of handles, it would stay behind empty and block the next try;
    // only an empty directory goes, never what took its place.
    if (!made.isValid() && (failure == EMFILE || failure == ENFILE))
        ::unlinkat(dir, name.constData(), AT_REMOVEDIR);
    if (error)
        *error = failure;
    return made;
}

qint64 ReadFully(int fd, char *to, qint64 size, qint64 offset, QString *reason)
{
    qint64 done = 0;
    while (done < size) {
        // Large reads are cut up: Linux moves at most about 2 GiB per call.
        const size_t chunk = size_t(std::min<qint64>(size - done, qint64(1) << 30));
        const ssize_t got = offset >= 0 ? ::pread(fd, to + done, chunk, off_t(offset + done))
                                        : ::read(fd, to + done, chunk);
        if (got < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            *reason = ErrorText(error);
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

bool WriteFully(int fd, const char *from, qint64 size, QString *reason)
{
    qint64 done = 0;
    while (done < size) {
        // Pieces of 256 KiB: one call for a whole 1 GiB image took about
        // three times as long here, and as much again with a flush to disk.
        const size_t chunk = size_t(std::min<qint64>(size - done, qint64(256) << 10));
        const ssize_t put = ::write(fd, from + done, chunk);
        if (put < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            *reason = ErrorText(error);
            return false;
        }
        if (put == 0) {
            *reason = ErrorText(ENOSPC);
            return false;
        }
        done += put;
    }
    return true;
}

} // namespace DiskIO
