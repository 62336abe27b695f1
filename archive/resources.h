#ifndef QUARN_RESOURCES_H
#define QUARN_RESOURCES_H

// The threads commands spread their work over, and images large enough to
// want huge pages. Nothing here touches the disk.

#include <QByteArray>
#include <QString>

#include <functional>

namespace Resources {

// Runs work(i) for every i below count on a few threads and returns when
// all are done. Each i runs exactly once; the order among them is open.
// Threads the system will not give leave their share to the others. When a
// piece throws, the threads take no more pieces, and the first failure is
// thrown again here once every thread has ended.
void ParallelFor(qsizetype count, const std::function<void(qsizetype)> &work, int threads = 0);
// Threads that ParallelFor uses when it is not told: the machine's cores,
// unless set otherwise (0 goes back to the cores). Results never depend on it.
int DefaultThreads();
void SetDefaultThreads(int threads);

// A byte array of size bytes, not yet filled, whose storage the system is
// asked to back with huge pages (of HugePage bytes) before it is first
// touched: filling a large image page by page costs far more in faults than
// the copy itself. False with *reason when it does not fit.
constexpr qint64 HugePage = qint64(2) << 20;
bool AllocateImage(qint64 size, QByteArray *image, QString *reason);

} // namespace Resources

#endif
