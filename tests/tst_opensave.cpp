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
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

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
    void fileWrittenInPlaceGoesLast_data();
    void fileWrittenInPlaceGoesLast();

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QuarnExplorer> window;
    QString path(const QString &name) const { return dir->filePath(name); }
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
    explicit FullDisk(const QString &path) : where(QFile::encodeName(path))
    {
        mounted = ::mount("tmpfs", where.constData(), "tmpfs", 0, "size=64k") == 0;
    }
    ~FullDisk()
    {
        if (mounted)
            ::umount2(where.constData(), MNT_DETACH);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    bool fill()
    {
        const QByteArray filler = where + "/filler";
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return false;
        char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        while (::write(fd, block, 1) > 0) {
        }
        ::close(fd);
        return true;
    }
    bool mounted = false;

private:
    QByteArray where;
};

} // namespace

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
    if (bodName != "pics.bod") {
        QVERIFY(QFile::copy(path("pics.bod"), path(bodName)));
        QVERIFY(QFile::copy(path("pics.bob"), path(bobName)));
    }

    QCOMPARE(openPair(path(bodName), path(bobName)), QStringList());
    checkPicsShown();
    QCOMPARE(window->Tree.Root.ChildNodes.size(), 1);
    QCOMPARE(window->Tree.Root.ChildNodes[0].Name, QString("pics"));

    // Shown collapsed, and neither a double click nor the edit key opens an editor.
    QTreeView *view = window->ui.treeView_BodTree;
    const QModelIndex top = window->Model.index(0, 0);
    QVERIFY(!view->isExpanded(top));
    QVERIFY(view->selectionModel()->selectedIndexes().isEmpty());
    view->expand(top);
    const QModelIndex file = window->Model.index(1, 0, top);
    const QPoint centre = view->visualRect(file).center();
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, centre);
    view->setCurrentIndex(file);
    QTest::keyClick(view, Qt::Key_F2);
    QVERIFY(view->viewport()->findChildren<QLineEdit *>().isEmpty());
    QCOMPARE(window->Model.data(file).toString(), QString("a.txt"));
}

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
    QDir(dir->path()).mkdir("out");
    const QString out = path("out");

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
    QVERIFY(writeFile(path("empty.bod"), QByteArray(16, '\0')));
    QCOMPARE(openPair(path("pics.bod"), path("pics.bob")), QStringList());
    window->ui.treeView_BodTree->expandAll();

    // The files go away between choosing and reading.
    DialogStep bob = openBob(path("other.bob"));
    bob.after = [&] {
        for (const QString &name : removeAfterChoosing)
            QFile::remove(path(name));
    };
    TraceCatcher catcher;
    QCOMPARE(runCommand(*window, "&File", "&Open File", {openBod(path(bodName)), bob}), QStringList());

    const QStringList errors = catcher.errors();
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith(expectedError.arg(dir->path())), qPrintable(errors[0]));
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
    QCOMPARE(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    const QString bod = bodName.startsWith('/') ? bodName : path(bodName);
    const QString bob = bobName.startsWith('/') ? bobName : path(bobName);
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
    int asked = -1;
    QCOMPARE(runCommand(*window, "&File", "&Save File", {saveBod(out + '/' + typedBod), saveBob(out + '/' + typedBob)},
                        &asked),
             QStringList());
    QCOMPARE(asked, 0);
    QCOMPARE(dirEntries(out), written);
    const QString bodFile = written[0].endsWith(".bod", Qt::CaseInsensitive) ? written[0] : written[1];
    const QString bobFile = written[0] == bodFile ? written[1] : written[0];
    QCOMPARE(readFile(out + '/' + bodFile), readFile(path("pics.bod")));
    QCOMPARE(readFile(out + '/' + bobFile), picsData());
    checkPicsShown();

    // Saving the pair traces exactly what the two writers trace on their own.
    const QStringList windowLines = catcher.lines;
    catcher.lines.clear();
    window->Tree.Save(path("plain.bod"));
    window->Data.Save(path("plain.bob"));
    QCOMPARE(windowLines, catcher.lines);
    QCOMPARE(catcher.errors(), QStringList());
}

void TestOpenSave::saveWithNothingLoaded_data()
{
    QTest::addColumn<QString>("before");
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
            QCOMPARE(openPair(path("bad.bod"), path("pics.bob")), QStringList());
        }
    }
    QVERIFY(!window->FileOpen);

    TraceCatcher catcher;
    QCOMPARE(runCommand(*window, "&File", "&Save File", {saveBod(path("none")), saveBob(path("none"))}),
             QStringList());
    QCOMPARE(readFile(path("none.bod")), QByteArray(16, '\0'));
    QCOMPARE(readFile(path("none.bob")), QByteArray(""));
    QCOMPARE(catcher.lines, QStringList());
    QCOMPARE(window->FileOpen, false);
    QCOMPARE(window->Model.rowCount(), 0);
}

void TestOpenSave::failedSaveKeepsPair_data()
{
    QTest::addColumn<bool>("bodFails");
    QTest::addColumn<bool>("diskFull");
    QTest::addColumn<QString>("reason");

    QTest::newRow(".bod, no permission") << true << false << "Operation not permitted";
    QTest::newRow(".bob, no permission") << false << false << "Operation not permitted";
    QTest::newRow(".bod, disk full") << true << true << "No space left on device";
    QTest::newRow(".bob, disk full") << false << true << "No space left on device";
}

void TestOpenSave::failedSaveKeepsPair()
{
    QFETCH(bool, bodFails);
    QFETCH(bool, diskFull);
    QFETCH(QString, reason);
    QCOMPARE(openPair(path("pics.bod"), path("pics.bob")), QStringList());

    // The old pair lies in two directories; the failing writer's one is
    // either full, or takes no new names and its old file no writes.
    QDir(dir->path()).mkdir("bad");
    QDir(dir->path()).mkdir("good");
    const QString bod = path(bodFails ? "bad/old.bod" : "good/old.bod");
    const QString bob = path(bodFails ? "good/old.bob" : "bad/old.bob");
    const QString failing = bodFails ? bod : bob;
    const QString partner = bodFails ? bob : bod;
    std::unique_ptr<FullDisk> disk;
    if (diskFull) {
        disk = std::make_unique<FullDisk>(path("bad"));
        if (!disk->mounted)
            QSKIP("mounting a tmpfs needs root (CAP_SYS_ADMIN)");
    }
    writePair(dirNode("old", {fileNode("o", 0, 3)}), "old", bod, bob);
    const QByteArray oldBod = readFile(bod);
    const QByteArray oldBob = readFile(bob);
    QVERIFY(!oldBod.isEmpty() && !oldBob.isEmpty());
    std::unique_ptr<Immutable> lockedFile;
    std::unique_ptr<Immutable> lockedDir;
    if (diskFull) {
        QVERIFY(disk->fill());
    } else {
        lockedFile = std::make_unique<Immutable>(failing);
        lockedDir = std::make_unique<Immutable>(path("bad"));
        if (!lockedFile->set || !lockedDir->set)
            QSKIP("setting the immutable flag needs root (CAP_LINUX_IMMUTABLE) and a file system that has it");
    }
    const QStringList badBefore = dirEntries(path("bad"));

    TraceCatcher catcher;
    int asked = 0;
    QCOMPARE(runCommand(*window, "&File", "&Save File", {saveBod(bod), saveBob(bob)}, &asked), QStringList());
    QCOMPARE(asked, 2);

    // The failing file's line, then one for its partner, which was dropped.
    const QStringList errors = catcher.errors();
    QCOMPARE(errors.size(), 2);
    QVERIFY2(errors[0].startsWith(saveErrorStart(failing)) && errors[0].contains(reason), qPrintable(errors[0]));
    QCOMPARE(errors[1], saveErrorStart(partner)
                            + QStringLiteral("not written, since its partner '%1' could not be saved ").arg(failing));

    // Byte for byte the old pair, and nothing left beside it.
    QCOMPARE(readFile(bod), oldBod);
    QCOMPARE(readFile(bob), oldBob);
    QCOMPARE(dirEntries(path("good")), QStringList({QFileInfo(partner).fileName()}));
    QCOMPARE(dirEntries(path("bad")), badBefore);
    checkPicsShown();
}

namespace {

// This process, or a child of it when it runs as root, as the user nobody.
QStringList runAsNobody(const std::function<void()> &body, bool *clean)
{
    if (::geteuid() != 0) {
        TraceCatcher catcher;
        body();
        *clean = true;
        return catcher.lines;
    }
    return runInChild(
        [] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
        },
        body, clean);
}

} // namespace

void TestOpenSave::savesInPlaceWhereNothingCanBeMade_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<bool>("bodLocked");
    QTest::addColumn<bool>("bobLocked");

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
    writePair(dirNode(QString(300, 'o'), {fileNode("o", 0, 300)}), QByteArray(300, 'o'), bod, bob);
    std::unique_ptr<Immutable> immutable;
    if (asNobody) {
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

void TestOpenSave::fileWrittenInPlaceGoesLast_data()
{
    QTest::addColumn<bool>("bodInPlace");

    QTest::newRow(".bod written in place") << true;
    QTest::newRow(".bob written in place") << false;
}

void TestOpenSave::fileWrittenInPlaceGoesLast()
{
    QFETCH(bool, bodInPlace);

    // The file written in place is too large to be written whole, its
    // partner small enough: when the write in place fails, the partner must
    // be in place already.
    const rlim_t limit = 1000;
    window->Tree = treeOf(dirNode(bodInPlace ? QString(2000, 'n') : QStringLiteral("new"), {fileNode("f", 0, 3)}));
    window->Data.SetData(bodInPlace ? QByteArray("new") : QByteArray(2000, 'n'));
    const QByteArray newBod = window->Tree.ToBytes(nullptr);
    const QByteArray newBob = window->Data.Bytes;

    QDir(dir->path()).mkdir("locked");
    QDir(dir->path()).mkdir("open");
    const QString bod = path(bodInPlace ? "locked/old.bod" : "open/old.bod");
    const QString bob = path(bodInPlace ? "open/old.bob" : "locked/old.bob");
    const QByteArray old(1500, 'o');
    QVERIFY(writeFile(bod, old) && writeFile(bob, old));
    UnwritableDir locked(path("locked"));
    if (!locked.ok)
        QSKIP("this file system cannot make a directory unwritable for root");

    bool clean = false;
    TraceCatcher quiet;
    const QStringList lines =
        runInChild([limit] { limitFileSize(limit); }, [&] { qDebug("saved %d", int(window->SavePair(bod, bob))); },
                   &clean);
    QVERIFY(clean);
    const QString inPlace = bodInPlace ? bod : bob;
    const QStringList errors = TraceCatcher::errors(lines);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith(saveErrorStart(inPlace)) && errors[0].contains("File too large"),
             qPrintable(errors[0]));
    QCOMPARE(lines.value(lines.size() - 1), QString("saved 0"));
    QCOMPARE(readFile(bodInPlace ? bob : bod), bodInPlace ? newBob : newBod);
    QCOMPARE(dirEntries(path("open")), QStringList{QFileInfo(bodInPlace ? bob : bod).fileName()});
    // The one save that is not all or nothing: the new bytes up to the
    // limit, and the old file not cut short before they were all written.
    QCOMPARE(readFile(inPlace), (bodInPlace ? newBod : newBob).left(int(limit)) + old.mid(int(limit)));
}

QTEST_MAIN(TestOpenSave)
#include "tst_opensave.moc"
