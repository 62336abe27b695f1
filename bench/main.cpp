// Headless driver for bench/run.sh. Each subcommand runs the same members the
// menu commands run, minus the dialogs, so the timings are the program's own.
#include "diskfiles.h"
#include "quarnexplorer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage()
{
    std::fputs("usage: quarn-bench import DIR BOD BOB\n"
               "       quarn-bench open BOD BOB\n"
               "       quarn-bench extract BOD BOB OUTDIR\n"
               "       quarn-bench mktree w1|w2|w3 DIR\n"
               "       quarn-bench touch\n",
               stderr);
    return 2;
}

// Resident set in bytes, for the memory held by a loaded archive.
qint64 residentBytes()
{
    for (const QByteArray &line : readFile(QStringLiteral("/proc/self/status")).split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// Deterministic contents: the same workload on every run and every machine.
struct XorShift
{
    quint64 state;
    quint64 next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    void fill(char *p, qint64 n)
    {
        while (n >= 8) {
            const quint64 v = next();
            std::memcpy(p, &v, 8);
            p += 8;
            n -= 8;
        }
        const quint64 v = next();
        std::memcpy(p, &v, size_t(n));
    }
};

// A workload file of size bytes from rng, made in buffer; or a line that
// says which one could not be written.
bool writeRandom(XorShift &rng, QByteArray &buffer, const QString &path, qint64 size)
{
    buffer.resize(size);
    rng.fill(buffer.data(), size);
    if (writeFile(path, buffer))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

// W1: 100,000 files of 1 to 8 KiB in 10 x 100 directories two levels deep.
// W2: 64 files of 16 MiB.
// W3: 1,000,000 entries of small files, for the cost of a large directory.
int makeTree(const QString &kind, const QString &path)
{
    QDir top;
    if (!top.mkpath(path))
        return 1;
    XorShift rng{0x9E3779B97F4A7C15ull};
    QByteArray buffer;
    if (kind == QLatin1String("w1")) {
        for (int a = 0; a < 10; ++a) {
            for (int b = 0; b < 100; ++b) {
                const QString dir = QStringLiteral("%1/d%2/s%3").arg(path).arg(a, 2, 10, QLatin1Char('0')).arg(b, 3, 10, QLatin1Char('0'));
                top.mkpath(dir);
                for (int f = 0; f < 100; ++f) {
                    const qint64 size = 1024 + qint64(rng.next() % (7 * 1024 + 1));
                    if (!writeRandom(rng, buffer, QStringLiteral("%1/f%2.dat").arg(dir).arg(f, 3, 10, QLatin1Char('0')),
                                     size))
                        return 1;
                }
            }
        }
        return 0;
    }
    if (kind == QLatin1String("w3")) {
        // 1,000 directories and 998,999 files: 1,000,000 entries with the top.
        for (int d = 0; d < 1000; ++d) {
            const QString dir = QStringLiteral("%1/d%2").arg(path).arg(d, 4, 10, QLatin1Char('0'));
            top.mkpath(dir);
            const int files = d == 999 ? 998 : 999;
            for (int f = 0; f < files; ++f) {
                const qint64 size = qint64(rng.next() % 64);
                if (!writeRandom(rng, buffer, QStringLiteral("%1/f%2.dat").arg(dir).arg(f, 3, 10, QLatin1Char('0')),
                                 size))
                    return 1;
            }
        }
        return 0;
    }
    if (kind == QLatin1String("w2")) {
        for (int f = 0; f < 64; ++f) {
            if (!writeRandom(rng, buffer, QStringLiteral("%1/big%2.dat").arg(path).arg(f, 2, 10, QLatin1Char('0')),
                             16 << 20))
                return 1;
        }
        return 0;
    }
    return usage();
}

} // namespace

int run(int argc, char **argv)
{
    // Never freed: see main.
    auto *app = new QApplication(argc, argv);
    const QStringList args = app->arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args[0];

    // Making workloads is not measured: no trace for it.
    if (command == QLatin1String("mktree") && args.size() == 3) {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        return makeTree(args[1], args[2]);
    }

    // Milliseconds to first touch 1 GiB of fresh memory: the machine's page
    // fault cost, which much of every step pays.
    if (command == QLatin1String("touch")) {
        QElapsedTimer clock;
        clock.start();
        QByteArray fresh(qsizetype(1) << 30, Qt::Uninitialized);
        for (qsizetype i = 0; i < fresh.size(); i += 4096)
            fresh.data()[i] = char(i);
        const qint64 ms = clock.elapsed();
        volatile char kept = fresh.at(fresh.size() / 2);
        (void)kept;
        std::printf("%lld\n", ms);
        return 0;
    }

    QuarnExplorer &window = *new QuarnExplorer;
    QElapsedTimer clock;
    clock.start();
    if (command == QLatin1String("import") && args.size() == 4) {
        window.ImportDir(args[1]);
        if (!window.FileOpen)
            return 1;
        const qint64 imported = clock.restart();
        const bool saved = window.SavePair(args[2], args[3]);
        std::printf("import_ms %lld save_ms %lld\n", imported, clock.elapsed());
        return saved ? 0 : 1;
    }
    if (command == QLatin1String("open") && args.size() == 3) {
        // The same steps as OpenPair, with the resident set read between them
        // for the memory a loaded archive holds.
        const qint64 before = residentBytes();
        if (!window.Tree.Load(args[1]) || !window.Data.Load(args[2]))
            return 1;
        const qint64 loaded = residentBytes();
        const qint64 loadMs = clock.restart();
        window.ShowArchive();
        std::printf("load_ms %lld view_ms %lld rss_before %lld rss_loaded %lld rss_viewed %lld bob %lld\n", loadMs,
                    clock.elapsed(), before, loaded, residentBytes(), qlonglong(window.Data.Bytes.size()));
        return 0;
    }
    if (command == QLatin1String("extract") && args.size() == 4) {
        if (!window.OpenPair(args[1], args[2]))
            return 1;
        const qint64 opened = clock.restart();
        window.ExtractNode(args[3], &window.Tree.Root);
        std::printf("open_ms %lld extract_ms %lld\n", opened, clock.elapsed());
        return 0;
    }
    return usage();
}

// A step ends where the command ends: what it loaded is left to the system,
// as tar leaves its own, and the program's quit (which frees a million-row
// view one row at a time) is not part of the step.
int main(int argc, char **argv)
{
    const int status = run(argc, argv);
    std::fflush(stdout);
    std::_Exit(status);
}
