#ifndef QUARN_ARCHIVEFIXTURE_H
#define QUARN_ARCHIVEFIXTURE_H

// Archives for the archive tests, and the checks every loader and writer
// must pass when a file cannot be read or saved.

#include "bodbytes.h"
#include "bodentry.h"
#include "bodnode.h"
#include "childprocess.h"
#include "diskfiles.h"
#include "tracecatcher.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtTest>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(BodEntry)

// pics holds sub (holding the 3-byte b.txt at 4) and the 5-byte a.txt at 11.
inline QByteArray exampleBod()
{
    return BodBytes::bod(QByteArray("_data/pics\0sub\0a.txt\0b.txt\0", 27),
                         {{"DIRY", 2, 1, 0}, {"DIRY", 1, 3, 11}, {"FILE", 5, 11, 15}, {"FILE", 3, 4, 21}});
}

inline BodEntry entry(const QString &name, qint32 type, quint32 size, quint32 offset, quint32 nameOffset = 0)
{
    return BodEntry{name, type, size, offset, nameOffset};
}

// A list written out as a .bod: names packed in list order, "_data/" in
// front of the top entry's name.
inline QByteArray bodFromEntries(const QVector<BodEntry> &entries)
{
    QVector<BodBytes::NamedRecord> records;
    for (int i = 0; i < entries.size(); ++i) {
        const BodEntry &e = entries[i];
        records.append({e.Type == BODTYPE_DIRY ? "DIRY" : "FILE", e.Size, e.Offset,
                        (i == 0 ? QByteArray("_data/") : QByteArray()) + e.Name.toLatin1()});
    }
    return BodBytes::packed(records);
}

// Directories nested depth levels deep: each holds the next, the last none.
inline QVector<BodEntry> directoryChain(int depth)
{
    QVector<BodEntry> entries;
    for (int i = 0; i < depth; ++i)
        entries.append(entry(QStringLiteral("d%1").arg(i), BODTYPE_DIRY, i + 1 < depth ? 1 : 0, quint32(i + 1)));
    return entries;
}

// Levels from node down to its deepest entry, node's own included: the top
// of a chain of n directories is n deep, n + 1 with a file in the last one.
inline int depthOf(const BodNode &node)
{
    int deepest = 0;
    for (const BodNode &child : node.ChildNodes)
        deepest = qMax(deepest, depthOf(child));
    return deepest + 1;
}

// The line every writer gives when a save fails, up to the reason.
inline QString saveErrorStart(const QString &path)
{
    return QStringLiteral("ERROR: Cannot Save file ' \"%1\" ', Reason:  ").arg(path);
}

// Each way to fail a save, with and without a file already there.
inline void addFailedSaveRows()
{
    QTest::addColumn<bool>("cutShort");
    QTest::addColumn<bool>("oldFile");

    QTest::newRow("unwritable directory, no file yet") << false << false;
    QTest::newRow("unwritable directory, old file") << false << true;
    QTest::newRow("write cut short, no file yet") << true << false;
    QTest::newRow("write cut short, old file") << true << true;
}

// A save that cannot succeed, and what must hold after it.
struct FailedSave
{
    QString dir;          // made if missing
    QString name;         // saved into dir
    QByteArray old;       // in place before the save; null: no file
    // A child's writes stop after limit bytes; else dir takes no new names.
    bool cutShort = false;
    rlim_t limit = 40;
    // The error line is all the save traces.
    bool errorAlone = false;
    // dir holds the old file alone afterwards; off for writers that write in place.
    bool checkDir = true;
};

// Runs save(dir/name) as f says and checks its one "ERROR: Cannot Save file '"
// line, with the system's reason, and the old file.
inline void checkFailedSave(const FailedSave &f, const std::function<void(const QString &)> &save)
{
    QVERIFY(QDir().mkpath(f.dir));
    const QString target = f.dir + QLatin1Char('/') + f.name;
    if (!f.old.isNull())
        QVERIFY(writeFile(target, f.old));

    QStringList lines;
    if (f.cutShort) {
        bool clean = false;
        const rlim_t limit = f.limit;
        lines = runInChild([limit] { limitFileSize(limit); }, [&] { save(target); }, &clean);
        QVERIFY(clean);
    } else {
        UnwritableDir guard(f.dir);
        if (!guard.ok)
            QSKIP("this file system cannot make a directory unwritable for root");
        TraceCatcher catcher;
        save(target);
        lines = catcher.lines;
    }

    if (f.errorAlone)
        QCOMPARE(lines.size(), 1);
    const QStringList errors = TraceCatcher::errors(lines);
    QCOMPARE(errors.size(), 1);
    // The reason is the system's, also after a short write.
    QVERIFY2(errors[0].startsWith(saveErrorStart(target)) && errors[0].size() > saveErrorStart(target).size()
                 && !errors[0].contains(QLatin1String("Unknown error")),
             qPrintable(errors[0]));
    if (f.checkDir)
        QCOMPARE(dirEntries(f.dir), f.old.isNull() ? QStringList() : QStringList{f.name});
    if (!f.old.isNull())
        QCOMPARE(readFile(target), f.old);
}

// Each kind of path a loader must refuse: the ones it cannot open (nothing
// there, or not a regular file, which must not block it), and the ones it
// opens but cannot read whole (no memory for it, or it ends before its size).
inline void addUnloadableRows()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing") << "missing" << false << "No such file or directory";
    QTest::newRow("a directory") << "directory" << false << "it is a directory, not a regular file";
    QTest::newRow("a FIFO without a writer") << "fifo" << false << "it is a FIFO, not a regular file";
    QTest::newRow("/dev/null") << "/dev/null" << false << "it is a device, not a regular file";
    QTest::newRow("/dev/zero") << "/dev/zero" << false << "it is a device, not a regular file";
    // Memory is limited to 1 GiB in the loading process.
    QTest::newRow("more than memory allows") << "sparse 2147483648" << true << "2147483648 bytes do not fit in memory";
    // A kernel attribute file gives a few bytes of its 4096.
    QTest::newRow("ends before its size") << "sysfs" << true << "the file ended early";
}

// Makes what the row names in dir, has probe load it in a child that blocks
// for at most a few seconds, and checks the one error line: the open
// wording, or the read wording once the file is open, with the name quoted
// and the reason. probe returns what the loader's owner holds afterwards:
// kept on a failed open, cleared once the file was open.
inline void checkUnloadable(const QString &dir, const QString &openWording,
                            const std::function<QString(const QString &)> &probe, const QString &kept,
                            const QString &cleared)
{
    QFETCH(QString, kind);
    QFETCH(bool, opened);
    QFETCH(QString, reason);

    const bool limitMemory = !UnderSanitizer;
    if (!limitMemory && kind.startsWith(QLatin1String("sparse")))
        QSKIP("an address-space limit cannot be set under a sanitizer");

    QString file = dir + QLatin1String("/unloadable");
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(file));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else if (kind.startsWith(QLatin1String("sparse "))) {
        QFile sparse(file);
        QVERIFY(sparse.open(QIODevice::WriteOnly));
        if (!sparse.resize(kind.mid(7).toLongLong()))
            QSKIP("this file system cannot hold the sparse test file");
    } else if (kind == QLatin1String("sysfs")) {
        file = QStringLiteral("/sys/devices/system/cpu/online");
        if (QFileInfo(file).size() <= readFile(file).size())
            QSKIP("no kernel attribute file that reads shorter than its size");
    } else if (kind.startsWith(QLatin1Char('/'))) {
        file = kind;
    }

    bool clean = false;
    const QStringList lines = runInChild(
        [limitMemory] {
            // A blocking open ends the child instead of the test run.
            ::alarm(10);
            if (limitMemory)
                limitAddressSpace(rlim_t(1) << 30);
        },
        [&] { qDebug("afterwards: %s", qPrintable(probe(file))); }, &clean);
    QVERIFY2(clean, "the load did not return");
    QCOMPARE(lines.size(), 2);
    const QString start =
        QStringLiteral("%1 \"%2\" ', Reason:  ").arg(opened ? QStringLiteral("ERROR: Cannot Read file '") : openWording, file);
    QVERIFY2(lines[0].startsWith(start) && lines[0].contains(reason), qPrintable(lines[0]));
    QCOMPARE(lines[1], QStringLiteral("afterwards: false ") + (opened ? cleared : kept));
}

#endif
