#include "diskio.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef Q_OS_UNIX
#error "Quarn Explorer reaches files through Unix directory handles (openat)"
#endif

#include <fcntl.h>
#include <sys/stat.h>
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

Handle OpenExistingForWrite(const QString &path, QString *reason)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *reason = notRegular(st.st_mode);
        return Handle();
    }
    Handle file(::open(name.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid()) {
        const int error = errno;
        *reason = ErrorText(error);
        return Handle();
    }
    return keepRegular(std::move(file), nullptr, reason);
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
    Handle handle(::open(QFile::encodeName(path).constData(), flags));
    if (!handle.isValid()) {
        *error = errno;
        *reason = ErrorText(*error);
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
