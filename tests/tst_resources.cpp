// The thread pool the commands spread their work over.
#include "childprocess.h"
#include "resources.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Allocations on this thread fail when this counts down to 0 (below 1: off).
thread_local int failAllocationIn = 0;

// Pieces that wait on each other. A wait that runs out is a failure of the
// test, never a pass: it only bounds how long a broken pool can hold it up.
class Gate
{
public:
    // Counts this piece as blocked and waits until the gate opens.
    bool block()
    {
        std::unique_lock<std::mutex> hold(lock);
        ++blocked;
        changed.notify_all();
        return changed.wait_for(hold, Limit, [this] { return open; });
    }
    // Waits until this many pieces are blocked.
    bool waitForBlocked(int count)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, Limit, [&] { return blocked >= count; });
    }
    void openNow()
    {
        const std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }

private:
    static constexpr std::chrono::seconds Limit{30};
    std::mutex lock;
    std::condition_variable changed;
    int blocked = 0;
    bool open = false;
};

// Opens a gate when the thread that holds it ends: by then the pool has
// dealt with whatever that thread's last piece threw.
struct OpenAtThreadEnd
{
    Gate *gate = nullptr;
    ~OpenAtThreadEnd()
    {
        if (gate)
            gate->openNow();
    }
};
thread_local OpenAtThreadEnd openAtThreadEnd;

// How often each index ran, and on how many threads.
struct Runs
{
    explicit Runs(qsizetype count) : times(size_t(count)), on(size_t(count)) {}
    void record(qsizetype i)
    {
        ++times[size_t(i)];
        on[size_t(i)] = std::this_thread::get_id();
    }
    bool eachOnce() const
    {
        for (const std::atomic<int> &t : times)
            if (t != 1)
                return false;
        return true;
    }
    int threads() const { return int(std::set<std::thread::id>(on.begin(), on.end()).size()); }

    std::vector<std::atomic<int>> times;
    std::vector<std::thread::id> on;
};

} // namespace

// Failure injection for the one test that needs it; the sanitizers bring
// their own allocator, so it stays out of their builds.
#ifndef QUARN_SANITIZED
void *operator new(std::size_t size)
{
    if (failAllocationIn > 0 && --failAllocationIn == 0)
        throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
#endif

class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { Resources::SetDefaultThreads(0); }
    void everyIndexOnce_data();
    void everyIndexOnce();
    void failureStopsTheOthers_data();
    void failureStopsTheOthers();
    void failureComesBackAsThrown_data();
    void failureComesBackAsThrown();
    void noThreadToBeHad();
    void noMemoryForAThread();
};

void TestResources::everyIndexOnce_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("defaultThreads");

    QTest::newRow("no work") << 0 << 4 << 0;
    QTest::newRow("one thread") << 100 << 1 << 0;
    QTest::newRow("two threads") << 1000 << 2 << 0;
    QTest::newRow("uneven share") << 997 << 3 << 0;
    QTest::newRow("one piece, many threads") << 1 << 8 << 0;
    QTest::newRow("more threads than pieces") << 5 << 16 << 0;
    QTest::newRow("threads set as the default") << 300 << 0 << 4;
    QTest::newRow("one thread set as the default") << 50 << 0 << 1;
}

void TestResources::everyIndexOnce()
{
    QFETCH(int, count);
    QFETCH(int, threads);
    QFETCH(int, defaultThreads);

    Resources::SetDefaultThreads(defaultThreads);
    Runs runs(count);
    Resources::ParallelFor(count, [&](qsizetype i) { runs.record(i); }, threads);
    QVERIFY(runs.eachOnce());
    // Never more threads than asked for, nor than there are pieces.
    const int asked = threads > 0 ? threads : Resources::DefaultThreads();
    QVERIFY2(runs.threads() <= std::max(1, std::min(asked, count)), qPrintable(QString::number(runs.threads())));
    if (asked == 1 && count > 0)
        QVERIFY(runs.on.front() == std::this_thread::get_id() && runs.threads() == 1);
}

void TestResources::failureStopsTheOthers_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("defaultThreads");

    QTest::newRow("two threads") << 2 << 0;
    QTest::newRow("five threads") << 5 << 0;
    QTest::newRow("threads set as the default") << 0 << 3;
}

// One piece throws while every other thread is held inside a piece of its
// own; they are let go only once the throwing thread has ended. No thread
// may then take another piece, however the threads are scheduled.
void TestResources::failureStopsTheOthers()
{
    QFETCH(int, threads);
    QFETCH(int, defaultThreads);

    Resources::SetDefaultThreads(defaultThreads);
    const int used = threads > 0 ? threads : defaultThreads;
    const qsizetype count = 10000;
    const std::thread::id caller = std::this_thread::get_id();
    Gate gate;
    std::atomic<bool> thrown{false};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> waitsRunOut{0};
    int caught = 0;
    int finishedWhenCaught = -1;
    try {
        Resources::ParallelFor(count, [&](qsizetype) {
            ++started;
            // The thrower is a thread of the pool, since the caller's thread
            // does not end.
            if (std::this_thread::get_id() != caller && !thrown.exchange(true)) {
                if (!gate.waitForBlocked(used - 1))
                    ++waitsRunOut;
                openAtThreadEnd.gate = &gate;
                throw std::runtime_error("piece failed");
            }
            if (!gate.block())
                ++waitsRunOut;
            ++finished;
        }, threads);
    } catch (const std::runtime_error &e) {
        ++caught;
        finishedWhenCaught = finished;
        QCOMPARE(QByteArray(e.what()), QByteArray("piece failed"));
    }
    QCOMPARE(waitsRunOut.load(), 0);
    QCOMPARE(caught, 1);
    // Raised only after every other piece had ended.
    QCOMPARE(finishedWhenCaught, used - 1);
    // The pieces the threads held when it failed, and none after.
    QCOMPARE(started.load(), used);
}

void TestResources::failureComesBackAsThrown_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("everyPiece");
    QTest::addColumn<bool>("noMemory");

    QTest::newRow("no memory, one thread") << 1 << false << true;
    QTest::newRow("no memory, four threads") << 4 << false << true;
    QTest::newRow("no memory in every piece") << 4 << true << true;
    QTest::newRow("error, one thread") << 1 << false << false;
    QTest::newRow("error in every piece") << 6 << true << false;
}

// The caller sees the failure as it was thrown, once, whichever pieces threw.
void TestResources::failureComesBackAsThrown()
{
    QFETCH(int, threads);
    QFETCH(bool, everyPiece);
    QFETCH(bool, noMemory);

    const auto fail = [noMemory] {
        if (noMemory)
            throw std::bad_alloc();
        throw std::runtime_error("piece failed");
    };
    QString seen;
    try {
        Resources::ParallelFor(500, [&](qsizetype i) {
            if (everyPiece || i == 250)
                fail();
        }, threads);
        seen = "nothing";
    } catch (const std::bad_alloc &) {
        seen += "bad_alloc";
    } catch (const std::runtime_error &e) {
        seen += QString::fromLatin1(e.what());
    }
    QCOMPARE(seen, noMemory ? QString("bad_alloc") : QString("piece failed"));
}

// With no thread to be had (a process limit for another user), the calling
// thread does all the work.
void TestResources::noThreadToBeHad()
{
    if (::geteuid() != 0)
        QSKIP("limiting the threads of another user needs root");
    bool clean = false;
    const QStringList lines = runInChild(
        [] {
            const rlimit one{1, 1};
            if (::setrlimit(RLIMIT_NPROC, &one) != 0)
                ::_exit(3);
            becomeNobody();
        },
        [] {
            bool limited = false;
            try {
                std::thread([] {}).join();
            } catch (const std::system_error &) {
                limited = true;
            }
            if (!limited) {
                qDebug("not limited");
                return;
            }
            Runs runs(1000);
            Resources::ParallelFor(1000, [&](qsizetype i) { runs.record(i); }, 8);
            qDebug("each once %d, threads %d", int(runs.eachOnce()), runs.threads());
        },
        &clean);
    QVERIFY(clean);
    if (lines == QStringList{"not limited"})
        QSKIP("the process limit does not hold back threads here");
    QCOMPARE(lines, QStringList{"each once 1, threads 1"});
}

// A thread that cannot be had for want of memory is like one the system
// refuses: the others do its share. Each allocation the call makes on the
// calling thread fails in turn, one per call.
void TestResources::noMemoryForAThread()
{
    if (UnderSanitizer)
        QSKIP("allocations cannot be made to fail under a sanitizer");
    bool clean = false;
    const QStringList lines = runInChild([] {}, [] {
        for (int failAt = 1; failAt < 50; ++failAt) {
            Runs runs(100);
            const std::function<void(qsizetype)> work = [&](qsizetype i) { runs.record(i); };
            bool noMemory = false;
            failAllocationIn = failAt;
            try {
                Resources::ParallelFor(100, work, 4);
            } catch (const std::bad_alloc &) {
                noMemory = true;
            }
            const bool reached = failAllocationIn == 0;
            failAllocationIn = 0;
            qDebug("%s", noMemory ? "bad_alloc" : runs.eachOnce() ? "done" : "work lost");
            if (!reached)
                return;
        }
    }, &clean);
    QVERIFY2(clean, "the program ended");
    // At least one failure before the call that allocated without one.
    QVERIFY(lines.size() >= 2);
    QCOMPARE(lines, QStringList(lines.size(), "done"));
}

QTEST_GUILESS_MAIN(TestResources)
#include "tst_resources.moc"
