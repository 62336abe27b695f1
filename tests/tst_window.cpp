/*
 * Drives the main window the way a user would: its start state, Close File, quitting by menu or by
 * closing the window, and commands whose trace lines find no memory. Menu commands go through
 * runCommand with the menu text, the action text and the answers for the dialogs, and each run
 * returns a list of problems that the tests expect to be empty. openPics writes the pics archive
 * pair and loads it through the menus, and most cases need it first. The memory cases run in a
 * child process; the parent checks only the lines printed after the child's "begin" marker.
 */
#include "childprocess.h"
#include "diskfiles.h"
#include "failingtrace.h"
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
    void lineWithoutMemory_data();
    void lineWithoutMemory();
};

namespace {

// Texts of a menu's actions in menu order; a null menu gives an empty list, so a missing menu
// fails the comparison instead of crashing.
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
    // The dialog answers are given in the order the two file dialogs come up: the archive file
    // first, then its data file.
    QStringList problems = runCommand(window, "&File", "&Open File", {openBod(bod), openBob(bob)});
    // A menu run can report nothing while the view is still wrong, so the model's shape is
    // compared as well.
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
    // The tree view is the grid's only item, sitting at row 0, column 0.
    QCOMPARE(window.ui.centralwidget->layout(), window.ui.gridLayout);
    QCOMPARE(window.ui.treeView_BodTree->parentWidget(), window.ui.centralwidget);
    QCOMPARE(window.ui.gridLayout->count(), 1);
    QCOMPARE(window.ui.gridLayout->itemAtPosition(0, 0)->widget(), window.ui.treeView_BodTree);
    QVERIFY(window.statusBar()->currentMessage().isEmpty());

    // Menus and their entries in order; actions belong to the window and
    // have no shortcut.
    QStringList menus;
    // A menu bar entry can be a plain action with no menu; its own text is listed instead, so it
    // still shows up in the comparison.
    for (QAction *entry : window.ui.menubar->actions())
        menus << (entry->menu() ? entry->menu()->title() : entry->text());
    QCOMPARE(menus, QStringList({"&File", "&Edit"}));
    QCOMPARE(actionTexts(findMenu(window, "&File")),
             QStringList({"&Open File", "&Save File", "&Close File", "&Quit"}));
    QCOMPARE(actionTexts(findMenu(window, "&Edit")), QStringList({"&Import", "&Export"}));
    for (QMenu *menu : {findMenu(window, "&File"), findMenu(window, "&Edit")}) {
        for (QAction *action : menu->actions()) {
            // The parent is the window, not the menu that shows the action.
            QCOMPARE(action->parent(), &window);
            QVERIFY2(action->shortcut().isEmpty(), qPrintable(action->text()));
        }
    }

    // The view: our model, no header, decorated top level, nothing in it.
    QTreeView *view = window.ui.treeView_BodTree;
    QCOMPARE(view->model(), &window.Model);
    QVERIFY(view->header()->isHidden());
    QVERIFY(view->rootIsDecorated());
    // No columns as well as no rows: the model starts with nothing set up.
    QCOMPARE(window.Model.rowCount(), 0);
    QCOMPARE(window.Model.columnCount(), 0);
    QVERIFY(window.Model.itemPrototype());
    // ItemIsEditable is not among the prototype's flags, so items cloned from it can be selected
    // but not edited in the view.
    QCOMPARE(window.Model.itemPrototype()->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);

    QCOMPARE(window.FileOpen, false);
    QVERIFY(window.Tree.Root.ChildNodes.isEmpty());
    QVERIFY(window.Data.Bytes.isEmpty());

    // Exactly the five private slots, in their order, and nothing else of its own.
    const QMetaObject *meta = window.metaObject();
    QCOMPARE(meta->className(), "QuarnExplorer");
    QStringList slotNames;
    // Starting at methodOffset skips the methods inherited from the Qt classes, so only those
    // QuarnExplorer declares are walked; any signal or public slot fails the type or access check.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        slotNames << method.methodSignature();
    }
    QCOMPARE(slotNames, QStringList({"OpenFile()", "SaveFile()", "CloseFile()", "Import()", "Extract()"}));
    // Each offset equals its count: the class adds no property, enumerator or class info of its
    // own.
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
    // Closing with nothing loaded must be as quiet as closing an archive: no problem reported and
    // no trace line.
    QCOMPARE(runCommand(window, "&File", "&Close File"), QStringList());
    QCOMPARE(catcher.lines, QStringList());
    QCOMPARE(window.FileOpen, false);
    QCOMPARE(window.Model.rowCount(), 0);
    QCOMPARE(window.Model.columnCount(), 0);
    QVERIFY(window.Tree.Root.ChildNodes.isEmpty());
    QVERIFY(window.Data.Bytes.isEmpty());
    // Closing keeps the item prototype and its flags, so rows built after the next open are still
    // read-only.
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
    // Puts the application default back even when a QCOMPARE below returns early, so the later
    // rows in this process still quit when their last window closes.
    auto restore = qScopeGuard([] { qApp->setQuitOnLastWindowClosed(true); });
    if (byMenu)
        QTimer::singleShot(0, quitAction, &QAction::trigger);
    else
        QTimer::singleShot(0, &window, &QWidget::close);
    // Ends a loop that the command failed to end, so the test fails instead of
    // hanging; long enough that no loaded machine reaches it on a good run.
    QTimer guard;
    guard.setSingleShot(true);
    // Code 99 differs from the 0 of a normal end, and that difference is what the comparison with
    // exec() tells apart.
    connect(&guard, &QTimer::timeout, qApp, [] { qApp->exit(99); });
    guard.start(60000);

    QCOMPARE(qApp->exec(), 0);
    QCOMPARE(driver.problems, QStringList());
    // No confirmation is asked even with an archive loaded: leaving never prompts to save.
    QCOMPARE(driver.confirmations, 0);
    // The archive stays loaded until the window is destroyed; quitting does not close the file.
    QCOMPARE(window.FileOpen, loaded);
}

void TestWindow::lineWithoutMemory_data()
{
    // A command, the line that finds no memory, and the error lines the
    // command ends with.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("errors");
    // DIR is the temporary directory, put in place by replaceInStrings after the run, so the rows
    // can name paths before that directory exists.
    QTest::newRow("open-error-line") << "open-missing" << "ERROR: Cannot open file"
                                     << QStringList{"ERROR: Cannot Open file ' \"DIR/gone.bod\" ', Reason:  the "
                                                    "archive does not fit in memory "};
    QTest::newRow("open-tree-build") << "open" << "MakeDir() call"
                                     << QStringList{"ERROR: Cannot Read file ' \"DIR/pics.bod\" ', Reason:  its "
                                                    "tree does not fit in memory "};
    QTest::newRow("open-view-build") << "open" << "BuildViewTree()"
                                     << QStringList{"ERROR: Cannot Show archive ' \"pics\" ', Reason:  its 6 rows "
                                                    "do not fit in memory "};
    // %1 is the subdirectory: empty for a save beside pics, none/ for a save into a directory that
    // does not exist. The data file is not written once its archive file has failed.
    const QString partner = "ERROR: Cannot Save file ' \"DIR/%1new.bob\" ', Reason:  not written, since its "
                            "partner 'DIR/%1new.bod' could not be saved ";
    QTest::newRow("save-bod-lines") << "save" << "\"_data/pics\""
                                    << QStringList{"ERROR: Cannot Save file ' \"DIR/new.bod\" ', Reason:  it does "
                                                   "not fit in memory ",
                                                   partner.arg("")};
    QTest::newRow("save-error-line") << "save-nowhere" << "ERROR: Cannot Save file"
                                     << QStringList{"ERROR: Cannot Save file ' \"DIR/none/new.bod\" ', Reason:  "
                                                    "it does not fit in memory ",
                                                    partner.arg("none/")};
    // The line that found no memory is written when the queue is let go.
    QTest::newRow("export-error-line") << "export-twice" << "ERROR: Could not make directory"
                                       << QStringList{"ERROR: Could not make directory \"pics\" ",
                                                      "ERROR: Cannot Export dir ' \"DIR/out\" ', Reason:  it does "
                                                      "not fit in memory; nothing after this line was written "};
}

// Writing a line needs memory too. When one finds none, the command still
// ends with its own error lines and the window lives on, showing nothing
// half loaded; a save leaves the old pair and no file beside it.
void TestWindow::lineWithoutMemory()
{
    QFETCH(QString, command);
    QFETCH(QString, line);
    QFETCH(QStringList, errors);

    QTemporaryDir dir;
    const QString bod = dir.filePath("pics.bod");
    const QString bob = dir.filePath("pics.bob");
    writePair(picsArchive(), picsData(), bod, bob);
    // Kept to show afterwards that no failing command rewrote the loaded archive.
    const QByteArray oldBod = readFile(bod);
    // out exists before any export, so an export only has to make entries inside it.
    QVERIFY(QDir(dir.path()).mkdir("out"));
    bool clean = false;
    QStringList lines = runInChild(
        [] {},
        [&] {
            QuarnExplorer window;
            QStringList problems;
            // Commands other than open start with the pics archive shown; an open starts from an
            // empty window.
            if (!command.startsWith("open"))
                problems << openPics(window, dir);
            // The first export makes out/pics, so the second one, run under the failing line,
            // finds that directory already there and writes the error line this row is after.
            if (command == "export-twice")
                problems << runCommand(window, "&Edit", "&Export", {exportTo(dir.filePath("out"))});
            // Marks where the checked output starts; the parent drops every line up to it,
            // including any from openPics.
            qDebug("begin");
            {
                // Scoped, so the failing line ends before the problem and summary lines below are
                // written.
                const FailingTrace failing(line);
                if (command == "open")
                    problems << runCommand(window, "&File", "&Open File", {openBod(bod), openBob(bob)});
                else if (command == "open-missing")
                    window.OpenPair(dir.filePath("gone.bod"), bob);
                else if (command == "save")
                    problems << runCommand(window, "&File", "&Save File",
                                           {saveBod(dir.filePath("new.bod")), saveBob(dir.filePath("new.bob"))});
                else if (command == "save-nowhere")
                    window.SavePair(dir.filePath("none/new.bod"), dir.filePath("none/new.bob"));
                else
                    problems << runCommand(window, "&Edit", "&Export", {exportTo(dir.filePath("out"))});
                // A row whose line the command never writes would otherwise pass without testing
                // anything.
                if (!FailingTrace::Failed())
                    problems << "the line was never met";
            }
            if (!problems.isEmpty())
                qDebug("%s", qPrintable(problems.join(' ')));
            // The last line the parent reads: whether an archive is open and how many top rows the
            // view shows.
            qDebug("open %d, rows %d", int(window.FileOpen), window.Model.rowCount());
        },
        &clean);
    QVERIFY(clean);
    // If "begin" is missing, indexOf gives -1, so the whole output is kept and the checks below
    // fail on it.
    lines = lines.mid(lines.indexOf("begin") + 1);
    lines.replaceInStrings(dir.path(), "DIR");
    // Only the open commands end with nothing loaded; the others keep the pics archive they had,
    // which has one top row, so both numbers are 1.
    const bool shown = !command.startsWith("open");
    QCOMPARE(lines.last(), QString("open %1, rows %1").arg(int(shown)));
    QCOMPARE(TraceCatcher::errors(lines), errors);
    // The error lines must be the last ones before the summary, in this order, with nothing
    // between them.
    QCOMPARE(lines.mid(lines.size() - 1 - errors.size(), errors.size()), errors);
    QCOMPARE(readFile(bod), oldBod);
    // Hidden also lists dot files, so the pair must be alone in the directory: no new.bod, new.bob
    // or leftover file beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"pics.bob", "pics.bod"}));
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
