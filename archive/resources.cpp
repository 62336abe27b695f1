// The threads commands spread their reads and writes over, and images large
// enough to want huge pages.
#include "resources.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>

namespace Resources {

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
    // A failure in one piece of work stops the others from taking more and
    // is raised again on the calling thread, once every thread has ended.
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&] {
        try {
            for (qsizetype i = next++; i < count; i = next++)
                work(i);
        } catch (...) {
            next = count;
            const std::lock_guard<std::mutex> hold(failureLock);
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(size_t(threads - 1));
    // Where the system gives fewer threads, the ones it gave do the work.
    for (int t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(run);
        } catch (const std::system_error &) {
            break;
        } catch (const std::bad_alloc &) {
            break;
        }
    }
    run();
    for (std::thread &thread : pool)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

bool AllocateImage(qint64 size, QByteArray *image, QString *reason)
{
    try {
        *image = QByteArray(size, Qt::Uninitialized);
    } catch (const std::bad_alloc &) {
        *reason = QStringLiteral("%1 bytes do not fit in memory").arg(size);
        return false;
    }
#ifdef MADV_HUGEPAGE
    const quintptr huge = quintptr(HugePage);
    const quintptr start = (quintptr(image->data()) + huge - 1) & ~(huge - 1);
    const quintptr end = (quintptr(image->data()) + quintptr(size)) & ~(huge - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#endif
    return true;
}

} // namespace Resources
