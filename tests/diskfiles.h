#ifndef QUARN_DISKFILES_H
#define QUARN_DISKFILES_H

// Files and directories on disk as the tests set them up and look at them.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A missing file reads as a null array, an empty one as an empty array.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray bytes = file.readAll();
    if (bytes.isNull())
        bytes = QByteArray("");
    return bytes;
}

// Every name in the directory, hidden and special files too, sorted.
inline QStringList dirEntries(const QString &path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A file flag (FS_IMMUTABLE_FL, FS_APPEND_FL) that holds while this lives,
// even against root.
class FileFlag
{
public:
    FileFlag(const QString &path, int flag)
        : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)), flag(flag)
    {
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= flag;
            set = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~FileFlag()
    {
        int flags = 0;
        if (set && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~flag;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    }
    FileFlag(const FileFlag &) = delete;
    FileFlag &operator=(const FileFlag &) = delete;
    bool set = false;

private:
    int fd;
    int flag;
};

// The directory or file cannot be changed while this lives, even by root: a
// directory takes no new names (nothing can be created, renamed or removed
// in it), a file takes no writes.
class Immutable : public FileFlag
{
public:
    explicit Immutable(const QString &path) : FileFlag(path, FS_IMMUTABLE_FL) {}
};

// A directory nothing can be created in or removed from while this lives:
// immutable for root (who ignores permission bits), read-only otherwise.
class UnwritableDir
{
public:
    explicit UnwritableDir(const QString &path) : path(QFile::encodeName(path))
    {
        if (::geteuid() != 0) {
            ok = ::chmod(this->path.constData(), 0555) == 0;
            return;
        }
        immutable = std::make_unique<Immutable>(path);
        ok = immutable->set;
    }
    ~UnwritableDir()
    {
        if (ok && !immutable)
            ::chmod(path.constData(), 0755);
    }
    UnwritableDir(const UnwritableDir &) = delete;
    UnwritableDir &operator=(const UnwritableDir &) = delete;

    bool ok = false;

private:
    QByteArray path;
    std::unique_ptr<Immutable> immutable;
};

#endif
