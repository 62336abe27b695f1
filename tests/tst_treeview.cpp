#include "guidriver.h"
#include "pairfixture.h"
#include "quarnexplorer.h"
#include "resources.h"
#include "tracecatcher.h"
#include "treetext.h"

#include <QStandardItem>
#include <QtTest>

#include <functional>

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
};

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

QTEST_MAIN(TestTreeView)
#include "tst_treeview.moc"
