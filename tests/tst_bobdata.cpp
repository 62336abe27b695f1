/*
 * Tests BobData, which loads a whole file into Bytes, saves Bytes whole or as an offset and size
 * range, and reports failures as trace lines. Each test function gets a fresh temporary directory
 * from init, writes its input with the diskfiles.h helpers, runs one BobData call under a
 * TraceCatcher, then compares the bytes on disk, the bytes in memory and the trace. Each
 * data-driven test pairs a _data method that adds rows with a test that fetches them. cleanup
 * passes 0 to Resources::SetDefaultThreads after every function, so the thread count one
 * slicedLoad row sets does not carry over.
 */
#include "archivefixture.h"
#include "bobdata.h"
#include "bodtree.h"
#include "diskfiles.h"
#include "resources.h"
#include "tracecatcher.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// "FILE" and a 3-byte file, then "FILE" and an empty one.
const QByteArray Image("FILEabcFILE");

} // namespace

class TestBobData : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { Resources::SetDefaultThreads(0); }
    void load_data();
    void load();
    void slicedLoad_data();
    void slicedLoad();
    void loadRefused_data();
    void loadRefused();
    void save_data();
    void save();
    void saveRange_data();
    void saveRange();
    void pairLoadsAndSavesBack();
    void failedSaveKeepsOldFile_data();
    void failedSaveKeepsOldFile();
    void failedSaveRangeReports_data();
    void failedSaveRangeReports();

private:
    // Replaced by init before each test function and each data row; dropping the previous
    // QTemporaryDir removes its directory, so no run sees files from another.
    std::unique_ptr<QTemporaryDir> tmp;
    QString path(const QString &name) const { return tmp->filePath(name); }
};

void TestBobData::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    // A failing QVERIFY in init fails the test and skips that run of the test function.
    QVERIFY(tmp->isValid());
}

void TestBobData::load_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("empty file") << QByteArray("");
    // An explicit length is given so the zero byte and the bytes after it are kept rather than
    // ending the literal.
    QTest::newRow("any bytes") << QByteArray("FILE\0\xff\x01no tag here", 17);
    // Large enough to be read in slices where the machine has several cores.
    QByteArray large(9 << 20, Qt::Uninitialized);
    // 9 << 20 is 9437184 bytes, filled as 2359296 random 32-bit words from seed 7, so the content
    // repeats from run to run.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(large.data()), large.size() / 4);
    QTest::newRow("large") << large;
}

void TestBobData::load()
{
    QFETCH(QByteArray, content);

    const QString file = path("data.bob");
    QVERIFY(writeFile(file, content));
    BobData data;
    // An image is set first, so comparing Bytes with the file's content shows that Load replaces
    // it rather than adding to it.
    data.SetData("kept image");
    TraceCatcher catcher;
    QVERIFY(data.Load(file));
    QVERIFY(catcher.lines.isEmpty());
    QCOMPARE(data.Bytes, content);
}

void TestBobData::slicedLoad_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("threads");

    const qint64 MiB = qint64(1) << 20;
    // MiB is 1048576, so the first two rows are 4194303 and 4194304 bytes, one byte apart across
    // the size the row names call the slicing size.
    QTest::newRow("one read just below the slicing size") << 4 * MiB - 1 << 8;
    QTest::newRow("the least size read in slices") << 4 * MiB << 2;
    QTest::newRow("odd size, one thread") << 9 * MiB + 7 << 1;
    QTest::newRow("odd size, three threads") << 9 * MiB + 7 << 3;
    QTest::newRow("one byte past whole huge pages") << 6 * MiB + 1 << 4;
    QTest::newRow("whole huge pages") << 10 * MiB << 5;
    QTest::newRow("more threads than huge pages") << 5 * MiB + 3 << 16;
    QTest::newRow("slices of several huge pages") << 17 * MiB - 5 << 2;
}

// The image is read in slices on the threads set here, whatever the machine
// has. Its bytes follow the allocation's header, so the image never starts
// on a huge page and the first slice also takes the lead up to one: slices
// end in other places for each size and thread count.
void TestBobData::slicedLoad()
{
    QFETCH(qint64, size);
    QFETCH(int, threads);

    QByteArray content(size, Qt::Uninitialized);
    // The seed mixes size and thread count, so each row has its own repeatable bytes; generate()
    // gives 32 bits, and only the low 8 are kept per byte.
    QRandomGenerator random(quint32(size) ^ quint32(threads));
    for (char &c : content)
        c = char(random.generate());
    const QString file = path("data.bob");
    QVERIFY(writeFile(file, content));

    Resources::SetDefaultThreads(threads);
    BobData data;
    TraceCatcher catcher;
    QVERIFY(data.Load(file));
    // Comparing with an empty list, not calling isEmpty, prints any unexpected line in the failure
    // message.
    QCOMPARE(catcher.lines, QStringList());
    QCOMPARE(data.Bytes.size(), size);
    qsizetype differs = 0;
    // The first differing offset is found by hand, so a failure names where a slice went wrong
    // instead of comparing megabytes in one message.
    while (differs < size && data.Bytes[differs] == content[differs])
        ++differs;
    QVERIFY2(differs == size, qPrintable(QStringLiteral("first wrong byte at %1").arg(differs)));
}

void TestBobData::loadRefused_data()
{
    addUnloadableRows();
    // 4294967296 is 2^32, one past 4294967295, the largest 32-bit offset.
    QTest::newRow("more than 32-bit offsets reach")
        << "sparse 4294967296" << true << "the file is 4294967296 bytes long, more than 32-bit offsets reach";
}

void TestBobData::loadRefused()
{
    checkUnloadable(
        tmp->path(), "ERROR: Cannot Open file '",
        [](const QString &file) {
            BobData data;
            data.SetData("kept image");
            const bool ok = data.Load(file);
            // Reports the result and the bytes left behind as one string, for example "false kept
            // image" when a refused load leaves the earlier image in place.
            return QStringLiteral("%1 %2").arg(ok ? "true" : "false", QString::fromLatin1(data.Bytes));
        },
        "kept image", "");
}

void TestBobData::save_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("existing");

    // A null existing means no file is written first; a null image saves nothing but an empty
    // file.
    QTest::newRow("empty image") << QByteArray() << QByteArray();
    QTest::newRow("any bytes") << QByteArray("\0FILE\xfe", 6) << QByteArray();
    QTest::newRow("over a longer file") << Image << QByteArray(100, 'x');
    QTest::newRow("empty image over a file") << QByteArray() << QByteArray("old");
}

void TestBobData::save()
{
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, existing);

    const QString file = path("data.bob");
    // Only a null array skips this; an empty, non-null one still creates an empty file.
    if (!existing.isNull())
        QVERIFY(writeFile(file, existing));
    BobData data;
    data.SetData(image);
    TraceCatcher catcher;
    data.Save(file);
    QVERIFY(catcher.lines.isEmpty());
    // readFile gives a null array for a missing file and an empty one for an empty file, and
    // QByteArray compares the two as equal, so existence is checked on its own.
    QVERIFY(QFile::exists(file));
    QCOMPARE(readFile(file), image);
    QCOMPARE(data.Bytes, image);
}

void TestBobData::saveRange_data()
{
    QTest::addColumn<quint32>("offset");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<bool>("inside");
    QTest::addColumn<QByteArray>("expected");

    // As existing, none means no file beforehand; as expected, it means no file may be left
    // afterwards.
    const QByteArray none;
    // Image is "FILEabcFILE", 11 bytes, so 4 and 3 pick "abc".
    QTest::newRow("inside") << 4u << 3u << none << true << QByteArray("abc");
    QTest::newRow("whole image") << 0u << 11u << none << true << Image;
    QTest::newRow("size 0 at the end") << 11u << 0u << none << true << QByteArray("");
    QTest::newRow("size 0 empties a file") << 5u << 0u << QByteArray("old content") << true << QByteArray("");
    QTest::newRow("over a longer file") << 4u << 3u << QByteArray("0123456789") << true << QByteArray("abc");
    // Writing no bytes reads none, wherever the range starts.
    QTest::newRow("size 0 past the end") << 12u << 0u << none << true << QByteArray("");
    QTest::newRow("size 0 at the last offset empties a file") << 0xFFFFFFFFu << 0u << QByteArray("old") << true
                                                              << QByteArray("");
    // 10 + 2 is 12, one past the 11-byte image.
    QTest::newRow("runs past the end") << 10u << 2u << none << false << none;
    QTest::newRow("size past the end") << 0u << 12u << none << false << none;
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, which would fall inside the image if the sum were
    // taken in quint32.
    QTest::newRow("wraps in 32 bits") << 0xFFFFFFFFu << 2u << none << false << none;
    // 4 + 0xFFFFFFFF wraps to 3 in 32 bits.
    QTest::newRow("huge size") << 4u << 0xFFFFFFFFu << none << false << none;
    // A refused range must not touch a file already at the target.
    QTest::newRow("outside, old file kept") << 12u << 1u << QByteArray("old") << false << QByteArray("old");
}

void TestBobData::saveRange()
{
    QFETCH(quint32, offset);
    QFETCH(quint32, size);
    QFETCH(QByteArray, existing);
    QFETCH(bool, inside);
    QFETCH(QByteArray, expected);

    const QString file = path("part.txt");
    if (!existing.isNull())
        QVERIFY(writeFile(file, existing));
    BobData data;
    data.SetData(Image);
    TraceCatcher catcher;
    data.SaveRange(file, offset, size);

    if (inside) {
        QVERIFY(catcher.lines.isEmpty());
    } else {
        // A refused range writes exactly one line, naming the file and carrying both numbers, for
        // example 12 and 1.
        QCOMPARE(catcher.lines.size(), 1);
        const QString &line = catcher.lines[0];
        QVERIFY2(line.startsWith(saveErrorStart(file)) && line.contains(QString::number(offset))
                     && line.contains(QString::number(size)),
                 qPrintable(line));
    }
    QCOMPARE(QFile::exists(file), !expected.isNull());
    QCOMPARE(readFile(file), expected);
    QCOMPARE(data.Bytes, Image);
}

void TestBobData::pairLoadsAndSavesBack()
{
    // The data carries its tags and bytes no entry owns.
    const QByteArray bodBytes = exampleBod();
    // 16 tagged bytes, a zero and 0xff byte, then " unowned": 26 bytes, the length given so the
    // zero byte does not end the literal.
    const QByteArray bobBytes("FILEbbbFILEaaaaa\0\xff unowned", 26);
    QVERIFY(writeFile(path("in.bod"), bodBytes));
    QVERIFY(writeFile(path("in.bob"), bobBytes));

    TraceCatcher catcher;
    BodTree tree;
    BobData data;
    QVERIFY(tree.Load(path("in.bod")));
    QVERIFY(data.Load(path("in.bob")));
    tree.Save(path("out.bod"));
    data.Save(path("out.bob"));
    // Only "ERROR: " lines fail here; other trace lines from the loads and saves are allowed.
    QVERIFY(catcher.errors().isEmpty());
    // Both files must come back byte for byte, including the trailing bytes no entry owns.
    QCOMPARE(readFile(path("out.bod")), bodBytes);
    QCOMPARE(readFile(path("out.bob")), bobBytes);
}

void TestBobData::failedSaveKeepsOldFile_data()
{
    addFailedSaveRows();
}

void TestBobData::failedSaveKeepsOldFile()
{
    QFETCH(bool, cutShort);
    QFETCH(bool, oldFile);

    BobData data;
    data.SetData(QByteArray(100, 'd'));
    FailedSave failure;
    failure.dir = path("out");
    failure.name = "a.bob";
    if (oldFile)
        failure.old = "old data file";
    failure.cutShort = cutShort;
    failure.errorAlone = true;
    checkFailedSave(failure, [&](const QString &target) { data.Save(target); });
    // Stops after a failed check so a second comparison does not pile onto the first failure.
    if (QTest::currentTestFailed())
        return;
    // A failed save must leave the image in memory unchanged.
    QCOMPARE(data.Bytes, QByteArray(100, 'd'));
}

void TestBobData::failedSaveRangeReports_data()
{
    QTest::addColumn<bool>("cutShort");

    QTest::newRow("unwritable directory") << false;
    QTest::newRow("write cut short") << true;
}

void TestBobData::failedSaveRangeReports()
{
    QFETCH(bool, cutShort);

    BobData data;
    data.SetData(Image);
    FailedSave failure;
    failure.dir = path("out");
    failure.name = "part.txt";
    failure.cutShort = cutShort;
    failure.limit = 4;
    failure.errorAlone = true;
    failure.checkDir = false;
    // The range 0..8 lies inside the 11-byte image, so any error here comes from writing, not from
    // checking the range.
    checkFailedSave(failure, [&](const QString &target) { data.SaveRange(target, 0, 8); });
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestBobData)
#include "tst_bobdata.moc"
