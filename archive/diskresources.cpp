// The open-file limit that one handle per directory runs into.
#include "diskio.h"

#include <algorithm>
#include <mutex>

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

qint64 FreeHandles()
{
    const qint64 limit = RaiseOpenFileLimit();
    // Past this the count costs more than it tells: half the limit (see
    // HandleBudget) holds every command's needs many times over.
    constexpr qint64 Countable = 1024;
    if (limit < 0 || limit > Countable)
        return -1;
    qint64 open = 0;
    for (int fd = 0; fd < int(limit); ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            ++open;
    return std::max<qint64>(0, limit - open);
}

} // namespace DiskIO
