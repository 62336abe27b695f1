#include "guidriver.h"
#include "pairfixture.h"
#include "tracecatcher.h"
#include "treetext.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quietTrace(); }
    void startState();
    void closeFile_data();
    void closeFile();
    void quit_data();
    void quit();
};

namespace {

QStringList actionTexts(QMenu *menu)
{
    QStringList texts;
    if (menu)
        for (QAction *action : menu->actions())
            texts << action->text();
    return texts;
}

// Loads the pics archive through the menus; empty when that went as a user sees it.
QStringList openPics(QuarnExplorer &window, const QTemporaryDir &dir)
{
    const QString bod = dir.filePath("pics.bod");
    const QString bob = dir.filePath("pics.bob");
    writePair(picsArchive(), picsData(), bod, bob);
    QStringList problems = runCommand(window, "&File", "&Open File", {openBod(bod), openBob(bob)});
    if (shape(window.Model) != picsShape())
        problems << "pics not shown: " + shape(window.Model);
    return problems;
}

} // namespace

void TestWindow::startState()
{
    QuarnExplorer window;
    window.show();

    QCOMPARE(window.windowTitle(), QString("Quarn Explorer"));
    QCOMPARE(window.size(), QSize(436, 332));
    QCOMPARE(window.objectName(), QString("QuarnExplorerClass"));

    // The form's objects, where they sit and what they are called.
    QCOMPARE(window.centralWidget(), window.ui.centralwidget);
    QCOMPARE(window.menuBar(), window.ui.menubar);
    QCOMPARE(window.statusBar(), window.ui.statusbar);
    QCOMPARE(window.ui.centralwidget->objectName(), QString("centralwidget"));
    QCOMPARE(window.ui.gridLayout->objectName(), QString("gridLayout"));
    QCOMPARE(window.ui.treeView_BodTree->objectName(), QString("treeView_BodTree"));
    QCOMPARE(window.ui.menubar->objectName(), QString("menubar"));
    QCOMPARE(window.ui.statusbar->objectName(), QString("statusbar"));
    QCOMPARE(window.ui.centralwidget->layout(), window.ui.gridLayout);
    QCOMPARE(window.ui.treeView_BodTree->parentWidget(), window.ui.centralwidget);
    QCOMPARE(window.ui.gridLayout->count(), 1);
    QCOMPARE(window.ui.gridLayout->itemAtPosition(0, 0)->widget(), window.ui.treeView_BodTree);
    QVERIFY(window.statusBar()->currentMessage().isEmpty());

    // Menus and their entries in order; actions belong to the window and
    // have no shortcut.
    QStringList menus;
    for (QAction *entry : window.ui.menubar->actions())
        menus << (entry->menu() ? entry->menu()->title() : entry->text());
    QCOMPARE(menus, QStringList({"&File", "&Edit"}));
    QCOMPARE(actionTexts(findMenu(window, "&File")),
             QStringList({"&Open File", "&Save File", "&Close File", "&Quit"}));
    QCOMPARE(actionTexts(findMenu(window, "&Edit")), QStringList({"&Import", "&Export"}));
    for (QMenu *menu : {findMenu(window, "&File"), findMenu(window, "&Edit")}) {
        for (QAction *action : menu->actions()) {
            QCOMPARE(action->parent(), &window);
            QVERIFY2(action->shortcut().isEmpty(), qPrintable(action->text()));
        }
    }

    // The view: our model, no header, decorated top level, nothing in it.
    QTreeView *view = window.ui.treeView_BodTree;
    QCOMPARE(view->model(), &window.Model);
    QVERIFY(view->header()->isHidden());
    QVERIFY(view->rootIsDecorated());
    QCOMPARE(window.Model.rowCount(), 0);
    QCOMPARE(window.Model.columnCount(), 0);
    QVERIFY(window.Model.itemPrototype());
    QCOMPARE(window.Model.itemPrototype()->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);

    QCOMPARE(window.FileOpen, false);
    QVERIFY(window.Tree.Root.ChildNodes.isEmpty());
    QVERIFY(window.Data.Bytes.isEmpty());

    // Exactly the five private slots, in their order, and nothing else of its own.
    const QMetaObject *meta = window.metaObject();
    QCOMPARE(meta->className(), "QuarnExplorer");
    QStringList slotNames;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        slotNames << method.methodSignature();
    }
    QCOMPARE(slotNames, QStringList({"OpenFile()", "SaveFile()", "CloseFile()", "Import()", "Extract()"}));
    QCOMPARE(meta->propertyCount(), meta->propertyOffset());
    QCOMPARE(meta->enumeratorCount(), meta->enumeratorOffset());
    QCOMPARE(meta->classInfoCount(), meta->classInfoOffset());
}

void TestWindow::closeFile_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::newRow("nothing loaded") << false;
    QTest::newRow("archive loaded") << true;
}

void TestWindow::closeFile()
{
    QFETCH(bool, loaded);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QuarnExplorer window;
    window.show();
    if (loaded) {
        QCOMPARE(openPics(window, dir), QStringList());
        QVERIFY(window.FileOpen);
    }

    TraceCatcher catcher;
    QCOMPARE(runCommand(window, "&File", "&Close File"), QStringList());
    QCOMPARE(catcher.lines, QStringList());
    QCOMPARE(window.FileOpen, false);
    QCOMPARE(window.Model.rowCount(), 0);
    QCOMPARE(window.Model.columnCount(), 0);
    QVERIFY(window.Tree.Root.ChildNodes.isEmpty());
    QVERIFY(window.Data.Bytes.isEmpty());
    QCOMPARE(window.Model.itemPrototype()->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);

    // With nothing loaded, Export asks for no directory.
    QCOMPARE(runCommand(window, "&Edit", "&Export"), QStringList());
    QCOMPARE(catcher.lines, QStringList());
}

void TestWindow::quit_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<bool>("byMenu");
    QTest::newRow("quit, nothing loaded") << false << true;
    QTest::newRow("quit, archive loaded") << true << true;
    QTest::newRow("window closed, archive loaded") << true << false;
}

void TestWindow::quit()
{
    QFETCH(bool, loaded);
    QFETCH(bool, byMenu);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QuarnExplorer window;
    window.show();
    // Returns once shown; the limit is far above what a loaded machine needs.
    QVERIFY(QTest::qWaitForWindowExposed(&window, 60000));
    if (loaded)
        QCOMPARE(openPics(window, dir), QStringList());

    QAction *quitAction = findAction(window, "&File", "&Quit");
    QVERIFY(quitAction);
    // Any dialog or question on the way out would be answered and reported.
    DialogDriver driver(&window, {});
    // Quit ends the loop itself, not by way of closing the last window.
    qApp->setQuitOnLastWindowClosed(!byMenu);
    auto restore = qScopeGuard([] { qApp->setQuitOnLastWindowClosed(true); });
    if (byMenu)
        QTimer::singleShot(0, quitAction, &QAction::trigger);
    else
        QTimer::singleShot(0, &window, &QWidget::close);
    // Ends a loop that the command failed to end, so the test fails instead of
    // hanging; long enough that no loaded machine reaches it on a good run.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, [] { qApp->exit(99); });
    guard.start(60000);

    QCOMPARE(qApp->exec(), 0);
    QCOMPARE(driver.problems, QStringList());
    QCOMPARE(driver.confirmations, 0);
    QCOMPARE(window.FileOpen, loaded);
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
