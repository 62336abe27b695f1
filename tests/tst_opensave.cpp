/*
 * Tests the explorer window's opening and saving of a .bod/.bob pair, either through the File menu
 * with scripted dialogs or by calling OpenPair and SavePair directly. Before every test function,
 * init makes a fresh temporary directory holding two pairs, pics and other, and a new window that
 * is shown. Failures are staged with real file system conditions: small tmpfs or ramfs mounts
 * filled to the last byte or inode, inode flags, FIFOs, device nodes, links, directory modes, and
 * file size or address-space limits, some applied in a child process or as the user nobody. Each
 * test then compares the trace lines caught, the window's model, tree and data, and fingerprints
 * of the files on disk taken before and after.
 */
#include "archivefixture.h"
#include "childprocess.h"
#include "diskfiles.h"
#include "guidriver.h"
#include "pairfixture.h"
#include "tracecatcher.h"
#include "treetext.h"

#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

// Qt runs init before each private slot below, so no test sees files or window state left by
// another.
class TestOpenSave : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quietTrace(); }
    void init();
    void openShowsTree_data();
    void openShowsTree();
    void openReplacesView();
    void cancelChangesNothing_data();
    void cancelChangesNothing();
    void failedOpenDropsArchive_data();
    void failedOpenDropsArchive();
    void openRefusesWhatIsNotAFile_data();
    void openRefusesWhatIsNotAFile();
    void saveCompletesNames_data();
    void saveCompletesNames();
    void saveWithNothingLoaded_data();
    void saveWithNothingLoaded();
    void failedSaveKeepsPair_data();
    void failedSaveKeepsPair();
    void savesInPlaceWhereNothingCanBeMade_data();
    void savesInPlaceWhereNothingCanBeMade();
    void outOfMemoryKeepsPair();
    void asksBeforeReplacing_data();
    void asksBeforeReplacing();

private:
    // Replaced in init, and the old QTemporaryDir removes its directory as it goes. The window is
    // reset first so it holds nothing in the directory being removed.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QuarnExplorer> window;
    // Absolute path of a name inside this test's temporary directory.
    QString path(const QString &name) const { return dir->filePath(name); }
    // Runs File > Open File, answering the .bod dialog and then the .bob dialog with these paths.
    // Callers compare the returned problems with an empty list, which means the dialogs came up as
    // scripted.
    QStringList openPair(const QString &bod, const QString &bob)
    {
        return runCommand(*window, "&File", "&Open File", {openBod(bod), openBob(bob)});
    }
    // The window as the pics pair left it: loaded and shown.
    void checkPicsShown()
    {
        QCOMPARE(shape(window->Model), picsShape());
        QCOMPARE(window->FileOpen, true);
        QCOMPARE(window->Data.Bytes, picsData());
    }
};

namespace {

// A small file system of its own on the directory, filled to the last byte
// once the files that should survive are on it.
class FullDisk
{
public:
    // Mounts a file system of the given type and options over the directory. mounted stays false
    // when the mount call fails, for example without CAP_SYS_ADMIN, and the tests then skip.
    explicit FullDisk(const QString &path, const char *options = "size=64k", const char *type = "tmpfs")
        : where(QFile::encodeName(path))
    {
        mounted = ::mount(type, where.constData(), type, 0, options) == 0;
    }
    // A lazy detach lets the unmount go through even while something on it is still open. It only
    // runs for a mount that succeeded.
    ~FullDisk()
    {
        if (mounted)
            ::umount2(where.constData(), MNT_DETACH);
    }
    // Copying is disabled, since two copies would each unmount the same directory.
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    // Returns false only when the filler file cannot be created. A failing write is the expected
    // way for both loops to end, so its result is not checked.
    bool fill()
    {
        const QByteArray filler = where + "/filler";
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return false;
        char block[4096] = {};
        // Whole blocks until the file system can take no more, which may end with a partial write
        // followed by a refusal.
        while (::write(fd, block, sizeof block) > 0) {
        }
        // Then single bytes, to use up any room smaller than a block that the first loop left.
        while (::write(fd, block, 1) > 0) {
        }
        ::close(fd);
        return true;
    }
    // Takes every inode left: nothing more can be made, though bytes can.
    bool fillInodes()
    {
        // Creates empty files until one cannot be made. The result is true only if that refusal
        // was ENOSPC. Any other error, or 100000 files all made, gives false.
        for (int i = 0; i < 100000; ++i) {
            const QByteArray name = where + "/inode" + QByteArray::number(i);
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                return errno == ENOSPC;
            ::close(fd);
        }
        return false;
    }
    // Public so that tests can skip when the mount was refused.
    bool mounted = false;

private:
    // The directory as an encoded path, ready for the system calls.
    QByteArray where;
};

// What stands at a path, as far as a save could change it: the kind of
// file, a link's target and what it leads to, a file's inode and bytes.
QByteArray fingerprint(const QString &path)
{
    // lstat reports a link itself rather than its target, so a link that replaces a file changes
    // the fingerprint.
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0)
        return "missing";
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        // readlink does not terminate the target, so only n bytes are used. On failure, n is -1
        // and the target is left empty.
        const ssize_t n = ::readlink(name.constData(), target, sizeof target);
        // stat follows the link, reusing st for the mode of whatever it leads to; a dangling link
        // gives "nowhere".
        const QByteArray led = ::stat(name.constData(), &st) == 0 ? QByteArray::number(st.st_mode, 8) : "nowhere";
        return "link to " + QByteArray(target, n > 0 ? int(n) : 0) + ", mode " + led;
    }
    if (!S_ISREG(st.st_mode))
        return "mode " + QByteArray::number(st.st_mode, 8) + ", device " + QByteArray::number(qulonglong(st.st_rdev));
    // The inode number is part of the fingerprint, so a file replaced by a new one with the same
    // bytes still counts as changed.
    return "inode " + QByteArray::number(qulonglong(st.st_ino)) + ": " + readFile(path);
}

// This process, or a child of it when it runs as root, as the user nobody.
QStringList runAsNobody(const std::function<void()> &body, bool *clean)
{
    // Without root the user cannot be changed, so the body runs in this process as the current
    // user, with its trace caught, and always counts as clean.
    if (::geteuid() != 0) {
        TraceCatcher catcher;
        body();
        *clean = true;
        return catcher.lines;
    }
    // As root, the body runs in a child that calls becomeNobody first, so the switch does not
    // touch the test process.
    return runInChild(becomeNobody, body, clean);
}

} // namespace

// Each pair is written from an archive and its data: pics from the shared fixture, and other as
// one directory holding a single file x, with the data "xy".
void TestOpenSave::init()
{
    window.reset();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    writePair(picsArchive(), picsData(), path("pics.bod"), path("pics.bob"));
    writePair(dirNode("other", {fileNode("x", 0, 2)}), "xy", path("other.bod"), path("other.bob"));
    window = std::make_unique<QuarnExplorer>();
    window->show();
}

// Two rows that open the same pics files, once under their own names and once under arbitrary
// names.
void TestOpenSave::openShowsTree_data()
{
    QTest::addColumn<QString>("bodName");
    QTest::addColumn<QString>("bobName");
    QTest::newRow("pair names") << "pics.bod" << "pics.bob";
    // Opening reads whatever files are chosen, whatever they are called.
    QTest::newRow("any names") << "directory" << "contents.dat";
}

void TestOpenSave::openShowsTree()
{
    QFETCH(QString, bodName);
    QFETCH(QString, bobName);
    // For the row with other names, the pics pair is copied under those names first.
    if (bodName != "pics.bod") {
        QVERIFY(QFile::copy(path("pics.bod"), path(bodName)));
        QVERIFY(QFile::copy(path("pics.bob"), path(bobName)));
    }

    QCOMPARE(openPair(path(bodName), path(bobName)), QStringList());
    checkPicsShown();
    // The tree has a single top node, named after the archive's top directory.
    QCOMPARE(window->Tree.Root.ChildNodes.size(), 1);
    QCOMPARE(window->Tree.Root.ChildNodes[0].Name, QString("pics"));

    // Shown collapsed, and neither a double click nor the edit key opens an editor.
    QTreeView *view = window->ui.treeView_BodTree;
    // Row 0 at the top level is that directory. After opening, it is neither expanded nor
    // selected.
    const QModelIndex top = window->Model.index(0, 0);
    QVERIFY(!view->isExpanded(top));
    QVERIFY(view->selectionModel()->selectedIndexes().isEmpty());
    view->expand(top);
    // Row 1 under the top directory is the file a.txt, as the last check confirms. The double
    // click and F2 are aimed at it.
    const QModelIndex file = window->Model.index(1, 0, top);
    const QPoint centre = view->visualRect(file).center();
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, centre);
    view->setCurrentIndex(file);
    QTest::keyClick(view, Qt::Key_F2);
    // An editor would appear as a QLineEdit in the viewport. With none there and the name
    // unchanged, nothing could be renamed.
    QVERIFY(view->viewport()->findChildren<QLineEdit *>().isEmpty());
    QCOMPARE(window->Model.data(file).toString(), QString("a.txt"));
}

// A second open replaces the first: the expanded state does not carry over, and the model, data
// and flag all describe the other pair.
void TestOpenSave::openReplacesView()
{
    QCOMPARE(openPair(path("pics.bod"), path("pics.bob")), QStringList());
    window->ui.treeView_BodTree->expandAll();
    QCOMPARE(openPair(path("other.bod"), path("other.bob")), QStringList());
    QCOMPARE(shape(window->Model), QString("other[x]"));
    QVERIFY(!window->ui.treeView_BodTree->isExpanded(window->Model.index(0, 0)));
    QCOMPARE(window->Data.Bytes, QByteArray("xy"));
    QCOMPARE(window->FileOpen, true);
}

// For open and for save, every way of cancelling at least one of the two dialogs. The case with
// both accepted is left to other tests.
void TestOpenSave::cancelChangesNothing_data()
{
    QTest::addColumn<bool>("save");
    QTest::addColumn<bool>("acceptFirst");
    QTest::addColumn<bool>("acceptSecond");
    for (bool save : {false, true}) {
        const char *command = save ? "save" : "open";
        QTest::addRow("%s, both cancelled", command) << save << false << false;
        QTest::addRow("%s, .bod cancelled", command) << save << false << true;
        QTest::addRow("%s, .bob cancelled", command) << save << true << false;
    }
}

void TestOpenSave::cancelChangesNothing()
{
    QFETCH(bool, save);
    QFETCH(bool, acceptFirst);
    QFETCH(bool, acceptSecond);
    QCOMPARE(openPair(path("pics.bod"), path("pics.bob")), QStringList());
    // An empty directory where a save would land, so that anything written shows up in dirEntries.
    QDir(dir->path()).mkdir("out");
    const QString out = path("out");

    // The catcher is made after the pics pair is opened, so only lines from the cancelled command
    // count.
    TraceCatcher catcher;
    // Both dialogs come up whatever the first one got; nothing is read or written.
    const QStringList problems =
        save ? runCommand(*window, "&File", "&Save File",
                          {saveBod(out + "/new", acceptFirst), saveBob(out + "/new", acceptSecond)})
             : runCommand(*window, "&File", "&Open File",
                          {openBod(path("other.bod"), acceptFirst), openBob(path("other.bob"), acceptSecond)});
    QCOMPARE(problems, QStringList());
    QCOMPARE(catcher.lines, QStringList());
    QCOMPARE(dirEntries(out), QStringList());
    checkPicsShown();
}

// The %1 in each expected line is filled with the temporary directory's path. The capital O in
// "Cannot Open" marks the .bob's message and sets it apart from the .bod's.
void TestOpenSave::failedOpenDropsArchive_data()
{
    QTest::addColumn<QString>("bodName");
    QTest::addColumn<QStringList>("removeAfterChoosing");
    QTest::addColumn<QString>("expectedError");

    // When the .bod fails the .bob is not even opened: removing it too adds no line.
    QTest::newRow(".bod missing") << "other.bod" << QStringList({"other.bod", "other.bob"})
                                  << "ERROR: Cannot open file ' \"%1/other.bod\" ', Reason: ";
    // What the writer leaves for an empty archive: no entries, so no archive.
    QTest::newRow(".bod outside the format") << "empty.bod" << QStringList({"other.bob"})
                                             << "ERROR: Invalid .bod file ' \"%1/empty.bod\" ', Reason: ";
    QTest::newRow(".bob missing") << "other.bod" << QStringList({"other.bob"})
                                  << "ERROR: Cannot Open file ' \"%1/other.bob\" ', Reason: ";
}

void TestOpenSave::failedOpenDropsArchive()
{
    QFETCH(QString, bodName);
    QFETCH(QStringList, removeAfterChoosing);
    QFETCH(QString, expectedError);
    // Sixteen zero bytes, the same as what saveWithNothingLoaded shows a save with nothing loaded
    // writes.
    QVERIFY(writeFile(path("empty.bod"), QByteArray(16, '\0')));
    QCOMPARE(openPair(path("pics.bod"), path("pics.bob")), QStringList());
    // The view is expanded so the check also shows that a failed open clears a view that was
    // showing a tree.
    window->ui.treeView_BodTree->expandAll();

    // The files go away between choosing and reading.
    DialogStep bob = openBob(path("other.bob"));
    // Runs once the .bob dialog has been answered, so the files are gone by the time the window
    // reads them.
    bob.after = [&] {
        for (const QString &name : removeAfterChoosing)
            QFile::remove(path(name));
    };
    TraceCatcher catcher;
    // Both dialogs are answered as scripted, so runCommand reports no problems. The failure shows
    // only in the trace.
    QCOMPARE(runCommand(*window, "&File", "&Open File", {openBod(path(bodName)), bob}), QStringList());

    const QStringList errors = catcher.errors();
    QCOMPARE(errors.size(), 1);
    // Only the start of the line is fixed, because the system's reason text follows it. QVERIFY2
    // prints the whole line if the check fails.
    QVERIFY2(errors[0].startsWith(expectedError.arg(dir->path())), qPrintable(errors[0]));
    // The pics pair that was loaded is dropped entirely, not kept alongside the failure.
    QCOMPARE(window->FileOpen, false);
    QCOMPARE(window->Model.rowCount(), 0);
    QVERIFY(window->Tree.Root.ChildNodes.isEmpty());
    QVERIFY(window->Data.Bytes.isEmpty());

    // Nothing is loaded any more, so Export asks for nothing.
    QCOMPARE(runCommand(*window, "&Edit", "&Export"), QStringList());
}

void TestOpenSave::openRefusesWhatIsNotAFile_data()
{
    QTest::addColumn<QString>("bodName");
    QTest::addColumn<QString>("bobName");
    QTest::addColumn<QString>("kind");

    // The kind is the word the refusal message uses for what stands at the path.
    QTest::newRow(".bod a FIFO") << "fifo" << "pics.bob" << "FIFO";
    QTest::newRow(".bob a FIFO") << "pics.bod" << "fifo" << "FIFO";
    QTest::newRow(".bod /dev/null") << "/dev/null" << "pics.bob" << "device";
    QTest::newRow(".bob /dev/null") << "pics.bod" << "/dev/null" << "device";
    QTest::newRow(".bob /dev/zero") << "pics.bod" << "/dev/zero" << "device";
}

void TestOpenSave::openRefusesWhatIsNotAFile()
{
    QFETCH(QString, bodName);
    QFETCH(QString, bobName);
    QFETCH(QString, kind);
    // A new FIFO in this test's fresh directory, used only by the rows that name it.
    QCOMPARE(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    // Names that start with a slash, such as /dev/null, are used as they are, and all others lie
    // in the temporary directory.
    const QString bod = bodName.startsWith('/') ? bodName : path(bodName);
    const QString bob = bobName.startsWith('/') ? bobName : path(bobName);
    // Any row whose .bod is not pics.bod refuses the .bod. In every other row the .bod is fine and
    // the .bob is refused, whose message has "Open" with a capital.
    const bool bodRefused = bodName != "pics.bod";
    QCOMPARE(openPair(path("pics.bod"), path("pics.bob")), QStringList());

    TraceCatcher catcher;
    // An open that blocks ends the run here rather than at the test timeout.
    ::alarm(10);
    const bool opened = window->OpenPair(bod, bob);
    ::alarm(0);
    QVERIFY(!opened);
    QCOMPARE(catcher.errors(), QStringList{QStringLiteral("ERROR: Cannot %1 file ' \"%2\" ', Reason:  it is a %3, "
                                                          "not a regular file ")
                                               .arg(bodRefused ? "open" : "Open", bodRefused ? bod : bob, kind)});
    QCOMPARE(window->FileOpen, false);
    QCOMPARE(window->Model.rowCount(), 0);
    QVERIFY(window->Tree.Root.ChildNodes.isEmpty());
    QVERIFY(window->Data.Bytes.isEmpty());
}

void TestOpenSave::saveCompletesNames_data()
{
    QTest::addColumn<QString>("typedBod");
    QTest::addColumn<QString>("typedBob");
    QTest::addColumn<QStringList>("written");

    // The expected names are in byte order, for example c.BoB before c.bOd. An extension already
    // there is kept in its case whatever that case is, a missing one is added, and each file's
    // extension is added after the other one's.
    QTest::newRow("same name, no extensions") << "pair" << "pair" << QStringList({"pair.bob", "pair.bod"});
    QTest::newRow("lower case") << "a.bod" << "b.bob" << QStringList({"a.bod", "b.bob"});
    QTest::newRow("upper case") << "A.BOD" << "B.BOB" << QStringList({"A.BOD", "B.BOB"});
    QTest::newRow("mixed case") << "c.bOd" << "c.BoB" << QStringList({"c.BoB", "c.bOd"});
    QTest::newRow("each other's extension") << "x.bob" << "y.bod" << QStringList({"x.bob.bod", "y.bod.bob"});
}

void TestOpenSave::saveCompletesNames()
{
    QFETCH(QString, typedBod);
    QFETCH(QString, typedBob);
    QFETCH(QStringList, written);
    QCOMPARE(openPair(path("pics.bod"), path("pics.bob")), QStringList());
    QDir(dir->path()).mkdir("out");
    const QString out = path("out");

    TraceCatcher catcher;
    // Starts at -1 so that a runCommand that never sets it fails the check. Into an empty
    // directory, the dialogs ask no replace question.
    int asked = -1;
    QCOMPARE(runCommand(*window, "&File", "&Save File", {saveBod(out + '/' + typedBod), saveBob(out + '/' + typedBob)},
                        &asked),
             QStringList());
    QCOMPARE(asked, 0);
    QCOMPARE(dirEntries(out), written);
    // The .bod is picked by a case-insensitive test, which the upper and mixed case rows need;
    // x.bob.bod also ends in .bod.
    const QString bodFile = written[0].endsWith(".bod", Qt::CaseInsensitive) ? written[0] : written[1];
    const QString bobFile = written[0] == bodFile ? written[1] : written[0];
    // The saved .bod must match the file the pics pair was opened from byte for byte, and the
    // saved .bob must match its data.
    QCOMPARE(readFile(out + '/' + bodFile), readFile(path("pics.bod")));
    QCOMPARE(readFile(out + '/' + bobFile), picsData());
    checkPicsShown();

    // Saving the pair traces exactly what the two writers trace on their own.
    const QStringList windowLines = catcher.lines;
    // Writing the tree and the data separately to plain.bod and plain.bob gives the lines to
    // compare against.
    catcher.lines.clear();
    window->Tree.Save(path("plain.bod"));
    window->Data.Save(path("plain.bob"));
    QCOMPARE(windowLines, catcher.lines);
    QCOMPARE(catcher.errors(), QStringList());
}

void TestOpenSave::saveWithNothingLoaded_data()
{
    QTest::addColumn<QString>("before");
    // An empty string means nothing runs before the save, so the window is as init left it.
    QTest::newRow("at start") << "";
    QTest::newRow("after close") << "close";
    QTest::newRow("after a failed open") << "failed open";
}

void TestOpenSave::saveWithNothingLoaded()
{
    QFETCH(QString, before);
    if (!before.isEmpty()) {
        QCOMPARE(openPair(path("pics.bod"), path("pics.bob")), QStringList());
        if (before == "close") {
            QCOMPARE(runCommand(*window, "&File", "&Close File"), QStringList());
        } else {
            QVERIFY(writeFile(path("bad.bod"), "short"));
            // The open fails on the five-byte .bod, but its dialogs ran as scripted, so openPair
            // still reports no problems.
            QCOMPARE(openPair(path("bad.bod"), path("pics.bob")), QStringList());
        }
    }
    QVERIFY(!window->FileOpen);

    TraceCatcher catcher;
    QCOMPARE(runCommand(*window, "&File", "&Save File", {saveBod(path("none")), saveBob(path("none"))}),
             QStringList());
    // The typed name none gets both extensions. With nothing loaded, the save writes sixteen zero
    // bytes and an empty .bob, and traces nothing.
    QCOMPARE(readFile(path("none.bod")), QByteArray(16, '\0'));
    QCOMPARE(readFile(path("none.bob")), QByteArray(""));
    QCOMPARE(catcher.lines, QStringList());
    QCOMPARE(window->FileOpen, false);
    QCOMPARE(window->Model.rowCount(), 0);
}

void TestOpenSave::failedSaveKeepsPair_data()
{
    // kind chooses how the failing file or its directory is staged, bodFails says which of the two
    // fails, and reason is a part of its error line.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("bodFails");
    QTest::addColumn<QString>("reason");

    QTest::newRow(".bod immutable") << "immutable" << true << "it is immutable";
    QTest::newRow(".bob immutable") << "immutable" << false << "it is immutable";
    QTest::newRow(".bob append-only") << "append-only" << false << "it is append-only";
    QTest::newRow(".bod, disk full") << "disk full" << true << "No space left on device";
    QTest::newRow(".bob, disk full") << "disk full" << false << "No space left on device";
    QTest::newRow(".bob, out of inodes") << "out of inodes" << false << "No space left on device";
    QTest::newRow(".bod a link to a device") << "device" << true << "it is a device";
    QTest::newRow(".bob a FIFO") << "FIFO" << false << "it is a FIFO";
    QTest::newRow(".bod a directory") << "directory" << true << "it is a directory";
    QTest::newRow(".bob in place, disk full, as nobody") << "in place, disk full" << false << "No space left on device";
    QTest::newRow(".bod in place, past the file size limit") << "in place, too large" << true << "File too large";
    QTest::newRow(".bob in place, past the file size limit") << "in place, too large" << false << "File too large";
    // Room for the new .bod can only be had by growing the old one first;
    // when the .bob then fails, the old .bod must get its length back.
    QTest::newRow(".bob a FIFO, .bod in place where room is had by growing it, as nobody")
        << "in place, grown" << false << "it is a FIFO";
    QTest::newRow(".bob another user's in a sticky directory, as nobody") << "sticky" << false << "sticky bit";
    // Both are refused, each for the other.
    QTest::newRow(".bob a link to the .bod") << "symbolic link" << true << QString();
    QTest::newRow(".bob a hard link to the .bod") << "hard link" << true << QString();
}

void TestOpenSave::failedSaveKeepsPair()
{
    QFETCH(QString, kind);
    QFETCH(bool, bodFails);
    QFETCH(QString, reason);
    const bool grown = kind == "in place, grown";
    // Rows whose names end in "as nobody" run the save as that user, so it is bound by file modes
    // and sticky bits.
    const bool asNobody = kind == "in place, disk full" || kind == "sticky" || grown;
    const bool sameFile = kind.endsWith("link");
    const bool tooLarge = kind == "in place, too large";
    // The file size limit in bytes for the too-large rows, set in the child only.
    const rlim_t limit = 1000;

    // The new archive outgrows a page, so that a full disk refuses it; past
    // the size limit only the failing file is too large.
    const bool largeBod = (tooLarge && bodFails) || grown;
    // With largeBod, the top directory's name alone is 2000 characters, so the .bod passes the
    // 1000-byte limit while the .bob holds only "new". Otherwise the .bob is 2000 bytes when too
    // large, so only it passes the limit, or 20000 bytes in the other rows.
    window->Tree = treeOf(dirNode(largeBod ? QString(2 * limit, 'n') : QStringLiteral("new"), {fileNode("f", 0, 3)}));
    window->Data.SetData(largeBod ? QByteArray("new") : QByteArray(tooLarge ? 2 * limit : 20000, 'n'));

    // The old pair lies in two directories, the failing file's one is bad;
    // both lie in bad when they meet there.
    QDir(dir->path()).mkdir("bad");
    QDir(dir->path()).mkdir("good");
    // The links need both names in one directory, as does the sticky row.
    const bool together = sameFile || kind == "sticky";
    // For example, with bodFails false and the files apart, the .bod is good/old.bod and the
    // failing .bob is bad/old.bob.
    const QString bod = path(bodFails || together ? "bad/old.bod" : "good/old.bod");
    const QString bob = path(!bodFails || together ? "bad/old.bob" : "good/old.bob");
    const QString failing = bodFails ? bod : bob;
    const QString partner = bodFails ? bob : bod;
    const QByteArray failingName = QFile::encodeName(failing);

    std::unique_ptr<FullDisk> disk;
    if (kind.contains("disk full") || kind == "out of inodes") {
        // The disk goes on bad, the failing file's directory, before the old pair is written, so
        // the old files lie on it. The inode row gets a megabyte but only 8 inodes.
        disk = std::make_unique<FullDisk>(path("bad"), kind == "out of inodes" ? "size=1m,nr_inodes=8" : "size=64k");
        if (!disk->mounted)
            QSKIP("mounting a tmpfs needs root (CAP_SYS_ADMIN)");
    } else if (grown) {
        // A file system that keeps no room aside past a file's end.
        disk = std::make_unique<FullDisk>(path("good"), "", "ramfs");
        if (!disk->mounted)
            QSKIP("mounting a ramfs needs root (CAP_SYS_ADMIN)");
    }
    // Written after any mount, so the old files land on the mounted file system.
    writePair(dirNode("old", {fileNode("o", 0, 3)}), "old", bod, bob);
    QVERIFY(!readFile(bod).isEmpty() && !readFile(bob).isEmpty());

    std::unique_ptr<FileFlag> flag;
    std::unique_ptr<UnwritableDir> unwritable;
    if (kind == "immutable" || kind == "append-only") {
        // The inode flag goes on the failing file alone, and the flag is taken off again once the
        // save has run.
        flag = std::make_unique<FileFlag>(failing, kind == "immutable" ? FS_IMMUTABLE_FL : FS_APPEND_FL);
        if (!flag->set)
            QSKIP("setting a file's flags needs root (CAP_LINUX_IMMUTABLE) and a file system that has them");
    } else if (kind == "disk full") {
        // Filled only now that the old pair is on the disk, so those files survive and nothing new
        // fits.
        QVERIFY(disk->fill());
    } else if (kind == "out of inodes") {
        QVERIFY(disk->fillInodes());
    } else if (kind == "device") {
        QVERIFY(QFile::remove(failing));
        // A character device node in bad, and the failing name becomes a relative symbolic link to
        // it.
        if (::mknod(QFile::encodeName(path("bad/null")).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP("making a device node needs root (CAP_MKNOD)");
        QCOMPARE(::symlink("null", failingName.constData()), 0);
    } else if (kind == "FIFO" || grown) {
        QVERIFY(QFile::remove(failing));
        // The grown row also makes its .bob a FIFO, because its .bob is the failing file.
        QCOMPARE(::mkfifo(failingName.constData(), 0666), 0);
    } else if (kind == "directory") {
        QVERIFY(QFile::remove(failing));
        QVERIFY(QDir().mkdir(failing));
    } else if (kind == "symbolic link") {
        QVERIFY(QFile::remove(bob));
        // A relative link, so that in the shared directory the .bob leads to the .bod.
        QCOMPARE(::symlink("old.bod", QFile::encodeName(bob).constData()), 0);
    } else if (kind == "hard link") {
        QVERIFY(QFile::remove(bob));
        // A hard link gives both names the same inode.
        QCOMPARE(::link(QFile::encodeName(bod).constData(), QFile::encodeName(bob).constData()), 0);
    } else if (kind == "in place, too large") {
        // Nothing new can be made in bad, so the failing file has to be written in place, where
        // the size limit stops it.
        unwritable = std::make_unique<UnwritableDir>(path("bad"));
        if (!unwritable->ok)
            QSKIP("this file system cannot make a directory unwritable for root");
    } else if (kind == "in place, disk full") {
        // Nobody may change the old files but make nothing beside the one
        // on the full disk, which is smaller than its new contents.
        QVERIFY(disk->fill());
        // The old files may be written by anyone. The top directory at 0755 lets nobody pass
        // through and good at 0777 lets nobody make files there, but bad at 0555 on the full disk
        // lets nobody make nothing.
        for (const QString &name : {bod, bob})
            QCOMPARE(::chmod(QFile::encodeName(name).constData(), 0666), 0);
        QCOMPARE(::chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(path("good")).constData(), 0777), 0);
        QCOMPARE(::chmod(QFile::encodeName(path("bad")).constData(), 0555), 0);
    } else if (kind == "sticky") {
        // Like /tmp: nobody's .bod beside another user's .bob that anyone
        // may write but only its owner replace.
        if (::geteuid() != 0 || ::chown(QFile::encodeName(bod).constData(), 65534, 65534) != 0)
            QSKIP("giving a file to another user needs root");
        QCOMPARE(::chmod(QFile::encodeName(bob).constData(), 0666), 0);
        QCOMPARE(::chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(path("bad")).constData(), 01777), 0);
    }
    if (grown) {
        // Nobody may write the old .bod but make nothing in good, so the .bod on the ramfs can
        // only be grown in place.
        QCOMPARE(::chmod(QFile::encodeName(bod).constData(), 0666), 0);
        QCOMPARE(::chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(path("good")).constData(), 0555), 0);
    }
    // Taken after all the staging, so the checks compare against the pair just as the save found
    // it.
    const QByteArray bodBefore = fingerprint(bod);
    const QByteArray bobBefore = fingerprint(bob);
    const QStringList badBefore = dirEntries(path("bad"));
    const QStringList goodBefore = dirEntries(path("good"));

    bool clean = false;
    const auto save = [&] {
        // A save that opens a FIFO or waits on a device ends here.
        ::alarm(10);
        // alarm runs in whichever process calls this. The "saved" line is the last one the body
        // traces and holds SavePair's result.
        qDebug("saved %d", int(window->SavePair(bod, bob)));
    };
    const QStringList lines =
        asNobody ? runAsNobody(save, &clean)
                 : runInChild([&] { if (tooLarge) limitFileSize(limit); }, save, &clean);
    // The flag and the directory's writability are restored as soon as the save has run, before
    // any check can end the test.
    unwritable.reset();
    flag.reset();

    // clean is false when the body did not run to its end.
    QVERIFY(clean);
    // value returns an empty string for a missing line, so an empty trace fails the check instead
    // of reading out of range.
    QCOMPARE(lines.value(lines.size() - 1), QString("saved 0"));
    // The failing file's line, then one for its partner, which was dropped.
    const QStringList errors = TraceCatcher::errors(lines);
    QCOMPARE(errors.size(), 2);
    if (sameFile) {
        // Each of the two names is refused, with the other named as the same file.
        QCOMPARE(errors[0], saveErrorStart(bod) + QStringLiteral("it is the same file as '%1' ").arg(bob));
        QCOMPARE(errors[1], saveErrorStart(bob) + QStringLiteral("it is the same file as '%1' ").arg(bod));
    } else {
        QVERIFY2(errors[0].startsWith(saveErrorStart(failing)) && errors[0].contains(reason), qPrintable(errors[0]));
        QCOMPARE(errors[1], saveErrorStart(partner)
                                + QStringLiteral("not written, since its partner '%1' could not be saved ").arg(failing));
    }

    // Byte for byte the old pair, the same files, and nothing left beside them.
    QCOMPARE(fingerprint(bod), bodBefore);
    QCOMPARE(fingerprint(bob), bobBefore);
    QCOMPARE(dirEntries(path("bad")), badBefore);
    QCOMPARE(dirEntries(path("good")), goodBefore);
}

void TestOpenSave::savesInPlaceWhereNothingCanBeMade_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<bool>("bodLocked");
    QTest::addColumn<bool>("bobLocked");

    // Each row puts one or both old files in a directory where nothing new can be made: a mode-555
    // directory for nobody, or an immutable one for root.
    QTest::newRow("both in a mode-555 directory, as nobody") << true << true << true;
    QTest::newRow("both in an immutable directory") << false << true << true;
    QTest::newRow(".bod alone in an immutable directory") << false << true << false;
    QTest::newRow(".bob alone in an immutable directory") << false << false << true;
}

void TestOpenSave::savesInPlaceWhereNothingCanBeMade()
{
    QFETCH(bool, asNobody);
    QFETCH(bool, bodLocked);
    QFETCH(bool, bobLocked);
    QCOMPARE(openPair(path("pics.bod"), path("pics.bob")), QStringList());

    // The user's own old pair, longer than the new one, where the user may
    // change the files but make nothing new beside them.
    QDir(dir->path()).mkdir("locked");
    QDir(dir->path()).mkdir("open");
    const QString bod = path(bodLocked ? "locked/old.bod" : "open/old.bod");
    const QString bob = path(bobLocked ? "locked/old.bob" : "open/old.bob");
    // The directory's name and the data are 300 characters each, longer than the pics pair, so
    // matching pics.bod afterwards also shows that the in-place write cut the old length.
    writePair(dirNode(QString(300, 'o'), {fileNode("o", 0, 300)}), QByteArray(300, 'o'), bod, bob);
    std::unique_ptr<Immutable> immutable;
    if (asNobody) {
        // The top directory and open take anyone's new files and the old files may be written by
        // anyone, but locked at 0555 lets nobody make nothing.
        for (const QString &name : {dir->path(), path("open")})
            QCOMPARE(::chmod(QFile::encodeName(name).constData(), 0777), 0);
        for (const QString &name : {bod, bob})
            QCOMPARE(::chmod(QFile::encodeName(name).constData(), 0666), 0);
        QCOMPARE(::chmod(QFile::encodeName(path("locked")).constData(), 0555), 0);
    } else {
        immutable = std::make_unique<Immutable>(path("locked"));
        if (!immutable->set)
            QSKIP("setting the immutable flag needs root (CAP_LINUX_IMMUTABLE) and a file system that has it");
    }

    bool clean = false;
    // Without nobody, SavePair runs here and its line is built directly, in the form the child
    // would trace.
    const QStringList lines = asNobody ? runAsNobody([&] { qDebug("saved %d", int(window->SavePair(bod, bob))); }, &clean)
                                       : QStringList{QStringLiteral("saved %1").arg(window->SavePair(bod, bob))};
    if (!asNobody)
        clean = true;
    immutable.reset();
    ::chmod(QFile::encodeName(path("locked")).constData(), 0755);

    QVERIFY(clean);
    QCOMPARE(TraceCatcher::errors(lines), QStringList());
    QCOMPARE(lines.value(lines.size() - 1), QString("saved 1"));
    QCOMPARE(readFile(bod), readFile(path("pics.bod")));
    QCOMPARE(readFile(bob), picsData());
    QStringList locked, open;
    (bobLocked ? locked : open) << "old.bob";
    (bodLocked ? locked : open) << "old.bod";
    QCOMPARE(dirEntries(path("locked")), locked);
    QCOMPARE(dirEntries(path("open")), open);
    checkPicsShown();
}

void TestOpenSave::outOfMemoryKeepsPair()
{
    if (UnderSanitizer)
        QSKIP("an address-space limit cannot be set under a sanitizer");
    // A top directory name of 128 MiB: the tree holds it, and encoding it
    // needs more memory than the child has left.
    window->Tree = treeOf(dirNode(QString(64 << 20, 'n'), {fileNode("f", 0, 3)}));
    window->Data.SetData("new");
    const QString bod = path("pics.bod");
    const QString bob = path("pics.bob");
    const QByteArray bodBefore = readFile(bod);
    const QByteArray bobBefore = readFile(bob);
    const QStringList before = dirEntries(dir->path());

    bool clean = false;
    const QStringList lines = runInChild(
        [] {
            // What the child holds already, and 32 MiB more.
            limitAddressSpace(rlim_t(addressSpaceInUse() + (qint64(32) << 20)));
        },
        [&] { qDebug("saved %d", int(window->SavePair(bod, bob))); }, &clean);

    QVERIFY(clean);
    QCOMPARE(lines.value(lines.size() - 1), QString("saved 0"));
    // The .bod fails first for want of memory, and the .bob is then not written at all.
    QCOMPARE(TraceCatcher::errors(lines),
             QStringList({saveErrorStart(bod) + "it does not fit in memory ",
                          saveErrorStart(bob) + QStringLiteral("not written, since its partner '%1' could not be saved ")
                                                    .arg(bod)}));
    QCOMPARE(readFile(bod), bodBefore);
    QCOMPARE(readFile(bob), bobBefore);
    // No temporary file is left in the directory either.
    QCOMPARE(dirEntries(dir->path()), before);
}

void TestOpenSave::asksBeforeReplacing_data()
{
    QTest::addColumn<QString>("typedBod");
    QTest::addColumn<QString>("typedBob");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<int>("dialogAsked");
    // mentions and omits are the names the window's own replace question must and must not
    // contain. Rows with nothing in mentions expect no question from the window.
    QTest::addColumn<QStringList>("mentions");
    QTest::addColumn<QStringList>("omits");

    // Both names are already in out, written as the other pair before the save.
    const QStringList both{"keep.bod", "keep.bob"};
    QTest::newRow("both completed, declined") << "keep" << "keep" << false << 0 << both << QStringList();
    QTest::newRow("both completed, accepted") << "keep" << "keep" << true << 0 << both << QStringList();
    // The dialog asked about the name typed whole; the question names only the other.
    QTest::newRow(".bod typed whole, declined")
        << "keep.bod" << "keep" << false << 1 << QStringList{"keep.bob"} << QStringList{"keep.bod"};
    QTest::newRow(".bob typed whole, accepted")
        << "keep" << "keep.bob" << true << 1 << QStringList{"keep.bod"} << QStringList{"keep.bob"};
    QTest::newRow("a new .bod beside an old .bob")
        << "fresh" << "keep" << true << 0 << QStringList{"keep.bob"} << QStringList{"fresh.bod", "keep.bod"};
    // No question of the window's own: the dialogs asked about both.
    QTest::newRow("both typed whole") << "keep.bod" << "keep.bob" << true << 2 << QStringList() << QStringList();
}

void TestOpenSave::asksBeforeReplacing()
{
    QFETCH(QString, typedBod);
    QFETCH(QString, typedBob);
    QFETCH(bool, yes);
    QFETCH(int, dialogAsked);
    QFETCH(QStringList, mentions);
    QFETCH(QStringList, omits);
    QCOMPARE(openPair(path("pics.bod"), path("pics.bob")), QStringList());
    QDir(dir->path()).mkdir("out");
    const QString out = path("out");
    writePair(dirNode("other", {fileNode("x", 0, 2)}), "xy", out + "/keep.bod", out + "/keep.bob");
    // The files the save is expected to land on: a typed name without its extension gets it added.
    const QString bod = out + '/' + (typedBod.endsWith(".bod") ? typedBod : typedBod + ".bod");
    const QString bob = out + '/' + (typedBob.endsWith(".bob") ? typedBob : typedBob + ".bob");
    const QByteArray bodBefore = fingerprint(bod);
    const QByteArray bobBefore = fingerprint(bob);
    const QStringList before = dirEntries(out);

    QList<DialogStep> steps{saveBod(out + '/' + typedBod), saveBob(out + '/' + typedBob)};
    // The question step is scripted only for rows that expect one, so an unexpected or missing
    // question comes back as a problem.
    if (!mentions.isEmpty())
        steps << replaceQuestion(yes, mentions, omits);
    TraceCatcher catcher;
    int asked = -1;
    QCOMPARE(runCommand(*window, "&File", "&Save File", steps, &asked), QStringList());
    // The count of replace questions the file dialogs themselves put, which is one for each name
    // typed in full.
    QCOMPARE(asked, dialogAsked);

    if (yes) {
        QCOMPARE(catcher.errors(), QStringList());
        // When the answer is yes, both old files are replaced by the pics pair and nothing is
        // traced.
        QCOMPARE(readFile(bod), readFile(path("pics.bod")));
        QCOMPARE(readFile(bob), picsData());
    } else {
        // Like a cancelled dialog: nothing written, nothing said.
        QCOMPARE(catcher.lines, QStringList());
        // A declined save leaves both old files as they were, the same inode and the same bytes,
        // and adds nothing beside them.
        QCOMPARE(fingerprint(bod), bodBefore);
        QCOMPARE(fingerprint(bob), bobBefore);
        QCOMPARE(dirEntries(out), before);
    }
    checkPicsShown();
}

QTEST_MAIN(TestOpenSave)
#include "tst_opensave.moc"
