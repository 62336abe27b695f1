// The open-file limit that one handle per directory runs into.
#include "diskio.h"

#include <algorithm>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

namespace DiskIO {

qint64 RaiseOpenFileLimit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
    // Asked again each time: the limit may have been lowered since.
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return qint64(limit.rlim_cur);
}

qsizetype HandleBudget()
{
    const qint64 limit = RaiseOpenFileLimit();
    if (limit < 0)
        return 8192;
    return qsizetype(std::clamp<qint64>(limit / 2 - 64, 8, 8192));
}

qsizetype FreeHandles()
{
    const qint64 limit = RaiseOpenFileLimit();
    if (limit < 0)
        return 1 << 20;
    // Counted in /proc where it can be; else each number below the limit is
    // asked about, which is quick only for a low limit.
    qint64 used = 0;
    if (DIR *list = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(list))
            used += entry->d_name[0] != '.';
        ::closedir(list);
        --used; // the listing's own
    } else {
        const qint64 probed = std::min<qint64>(limit, 65536);
        for (int fd = 0; fd < probed; ++fd)
            used += ::fcntl(fd, F_GETFD) != -1;
    }
    return qsizetype(std::max<qint64>(limit - used, 0));
}

} // namespace DiskIO
