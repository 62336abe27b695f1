// The process-wide side of disk work: the threads commands spread their
// reads and writes over, images large enough to want huge pages, and the
// open-file limit that one handle per directory runs into.
#include "diskio.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

namespace DiskIO {

namespace {

std::atomic<int> threadCount{0};

} // namespace

int DefaultThreads()
{
    const int set = threadCount.load();
    return set > 0 ? set : std::max(1, QThread::idealThreadCount());
}

void SetDefaultThreads(int threads)
{
    threadCount.store(threads);
}

void ParallelFor(qsizetype count, const std::function<void(qsizetype)> &work, int threads)
{
    if (threads <= 0)
        threads = DefaultThreads();
    threads = int(std::min<qsizetype>(threads, count));
    if (threads <= 1) {
        for (qsizetype i = 0; i < count; ++i)
            work(i);
        return;
    }
    std::atomic<qsizetype> next{0};
    auto run = [&] {
        for (qsizetype i = next++; i < count; i = next++)
            work(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(size_t(threads - 1));
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(run);
    run();
    for (std::thread &thread : pool)
        thread.join();
}

QByteArray AllocateImage(qint64 size)
{
    QByteArray image(size, Qt::Uninitialized);
#ifdef MADV_HUGEPAGE
    const quintptr huge = quintptr(HugePage);
    const quintptr start = (quintptr(image.data()) + huge - 1) & ~(huge - 1);
    const quintptr end = (quintptr(image.data()) + quintptr(size)) & ~(huge - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#endif
    return image;
}

bool AllocateImage(qint64 size, QByteArray *image, QString *reason)
{
    try {
        *image = AllocateImage(size);
    } catch (const std::bad_alloc &) {
        *reason = QStringLiteral("%1 bytes do not fit in memory").arg(size);
        return false;
    }
    return true;
}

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

} // namespace DiskIO
