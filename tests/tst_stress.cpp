// Archives at the sizes and depths the program promises to handle: a huge
// directory file, a chain of directories at the nesting limit, and a large
// directory tree taken through import, save, open and extraction.
#include "archivefixture.h"
#include "bodbytes.h"
#include "diskfiles.h"
#include "disktree.h"
#include "quarnexplorer.h"
#include "resources.h"
#include "tracecatcher.h"

#include <QLoggingCategory>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The trace would be most of the run time of the large cases.
class TraceOff
{
public:
    TraceOff() { QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false")); }
    ~TraceOff() { QLoggingCategory::setFilterRules(QString()); }
};

// Deleting 200,000 files that hold data takes most of a minute on a disk
// mounted with online discard; memory-backed storage takes a second. Each
// small file there holds a whole page, about 1 GiB for both trees.
QString scratchBase()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    if (shm.isDir() && shm.isWritable() && QStorageInfo(shm.filePath()).bytesAvailable() > (qint64(2) << 30))
        return shm.filePath();
    return QDir::tempPath();
}

} // namespace

class TestStress : public QObject
{
    Q_OBJECT

private slots:
    // The threaded steps run on several threads even on a machine of one core.
    void initTestCase() { Resources::SetDefaultThreads(4); }
    void cleanupTestCase() { Resources::SetDefaultThreads(0); }
    void millionEntriesRoundTrip();
    void nestingLimit_data();
    void nestingLimit();
    void largeTreeImportSaveOpenExtract();
};

void TestStress::millionEntriesRoundTrip()
{
    // The top directory holds 1,000 directories of 999 files each, the last
    // one 998: 1,000,000 entries in the writer's order.
    const int dirs = 1000;
    // Shared, so that a million records do not each allocate a tag.
    const QByteArray dirTag("DIRY");
    const QByteArray fileTag("FILE");
    QVector<BodBytes::NamedRecord> records;
    records.reserve(1000000);
    records.append({dirTag, quint32(dirs), 1, "_data/top"});
    quint32 next = 1 + dirs;
    QVector<int> files(dirs, 999);
    files.last() = 998;
    for (int d = 0; d < dirs; ++d) {
        records.append({dirTag, quint32(files[d]), next, "dir" + QByteArray::number(d)});
        next += quint32(files[d]);
    }
    for (int d = 0; d < dirs; ++d)
        for (int f = 0; f < files[d]; ++f)
            records.append({fileTag, quint32(f * 7 + d), quint32(d * 100003 + f * 11), "f" + QByteArray::number(f)});
    QCOMPARE(records.size(), 1000000);
    const QByteArray original = BodBytes::packed(records);
    records.clear();

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString in = tmp.filePath("in.bod");
    const QString out = tmp.filePath("out.bod");
    QVERIFY(writeFile(in, original));

    TraceOff off;
    BodTree tree;
    QVERIFY(tree.Load(in));
    QCOMPARE(tree.Root.ChildNodes.size(), 1);
    const BodNode &top = tree.Root.ChildNodes[0];
    QCOMPARE(top.Name, QString("top"));
    QCOMPARE(top.ChildNodes.size(), dirs);
    QCOMPARE(top.ChildNodes.last().ChildNodes.size(), 998);
    QCOMPARE(top.ChildNodes[500].ChildNodes[42].Offset, quint32(500 * 100003 + 42 * 11));
    tree.Save(out);
    QVERIFY(readFile(out) == original);
}

void TestStress::nestingLimit_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("at-the-limit") << BodTree::MaxDepth << true;
    QTest::newRow("one-deeper") << BodTree::MaxDepth + 1 << false;
}

void TestStress::nestingLimit()
{
    QFETCH(int, levels);
    QFETCH(bool, accepted);
    const QByteArray leaf("deepest file");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString bod = tmp.filePath("chain.bod");
    // Top directory "d" holding "d" holding ... levels directories in all,
    // and one file "leaf" in the deepest, whose bytes are the whole image.
    QVERIFY(writeFile(bod, BodBytes::packed(BodBytes::chain(levels, {{"FILE", quint32(leaf.size()), 0, "leaf"}}))));

    QuarnExplorer window;
    {
        TraceCatcher catcher;
        QCOMPARE(window.Tree.Load(bod), accepted);
        if (!accepted) {
            QCOMPARE(catcher.errors().size(), 1);
            QVERIFY(catcher.errors().first().contains("chain.bod"));
            QVERIFY(window.Tree.Root.ChildNodes.isEmpty());
            return;
        }
        QVERIFY(catcher.errors().isEmpty());
    }
    // Root, the directories and the leaf file in the deepest.
    QCOMPARE(depthOf(window.Tree.Root), levels + 2);

    // Every walk of the tree goes down the whole chain.
    TraceOff off;
    const QString saved = tmp.filePath("saved.bod");
    window.Tree.Save(saved);
    QVERIFY(readFile(saved) == readFile(bod));
    QVector<BodEntry> flat;
    BodTree::Flatten(flat, &window.Tree.Root);
    QCOMPARE(flat.size(), levels + 1);

    window.BuildViewTree(&window.Tree.Root, QModelIndex());
    QModelIndex row = window.Model.index(0, 0);
    int viewDepth = 0;
    for (; row.isValid(); row = window.Model.index(0, 0, row))
        ++viewDepth;
    QCOMPARE(viewDepth, levels + 1);

    window.Data.SetData(leaf);
    const QString out = tmp.filePath("out");
    QVERIFY(QDir().mkdir(out));
    window.ExtractNode(out, &window.Tree.Root);
    QString path = out;
    for (int i = 0; i < levels; ++i)
        path += "/d";
    QCOMPARE(readFile(path + "/leaf"), leaf);
}

void TestStress::largeTreeImportSaveOpenExtract()
{
    // 100,000 files in 1,000 directories two levels deep: no two files alike
    // but the empty ones, some with bytes beyond ASCII, a hidden one in each.
    QTemporaryDir tmp(scratchBase() + "/tst_stress-XXXXXX");
    QVERIFY(tmp.isValid());
    const QString source = tmp.filePath("source/archive");
    int made = 0;
    for (int g = 0; g < 10; ++g) {
        for (int d = 0; d < 100; ++d) {
            const QString dir = QStringLiteral("%1/g%2/d%3").arg(source).arg(g).arg(d);
            QVERIFY(QDir().mkpath(dir));
            for (int f = 0; f < 100; ++f) {
                QByteArray bytes = QByteArray::number(made) + ':' + QByteArray((made * 37) % 200, char('a' + made % 26));
                if (f % 10 == 3)
                    bytes += QByteArray("\0\xff\x80\x01", 4);
                if (f % 17 == 5)
                    bytes.clear();
                const QString name = f == 0 ? QStringLiteral(".hidden") : QStringLiteral("f%1.dat").arg(f);
                QVERIFY(writeFile(dir + '/' + name, bytes));
                ++made;
            }
        }
    }
    QCOMPARE(made, 100000);

    TraceOff off;
    const QString bod = tmp.filePath("big.bod");
    const QString bob = tmp.filePath("big.bob");
    {
        QuarnExplorer importer;
        importer.ImportDir(source);
        QVERIFY(importer.FileOpen);
        importer.Tree.Save(bod);
        importer.Data.Save(bob);
    }

    QuarnExplorer window;
    QVERIFY(window.Tree.Load(bod));
    QVERIFY(window.Data.Load(bob));
    window.ClearView();
    window.BuildViewTree(&window.Tree.Root, QModelIndex());
    const QModelIndex top = window.Model.index(0, 0);
    QCOMPARE(top.data().toString(), QString("archive"));
    QCOMPARE(window.Model.rowCount(top), 10);
    QCOMPARE(window.Model.rowCount(window.Model.index(99, 0, window.Model.index(9, 0, top))), 100);

    const QString target = tmp.filePath("extracted");
    QVERIFY(QDir().mkdir(target));
    window.ExtractNode(target, &window.Tree.Root);

    const QStringList want = DiskTree::list(source);
    const QStringList got = DiskTree::list(target + "/archive");
    QCOMPARE(want.size(), 100000 + 1000 + 10);
    QCOMPARE(got.size(), want.size());
    // Both sorted: the first difference is the first path missing or with
    // other bytes after extraction.
    QCOMPARE(got, want);
}

QTEST_MAIN(TestStress)
#include "tst_stress.moc"
