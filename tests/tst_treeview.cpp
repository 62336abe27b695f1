#include "bodbytes.h"
#include "childprocess.h"
#include "diskfiles.h"
#include "guidriver.h"
#include "pairfixture.h"
#include "quarnexplorer.h"
#include "resources.h"
#include "tracecatcher.h"
#include "treetext.h"

#include <QStandardItem>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <malloc.h>

Q_DECLARE_METATYPE(BodNode)

class TestTreeView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quietTrace(); }
    void buildsView_data();
    void buildsView();
    void levelsInsertedWhole();
    void sameViewWithOneThreadOrMany();
    void openOutOfMemory_data();
    void openOutOfMemory();
};

namespace {

// Every thread allocates from the one heap, set before any thread exists:
// the arenas of other threads hold address space in reserve, which an
// allocation past an address-space limit would still get.
const int oneArena = mallopt(M_ARENA_MAX, 1);

// What a child saw while it opened under a limit: the error lines, and
// whether the tree build and the view build had started.
struct Watch
{
    QStringList errors;
    bool treeBuilt = false;
    bool viewBuilt = false;
};
Watch *watch = nullptr;

// Keeps only what the test looks at, so that a trace of millions of lines
// takes no memory of its own.
void watchTrace(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.startsWith(QLatin1String("ERROR: ")))
        watch->errors << message;
    else if (message.startsWith(QLatin1String("MakeDir() call ")))
        watch->treeBuilt = true;
    else if (message.startsWith(QLatin1String("BuildViewTree(): ")))
        watch->viewBuilt = true;
}

} // namespace

void TestTreeView::buildsView_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<BodNode>("top");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("view");

    QTest::newRow("nothing loaded") << false << BodNode() << QStringList({"BuildViewTree():  \"\" has 0 children "})
                                    << QString();
    QTest::newRow("empty top directory")
        << true << dirNode("top")
        << QStringList({"BuildViewTree():  \"\" has 1 children ", "BuildViewTree():  \"top\" has 0 children "})
        << "top";
    // Depth first, a directory's line before its subdirectories'; files get
    // none, an empty directory still does; nothing sorted.
    QTest::newRow("pics") << true << picsArchive()
                          << QStringList({"BuildViewTree():  \"\" has 1 children ",
                                          "BuildViewTree():  \"pics\" has 4 children ",
                                          "BuildViewTree():  \"sub\" has 1 children ",
                                          "BuildViewTree():  \"empty\" has 0 children "})
                          << picsShape();
    QTest::newRow("deep before next sibling")
        << true
        << dirNode("t", {dirNode("z", {dirNode("d", {fileNode("f", 0, 0)})}), fileNode("m", 0, 0), dirNode("a")})
        << QStringList({"BuildViewTree():  \"\" has 1 children ", "BuildViewTree():  \"t\" has 3 children ",
                        "BuildViewTree():  \"z\" has 1 children ", "BuildViewTree():  \"d\" has 1 children ",
                        "BuildViewTree():  \"a\" has 0 children "})
        << "t[z[d[f]],m,a]";
}

void TestTreeView::buildsView()
{
    QFETCH(bool, loaded);
    QFETCH(BodNode, top);
    QFETCH(QStringList, lines);
    QFETCH(QString, view);
    QuarnExplorer window;
    if (loaded)
        window.Tree.Root.AddChild(top);

    TraceCatcher catcher;
    window.ClearView();
    window.BuildViewTree(&window.Tree.Root, QModelIndex());
    QCOMPARE(catcher.lines, lines);
    QCOMPARE(shape(window.Model), view);
    // Only the text is set: edit and display role share it, nothing else.
    if (loaded) {
        const QMap<int, QVariant> roles = window.Model.itemData(window.Model.index(0, 0));
        QCOMPARE(roles.keys(), QList<int>({Qt::DisplayRole}));
    }
}

// A build reaches the model as one insertion under the parent, already
// whole: every level has its rows, their texts and its one column.
void TestTreeView::levelsInsertedWhole()
{
    QuarnExplorer window;
    window.Tree.Root.AddChild(picsArchive());
    QList<QPair<QString, int>> inserts;
    QString seen;
    connect(&window.Model, &QAbstractItemModel::rowsInserted, this,
            [&](const QModelIndex &parent, int first, int last) {
                inserts << qMakePair(parent.data().toString(), last - first + 1);
                seen = shape(window.Model);
            });
    window.BuildViewTree(&window.Tree.Root, QModelIndex());
    QCOMPARE(inserts, (QList<QPair<QString, int>>{{"", 1}}));
    QCOMPARE(seen, shape(window.Model));
    QVERIFY(!seen.isEmpty());
}

// Rows are made on several threads; the view and the lines must not show it.
void TestTreeView::sameViewWithOneThreadOrMany()
{
    // Directories at several depths, some empty, files between them.
    QVector<BodNode> top;
    for (int a = 0; a < 40; ++a) {
        QVector<BodNode> level;
        for (int b = 0; b < a % 7; ++b)
            level << dirNode(QString("d%1.%2").arg(a).arg(b), {fileNode("f", 0, 0), dirNode("e")});
        level << fileNode(QString("g%1").arg(a), 0, 0);
        top << dirNode(QString("d%1").arg(a), level);
    }
    QStringList lines[2];
    QString views[2];
    int wired[2] = {0, 0};
    const int threads[2] = {1, 8};
    for (int run = 0; run < 2; ++run) {
        Resources::SetDefaultThreads(threads[run]);
        QuarnExplorer window;
        window.Tree.Root.AddChild(dirNode("T", top));
        TraceCatcher catcher;
        window.BuildViewTree(&window.Tree.Root, QModelIndex());
        lines[run] = catcher.lines;
        views[run] = shape(window.Model);
        // Every row belongs to the model and knows where it stands in it.
        const std::function<int(const QModelIndex &)> count = [&](const QModelIndex &at) {
            int rows = 0;
            for (int i = 0; i < window.Model.rowCount(at); ++i) {
                const QModelIndex row = window.Model.index(i, 0, at);
                const QStandardItem *item = window.Model.itemFromIndex(row);
                if (item && item->model() == &window.Model && item->index() == row)
                    rows += 1 + count(row);
            }
            return rows;
        };
        wired[run] = count(QModelIndex());
    }
    Resources::SetDefaultThreads(0);
    QCOMPARE(lines[1], lines[0]);
    QCOMPARE(views[1], views[0]);
    QCOMPARE(wired[0], 1 + 40 + 115 * 2 + 115 + 40);
    QCOMPARE(wired[1], wired[0]);
    QCOMPARE(lines[0].size(), 2 + 40 + 2 * (0 + 1 + 2 + 3 + 4 + 5 + 6) * 5 + 2 * (0 + 1 + 2 + 3 + 4));
    QVERIFY(views[0].startsWith("T[d0[g0],d1[d1.0[f,e],g1],d2["));
}

// One top directory of many files: the file, the entry list, the top's
// children and the view's rows are each one large piece of memory, so a
// limit between them says where an open runs out.
constexpr qint64 Files = 300000;

void TestTreeView::openOutOfMemory_data()
{
    QTest::addColumn<qint64>("room");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("treeBuilt");
    QTest::addColumn<bool>("viewBuilt");

    // The room each row gives lies well inside the step it is to stop.
    const qint64 file = 16 * (Files + 2) + 10;
    const qint64 entries = qint64(sizeof(BodEntry)) * Files;
    const qint64 children = qint64(sizeof(BodNode)) * Files;
    QTest::newRow("reading the file") << file / 2 << "ERROR: Cannot Read file" << false << false;
    // The file and its entry list are still held while the tree is built.
    QTest::newRow("building the tree") << file + entries + children / 2 << "ERROR: Cannot Read file" << true << false;
    QTest::newRow("building the view")
        << 2 * children << "ERROR: Cannot Show archive ' \"T\" ', Reason:  its 300001 rows" << true << true;
    // Room for the rows, not for the threads that would make them: the
    // same view, made on one thread.
    const qint64 rows = 320 * (Files + 1) + (qint64(4) << 20);
    QTest::newRow("view on one thread") << 2 * children + rows + (qint64(32) << 20) << QString() << true << true;
}

// An open that runs out of memory ends with one line and leaves nothing
// shown: no archive, an empty view, the program alive.
void TestTreeView::openOutOfMemory()
{
    QFETCH(qint64, room);
    QFETCH(QString, error);
    QFETCH(bool, treeBuilt);
    QFETCH(bool, viewBuilt);
    if (UnderSanitizer)
        QSKIP("the sanitizers reserve more address space than the limit");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVector<BodBytes::Record> records{{"DIRY", quint32(Files), 1, 0}};
    records.reserve(Files + 1);
    for (qint64 i = 0; i < Files; ++i)
        records.append({"FILE", 0, 0, 8});
    const QString bod = dir.filePath("big.bod");
    const QString bob = dir.filePath("big.bob");
    QVERIFY(writeFile(bod, BodBytes::bod(QByteArray("_data/T\0f\0", 10), records)));
    QVERIFY(writeFile(bob, QByteArray()));
    writePair(picsArchive(), picsData(), dir.filePath("pics.bod"), dir.filePath("pics.bob"));

    bool clean = false;
    const QStringList lines = runInChild(
        // Large pieces mapped on their own, so the limit meets them where
        // they are.
        [] { mallopt(M_MMAP_THRESHOLD, 64 * 1024); },
        [&] {
            QuarnExplorer window;
            const bool shown = window.OpenPair(dir.filePath("pics.bod"), dir.filePath("pics.bob"));
            Watch seen;
            watch = &seen;
            const QtMessageHandler previous = qInstallMessageHandler(watchTrace);
            bool opened = false;
            {
                const AddressSpaceRoom limit(room);
                opened = window.OpenPair(bod, bob);
            }
            qInstallMessageHandler(previous);
            for (const QString &line : std::as_const(seen.errors))
                qDebug().noquote() << line;
            qDebug().noquote() << QStringLiteral("shown %1 opened %2 loaded %3 tree %4 rows %5 built %6 %7")
                                      .arg(shown).arg(opened).arg(window.FileOpen)
                                      .arg(window.Tree.Root.ChildNodes.size()).arg(window.Model.rowCount())
                                      .arg(seen.treeBuilt).arg(seen.viewBuilt);
        },
        &clean);
    QVERIFY(clean);
    const QStringList errors = TraceCatcher::errors(lines);
    if (error.isEmpty()) {
        QCOMPARE(errors, QStringList());
        QCOMPARE(lines.last(), QStringLiteral("shown 1 opened 1 loaded 1 tree 1 rows 1 built 1 1"));
        return;
    }
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith(error), qPrintable(errors[0]));
    QCOMPARE(lines.last(), QStringLiteral("shown 1 opened 0 loaded 0 tree 0 rows 0 built %1 %2")
                               .arg(int(treeBuilt)).arg(int(viewBuilt)));
}

QTEST_MAIN(TestTreeView)
#include "tst_treeview.moc"
