#include "dirlisting.h"
#include "diskio.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names that are not UTF-8 are taken byte for byte, as the .bod stores them.
QString decodeName(const QByteArray &raw)
{
    return QByteArrayView(raw).isValidUtf8() ? QFile::decodeName(raw) : QString::fromLatin1(raw);
}

} // namespace

DirListing ListDirectory(int fd)
{
    DirListing listing;
    // A second handle through "." needs both search and read permission, so
    // a directory that cannot be entered says so with the system's reason;
    // it also reads the listing without moving the first handle.
    const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        listing.error = errno;
        listing.failure = DiskIO::ErrorText(listing.error);
        return listing;
    }
    DIR *stream = ::fdopendir(listFd);
    if (!stream) {
        listing.error = errno;
        ::close(listFd);
        listing.failure = DiskIO::ErrorText(listing.error);
        return listing;
    }
    QVector<ListedChild> &children = listing.children;
    for (;;) {
        errno = 0;
        const dirent *found = ::readdir(stream);
        if (!found)
            break;
        const char *raw = found->d_name;
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
            continue;
        unsigned char type = found->d_type;
        qint64 size = -1;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Taken at once: decoding the name allocates, which may set errno.
                const int error = errno;
                listing.skipped.append({decodeName(QByteArray(raw)), DiskIO::ErrorText(error)});
                continue;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            size = st.st_size;
        }
        // Links, devices, FIFOs and sockets are not imported.
        if (type != DT_DIR && type != DT_REG)
            continue;
        ListedChild child;
        child.raw = QByteArray(raw);
        child.name = decodeName(child.raw);
        child.isDir = type == DT_DIR;
        child.size = child.isDir ? -1 : size;
        children.append(std::move(child));
    }
    const int error = errno;
    ::closedir(stream);
    if (error != 0) {
        listing.error = error;
        listing.failure = DiskIO::ErrorText(error);
        children.clear();
        listing.skipped.clear();
        return listing;
    }
    std::sort(children.begin(), children.end(), [](const ListedChild &a, const ListedChild &b) {
        if (a.isDir != b.isDir)
            return a.isDir;
        const int order = QString::compare(a.name, b.name, Qt::CaseSensitive);
        // Two spellings can decode alike; the bytes keep the order fixed.
        return order != 0 ? order < 0 : a.raw < b.raw;
    });
    std::sort(listing.skipped.begin(), listing.skipped.end(),
              [](const SkippedEntry &a, const SkippedEntry &b) { return a.name < b.name; });
    listing.ok = true;
    return listing;
}
