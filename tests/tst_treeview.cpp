#include "guidriver.h"
#include "pairfixture.h"
#include "quarnexplorer.h"
#include "tracecatcher.h"
#include "treetext.h"

#include <QtTest>

Q_DECLARE_METATYPE(BodNode)

class TestTreeView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quietTrace(); }
    void buildsView_data();
    void buildsView();
    void levelsInsertedWhole();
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

QTEST_MAIN(TestTreeView)
#include "tst_treeview.moc"
