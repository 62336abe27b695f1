/*
 * Checks that importing a directory into an archive yields the expected trace, tree rows and data
 * image, down to the byte. Each test builds a tree under a temporary directory, runs
 * QuarnExplorer::ImportDir directly or through the Edit/Import command, and then compares the
 * caught trace lines, entryRows of the tree and Data.Bytes. Helpers in the anonymous namespace put
 * the thread under another user id so that permission bits apply, write names byte for byte, and
 * build chains deeper than the path limit. Tests that need a resource limit or a failing trace run
 * the import in a forked child, so the limit never reaches the test process. Those children print
 * a one-line summary last, and the tests read it with lines.last(). Tests that set a thread count
 * in-process reset it to 0 before they finish.
 */
#include "archivefixture.h"
#include "childprocess.h"
#include "diskfiles.h"
#include "disktree.h"
#include "failingtrace.h"
#include "guidriver.h"
#include "importwalk.h"
#include "quarnexplorer.h"
#include "resources.h"
#include "tracecatcher.h"
#include "treetext.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Builds the exact trace line the walk writes for one listed child, with its spacing, because
// tests compare whole lines. For example, childLine("S", true) gives Getting info for child "S" ,
// which is a Directory And is a Non SymLink followed by a trailing space.
QString childLine(const QString &name, bool isDir)
{
    return QStringLiteral("Getting info for child \"%1\" , which is a %2 And is a Non SymLink ")
        .arg(name, isDir ? QStringLiteral("Directory") : QStringLiteral("File"));
}

// Permission bits do not stop root, so the walk runs as nobody for a while.
// Raw syscalls change this thread's ids only, and the saved id 0 lets it
// change back.
class AsNobody
{
public:
    // A non-root caller is already bound by permission bits, so ok is set and no ids change. As
    // root, the group is switched first, because once uid 0 is given up the thread could no longer
    // change its group. The saved id 0 in the third argument is what lets the destructor switch
    // back.
    AsNobody()
    {
        if (::getuid() != 0) {
            ok = true;
            return;
        }
        if (::syscall(SYS_setresgid, 65534, 65534, 0) != 0)
            return;
        // The uid switch failed, so the group is set back and the thread is left exactly as it
        // was, with ok still false.
        if (::syscall(SYS_setresuid, 65534, 65534, 0) != 0) {
            ::syscall(SYS_setresgid, 0, 0, 0);
            return;
        }
        // changed is set only when both switches took effect, so the destructor restores nothing
        // after a partial failure.
        ok = changed = true;
    }
    // The uid goes back first: with nobody as effective uid the group change would be refused, but
    // once the saved id 0 has made the thread root again, the gid can be restored.
    ~AsNobody()
    {
        if (changed) {
            ::syscall(SYS_setresuid, 0, 0, 0);
            ::syscall(SYS_setresgid, 0, 0, 0);
        }
    }
    AsNobody(const AsNobody &) = delete;
    AsNobody &operator=(const AsNobody &) = delete;

    // True when the code that follows runs with permission checks in force, either because the
    // caller was not root or because the switch worked. Callers skip their test when it is false.
    bool ok = false;

private:
    bool changed = false;
};

// The last line of a finished import, trailing space included. importLines cuts the trace after
// it, and tests check that it is absent whenever an import stops.
const QString Imported = QStringLiteral("Children Imported Successfully!!! ");

// A file by its name as the disk spells it, which need not be UTF-8.
bool writeRaw(const QByteArray &path, const QByteArray &bytes)
{
    // O_TRUNC replaces any earlier contents, so a second write to the same name leaves only the
    // new bytes.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A single write whose count falls short counts as failure; nothing is retried.
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return ok;
}

// Directories nested deeper than any path the system takes, with one file at
// the bottom: made and removed through handles, one level at a time.
class DeepChain
{
public:
    // Each level is made with mkdirat relative to the handle of the level above, so no call ever
    // passes a path longer than one name. fds[0] is the base and fds[k] is level k. On the first
    // failure construction stops and ok stays false, and the destructor still removes whatever was
    // made.
    DeepChain(const QString &base, int levels, const QByteArray &name, const QByteArray &leaf, const QByteArray &bytes)
        : name(name), leaf(leaf)
    {
        fds.push_back(::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The loop also ends when the last openat failed, since a -1 handle cannot parent the next
        // level.
        for (int level = 0; level < levels && fds.back() >= 0; ++level) {
            if (::mkdirat(fds.back(), name.constData(), 0755) != 0)
                return;
            fds.push_back(::openat(fds.back(), name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (fds.back() < 0)
            return;
        // The leaf goes into the deepest directory that opened. ok is true only if the full byte
        // count was written.
        const int fd = ::openat(fds.back(), leaf.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ok = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
        if (fd >= 0)
            ::close(fd);
    }
    // Removal runs bottom-up, because a directory must be empty before AT_REMOVEDIR removes it:
    // first the leaf, then each level through its parent's handle fds[i - 1]. A level whose own
    // open failed (fds[i] of -1) is still removed through its parent's handle. Calls for names
    // that were never made simply fail and are ignored.
    ~DeepChain()
    {
        if (fds.back() >= 0)
            ::unlinkat(fds.back(), leaf.constData(), 0);
        for (size_t i = fds.size() - 1; i > 0; --i) {
            if (fds[i] >= 0)
                ::close(fds[i]);
            ::unlinkat(fds[i - 1], name.constData(), AT_REMOVEDIR);
        }
        if (fds[0] >= 0)
            ::close(fds[0]);
    }
    DeepChain(const DeepChain &) = delete;
    DeepChain &operator=(const DeepChain &) = delete;

    bool ok = false;

private:
    QByteArray name;
    QByteArray leaf;
    // One handle per level, base first; the order is what lets the destructor walk from the bottom
    // up.
    std::vector<int> fds;
};

// The import's own lines: those of building the tree and the view after it
// carry counters of their own.
QStringList importLines(const QStringList &lines)
{
    const qsizetype end = lines.indexOf(Imported);
    return end < 0 ? lines : lines.mid(0, end + 1);
}

// What one import shows: its trace, its entries and its image.
struct ImportResult
{
    QStringList lines;
    QStringList entries;
    QByteArray image;
};

// Runs one import with the given thread count, under the nobody id, with the trace caught only
// while that id holds. *ran is false when the id switch failed; the import is then skipped so the
// caller can QSKIP. The thread count is set back to 0 and the ids restored before the tree and
// image are read.
ImportResult importAsNobody(const QString &top, int threads, bool *ran)
{
    ImportResult result;
    Resources::SetDefaultThreads(threads);
    QuarnExplorer window;
    {
        TraceCatcher catcher;
        AsNobody nobody;
        *ran = nobody.ok;
        if (nobody.ok)
            window.ImportDir(top);
        // Taken inside the block, before nobody and then catcher are destroyed in reverse order,
        // so the lines are copied while the catcher still holds them.
        result.lines = importLines(catcher.lines);
    }
    Resources::SetDefaultThreads(0);
    result.entries = entryRows(window.Tree);
    result.image = window.Data.Bytes;
    return result;
}

// A finished import: its closing line, an archive loaded, and exactly these
// entries and bytes.
void verifyImported(const QuarnExplorer &window, const TraceCatcher &catcher, const QStringList &entries,
                    const QByteArray &image)
{
    QVERIFY(catcher.lines.contains(Imported));
    QVERIFY(window.FileOpen);
    QCOMPARE(entryRows(window.Tree), entries);
    QCOMPARE(window.Data.Bytes, image);
}

// A command that ended without an archive: nothing loaded, nothing shown.
void verifyNoArchive(const QuarnExplorer &window)
{
    QVERIFY(!window.FileOpen);
    QVERIFY(window.Tree.Root.ChildNodes.isEmpty());
    QVERIFY(window.Data.Bytes.isEmpty());
    QCOMPARE(window.Model.rowCount(), 0);
}

// An import in a forked child, as a user under a low open-file limit would
// run it (0: none), with this many threads. The pair is saved as prefix.bod
// and prefix.bob, and the entries are shown last.
QStringList importInChild(const QString &top, rlim_t openFiles, int threads, const QString &prefix, bool *clean,
                          const std::function<void()> &beforeReads = nullptr)
{
    return runInChild(
        [&] {
            if (openFiles > 0)
                limitOpenFiles(openFiles);
            Resources::SetDefaultThreads(threads);
        },
        [&] {
            QuarnExplorer window;
            window.ImportDir(top, beforeReads);
            window.Tree.Save(prefix + ".bod");
            window.Data.Save(prefix + ".bob");
            qDebug("%s", qPrintable(entryRows(window.Tree).join('|')));
        },
        clean);
}

// Names made byte for byte ("name/" a directory), which need not be UTF-8,
// and removed again the same way, since Qt cannot list them all.
class RawNames
{
public:
    // ok starts true, and the && short-circuits, so after the first failure no further names are
    // made. A name ending in '/' becomes a directory with the slash chopped off; any other name
    // becomes a file whose contents are its own name bytes.
    RawNames(const QByteArray &dir, const QList<QByteArray> &names) : dir(dir), names(names)
    {
        ok = true;
        for (const QByteArray &name : names) {
            if (name.endsWith('/'))
                ok = ok && ::mkdir(dir + '/' + name.chopped(1), 0755) == 0;
            else
                ok = ok && writeRaw(dir + '/' + name, name);
        }
    }
    // Every listed name is tried, whether or not it was made; removals of missing names fail and
    // are ignored. All names sit directly in dir, so the order of removal does not matter.
    ~RawNames()
    {
        for (const QByteArray &name : names) {
            if (name.endsWith('/'))
                ::rmdir(dir + '/' + name.chopped(1));
            else
                ::unlink(dir + '/' + name);
        }
    }
    RawNames(const RawNames &) = delete;
    RawNames &operator=(const RawNames &) = delete;

    bool ok = false;

private:
    QByteArray dir;
    QList<QByteArray> names;
};


} // namespace

// One slot per test; each *_data slot supplies rows for the slot of the same name, and QFETCH
// reads the columns back by name.
class TestImport : public QObject
{
    Q_OBJECT

private slots:
    void importsTree_data();
    void importsTree();
    void importThroughDialog();
    void chosenPath_data();
    void chosenPath();
    void unreadableInput_data();
    void unreadableInput();
    void stopsImport_data();
    void stopsImport();
    void stopsWhenImageDoesNotFit();
    void namesNotUtf8();
    void pathBeyondSystemLimit();
    void changedBeforeRead_data();
    void changedBeforeRead();
    void sameWithAnyThreads_data();
    void sameWithAnyThreads();
    void directoriesOpenedAgainByName();
    void namesStoredAlike_data();
    void namesStoredAlike();
    void fileGrowsDuringImport_data();
    void fileGrowsDuringImport();
    void outOfMemory_data();
    void outOfMemory();
    void lowOpenFileLimits_data();
    void lowOpenFileLimits();
    void nestedDeeperThanHandles();
    void reopenedDirectoryChecked_data();
    void reopenedDirectoryChecked();
    void subdirRemovedAfterListing();
    void traceLineWithoutMemory_data();
    void traceLineWithoutMemory();
};

// In these items "name=text" is a file with that text, "name/" is a directory and "a->b" is a
// link. In the image, each file's contents follow a four-byte FILE tag. For files, the two numbers
// match the length of the contents and where they start in the image: in the first row, f is 3
// bytes at offset 10 of FILEabFILEcde.
void TestImport::importsTree_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("image");

    QTest::newRow("T-S-x-f") << QStringList{"S/x=ab", "f=cde"}
                             << QStringList{"T dir 2 1", "S dir 1 3", "f file 3 10", "x file 2 4"}
                             << QByteArray("FILEabFILEcde");
    // Directories come before files, and names sort by byte, so upper-case C.txt comes before
    // lower-case b.txt.
    QTest::newRow("dirs-first-then-case-sensitive-names")
        << QStringList{"b.txt=b", "C.txt=CC", "zeta/", "Alpha/"}
        << QStringList{"T dir 4 1", "Alpha dir 0 5", "zeta dir 0 5", "C.txt file 2 4", "b.txt file 1 10"}
        << QByteArray("FILECCFILEb");
    QTest::newRow("dir-b-before-files-B-and-a")
        << QStringList{"a=1", "B=2", "b/"} << QStringList{"T dir 3 1", "b dir 0 4", "B file 1 4", "a file 1 9"}
        << QByteArray("FILE2FILE1");
    // Hidden names are imported, while the three links, including the dangling one, get no row and
    // add nothing to the image. Contents below .hd and sub (I, S) come before .h and r.
    QTest::newRow("hidden-in-links-out")
        << QStringList{".h=H", ".hd/.in=I", "r=R", "sub/s=S", "l->r", "ld->sub", "dangling->nowhere"}
        << QStringList{"T dir 4 1",     ".hd dir 1 5",  "sub dir 1 6",  ".h file 1 14",
                       "r file 1 19",   ".in file 1 4", "s file 1 9"}
        << QByteArray("FILEIFILESFILEHFILER");
    // An empty directory yields just its own row and an empty image, and still counts as a
    // finished import.
    QTest::newRow("empty-dir") << QStringList{} << QStringList{"T dir 0 1"} << QByteArray();
    QTest::newRow("empty-file-keeps-its-tag") << QStringList{"a=abc", "b="}
                                              << QStringList{"T dir 2 1", "a file 3 4", "b file 0 11"}
                                              << QByteArray("FILEabcFILE");
    // Contents go in as pass 2 reads them: below the subdirectories first.
    QTest::newRow("depth-first-contents")
        << QStringList{"a/x/z=Z", "a/y=YY", "c/w=WWW", "b=BBBB", "a/x/", "c/"}
        << QStringList{"T dir 3 1",   "a dir 2 4",   "c dir 1 7",   "b file 4 22",
                       "x dir 1 6",   "y file 2 9",  "z file 1 4",  "w file 3 15"}
        << QByteArray("FILEZFILEYYFILEWWWFILEBBBB");
    // Qt reads a leading ":" as a resource path; the directory is walked all the same.
    QTest::newRow("dir-with-leading-colon")
        << QStringList{":d/in=IN"} << QStringList{"T dir 1 1", ":d dir 1 2", "in file 2 4"} << QByteArray("FILEIN");
}

// Builds the tree from the row's items, imports it with the trace caught, and requires no error
// lines along with the exact rows and image.
void TestImport::importsTree()
{
    QFETCH(QStringList, items);
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, image);

    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(QDir().mkpath(top));
    QVERIFY(DiskTree::make(top, items));

    QuarnExplorer window;
    TraceCatcher catcher;
    window.ImportDir(top);

    QCOMPARE(catcher.errors(), QStringList());
    verifyImported(window, catcher, entries, image);

    // The view has one top row, T, with one child row per child of T in the tree;
    // Root.ChildNodes[0] is T.
    QCOMPARE(window.Model.rowCount(), 1);
    const QStandardItem *row = window.Model.item(0);
    QCOMPARE(row->text(), QString("T"));
    QCOMPARE(row->rowCount(), int(window.Tree.Root.ChildNodes[0].ChildNodes.size()));
}

// Old is imported first, so the command is shown replacing an archive that is already open rather
// than filling an empty window.
void TestImport::importThroughDialog()
{
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(DiskTree::make(top, {"S/x=ab", "f=cde"}));
    QVERIFY(DiskTree::make(tmp.path() + "/Old", {"o=1"}));

    QuarnExplorer window;
    window.ImportDir(tmp.path() + "/Old");
    QVERIFY(window.FileOpen);

    TraceCatcher catcher;
    // The command is driven through the menu with one dialog step that picks top; an empty
    // returned list means the command reported no problems.
    QCOMPARE(runCommand(window, "&Edit", "&Import", {importFrom(top)}), QStringList());

    // The walk lists S and f first, then goes down into S and reads x before it comes back to read
    // f. The whole trace up to Imported is compared, and later lines from the view are left out.
    const QStringList expected{
        QStringLiteral("\nImporting archive from dir  \"%1\" ").arg(top),
        QStringLiteral("Opening dir \"%1\" ").arg(top),
        "The Dir Exists! ",
        "Importing children of \"T\" ",
        "Importing children of \"T\" ",
        childLine("S", true),
        childLine("f", false),
        "Creating children for sub-dir \"S\" ",
        "Importing children of \"S\" ",
        childLine("x", false),
        "Reading in file \"x\" ",
        "Returning from recursive call ",
        "Reading in file \"f\" ",
        "Returning from recursive call ",
        Imported,
    };
    QCOMPARE(catcher.lines.mid(0, expected.size()), expected);
    QCOMPARE(catcher.errors(), QStringList());

    // The old archive is gone; the new one is loaded and shown.
    verifyImported(window, catcher, {"T dir 2 1", "S dir 1 3", "f file 3 10", "x file 2 4"}, "FILEabFILEcde");
    QCOMPARE(window.Model.rowCount(), 1);
    const QStandardItem *row = window.Model.item(0);
    QCOMPARE(row->text(), QString("T"));
    QCOMPARE(row->rowCount(), 2);
    QCOMPARE(row->child(0)->text(), QString("S"));
    QCOMPARE(row->child(0)->rowCount(), 1);
    QCOMPARE(row->child(1)->text(), QString("f"));
}

// When cancel is false, chosen is a name under the temporary directory that is not a usable
// directory.
void TestImport::chosenPath_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("chosen");

    QTest::newRow("cancel-keeps-the-open-archive") << true << QString();
    // The dialog itself refuses these, but a directory can go away after it.
    QTest::newRow("path-is-a-file") << false << QString("f.txt");
    QTest::newRow("path-is-missing") << false << QString("gone");
}

// Old is loaded first so each row can show what happens to an open archive. For the non-cancel
// rows step.force is set, so the path goes through even where the dialog would refuse it.
void TestImport::chosenPath()
{
    QFETCH(bool, cancel);
    QFETCH(QString, chosen);

    QTemporaryDir tmp;
    QVERIFY(DiskTree::make(tmp.path(), {"Old/o=1", "f.txt=text"}));
    QuarnExplorer window;
    window.ImportDir(tmp.path() + "/Old");
    QVERIFY(window.FileOpen);
    const QStringList before = entryRows(window.Tree);

    const QString path = tmp.path() + "/" + chosen;
    DialogStep step = importFrom(path, !cancel);
    step.force = !cancel;
    TraceCatcher catcher;
    QCOMPARE(runCommand(window, "&Edit", "&Import", {step}), QStringList());

    // Cancelling writes no trace at all, and the old archive stays as it was: open, with the same
    // rows, FILE1 as image and one view row.
    if (cancel) {
        QCOMPARE(catcher.lines, QStringList());
        QVERIFY(window.FileOpen);
        QCOMPARE(entryRows(window.Tree), before);
        QCOMPARE(window.Data.Bytes, QByteArray("FILE1"));
        QCOMPARE(window.Model.rowCount(), 1);
        return;
    }
    // A chosen path that is not a directory stops after the two opening lines. The archive that
    // was open is dropped as well, so nothing is left loaded.
    QCOMPARE(catcher.lines, (QStringList{QStringLiteral("\nImporting archive from dir  \"%1\" ").arg(path),
                                         QStringLiteral("Opening dir \"%1\" ").arg(path)}));
    verifyNoArchive(window);
}

// locked names the item under T whose permissions are set to mode (0 for none). after is the trace
// line expected right after the error.
void TestImport::unreadableInput_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("locked");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("after");

    // The files after the one that cannot be opened still come in whole.
    QTest::newRow("file-cannot-be-opened")
        << QStringList{"a=AAA", "b=BBBB", "c=CC", "d="} << QString("b") << 0
        << QStringList{"T dir 4 1", "a file 3 4", "b file 0 0", "c file 2 11", "d file 0 17"}
        << QByteArray("FILEAAAFILECCFILE") << QString("ERROR: Cannot Open file ' \"b\" ', Reason:  Permission denied ")
        << QString("Reading in file \"c\" ");
    QTest::newRow("dir-cannot-be-read")
        << QStringList{"L/in=I", "z=Z"} << QString("L") << 0 << QStringList{"T dir 2 1", "L dir 0 3", "z file 1 4"}
        << QByteArray("FILEZ") << QString("ERROR: Cannot Read directory ' \"L\" ', Reason:  Permission denied ")
        << QString("Returning from recursive call ");
    // Its names can be read, but nothing in it can be reached.
    QTest::newRow("dir-cannot-be-entered")
        << QStringList{"L/in=I", "L/sub/", "z=Z"} << QString("L") << 0444
        << QStringList{"T dir 2 1", "L dir 0 3", "z file 1 4"} << QByteArray("FILEZ")
        << QString("ERROR: Cannot Read directory ' \"L\" ', Reason:  Permission denied ")
        << QString("Returning from recursive call ");
    QTest::newRow("dir-cannot-be-listed")
        << QStringList{"L/in=I", "z=Z"} << QString("L") << 0111 << QStringList{"T dir 2 1", "L dir 0 3", "z file 1 4"}
        << QByteArray("FILEZ") << QString("ERROR: Cannot Read directory ' \"L\" ', Reason:  Permission denied ")
        << QString("Returning from recursive call ");
    // The chosen directory exists, so the import completes, empty.
    QTest::newRow("chosen-dir-cannot-be-read")
        << QStringList{"in=I"} << QString(".") << 0 << QStringList{"T dir 0 1"} << QByteArray()
        << QString("ERROR: Cannot Read directory ' \"T\" ', Reason:  Permission denied ")
        << QString("Returning from recursive call ");
}

// The locked item is made unreadable for the nobody id. Then exactly one error is expected, the
// given line right after it, and the import still finishes with the remaining rows.
void TestImport::unreadableInput()
{
    QFETCH(QStringList, items);
    QFETCH(QString, locked);
    QFETCH(int, mode);
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, image);
    QFETCH(QString, error);
    QFETCH(QString, after);

    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(DiskTree::make(top, items));
    // Gives other users search access to the temporary directory, so that under the nobody id only
    // the locked item is out of reach.
    QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), 0755) == 0);
    const QByteArray lockedPath = QFile::encodeName(top + "/" + locked);
    QVERIFY(::chmod(lockedPath.constData(), mode_t(mode)) == 0);

    QuarnExplorer window;
    TraceCatcher catcher;
    {
        AsNobody nobody;
        if (!nobody.ok)
            QSKIP("cannot take another user id, so nothing here is unreadable");
        // If the item can still be read and searched under the new id, permission bits do not bind
        // this process, and the test would prove nothing.
        if (::access(lockedPath.constData(), R_OK | X_OK) == 0)
            QSKIP("this user reads files whatever their permission bits say");
        window.ImportDir(top);
    }
    // Lets QTemporaryDir remove it again.
    QVERIFY(::chmod(lockedPath.constData(), 0755) == 0);

    // Exactly one error line: nothing below the locked item adds errors of its own.
    QCOMPARE(catcher.errors(), QStringList{error});
    const qsizetype at = catcher.lines.indexOf(error);
    QCOMPARE(catcher.lines.value(at + 1), after);
    verifyImported(window, catcher, entries, image);
}

// depth is the number of nested directories named d made under T; MaxDepth and MaxDepth - 1 test
// both sides of the nesting limit. An empty error means the import must succeed.
void TestImport::stopsImport_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("error");

    // big is made only a few bytes short of BobData::MaxSize, so together with the tags and a's
    // bytes the image would pass the limit named in the error.
    QTest::newRow("image-past-4GiB") << QString("big") << 0
                                     << QString("ERROR: Cannot Import file ' \"big\" ', Reason:  "
                                                "the data image would pass 4294967295 bytes ");
    QTest::newRow("nested-too-deep") << QString("deep") << BodTree::MaxDepth
                                     << QString("ERROR: Cannot Import dir ' \"d\" ', Reason:  "
                                                "directories are nested deeper than 1024 levels ");
    QTest::newRow("nested-to-the-limit") << QString("deep") << BodTree::MaxDepth - 1 << QString();
}

// Old is loaded before the import, so a stopped import is shown to leave no archive at all rather
// than the previous one.
void TestImport::stopsImport()
{
    QFETCH(QString, kind);
    QFETCH(int, depth);
    QFETCH(QString, error);

    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(DiskTree::make(tmp.path(), {"Old/o=1", "T/a=ab"}));
    if (kind == "big") {
        // Sparse: nothing of it is ever read, the size alone stops the walk.
        QFile big(top + "/big");
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(qint64(BobData::MaxSize) - 3));
    } else {
        QString path = top;
        // Appends one "/d" per level, so depth levels of d sit under T, each inside the one
        // before.
        for (int level = 0; level < depth; ++level)
            path += "/d";
        QVERIFY(QDir().mkpath(path));
    }

    QuarnExplorer window;
    window.ImportDir(tmp.path() + "/Old");
    TraceCatcher catcher;
    window.ImportDir(top);

    if (error.isEmpty()) {
        QCOMPARE(catcher.errors(), QStringList());
        QVERIFY(window.FileOpen);
        // Root, T and the directories nested in T.
        QCOMPARE(depthOf(window.Tree.Root), depth + 2);
        return;
    }
    // A stop writes exactly one error, and Imported never follows it.
    QCOMPARE(catcher.errors(), QStringList{error});
    QVERIFY(!catcher.lines.contains(Imported));
    verifyNoArchive(window);
}

// A 2 GiB sparse file sits beside a, and the child's address space is held to 1 GiB. The import
// must then fail with one error line and leave no archive.
void TestImport::stopsWhenImageDoesNotFit()
{
    if (UnderSanitizer)
        QSKIP("an address-space limit cannot be set under a sanitizer");
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(DiskTree::make(top, {"a=ab"}));
    QFile big(top + "/big");
    QVERIFY(big.open(QIODevice::WriteOnly));
    // Some file systems refuse a 2 GiB length even when it is sparse, so the test skips instead of
    // failing.
    if (!big.resize(qint64(2) << 30))
        QSKIP("this file system cannot hold the sparse test file");
    big.close();

    // Memory is limited to 1 GiB in the importing process.
    bool clean = false;
    const QStringList lines = runInChild(
        [] { limitAddressSpace(rlim_t(1) << 30); },
        [&] {
            QuarnExplorer window;
            window.ImportDir(top);
            qDebug("open %d, image %lld", int(window.FileOpen), qlonglong(window.Data.Bytes.size()));
        },
        &clean);
    // clean reports how the child ended; it is checked before any of the child's lines are
    // trusted.
    QVERIFY(clean);
    const QStringList errors = TraceCatcher::errors(lines);
    // 2147483658 is the 2147483648 bytes of big plus 10: two four-byte FILE tags and a's 2 bytes.
    QCOMPARE(errors, QStringList{"ERROR: Cannot Import dir ' \"T\" ', Reason:  2147483658 bytes do not fit in memory "});
    QVERIFY(!lines.contains(Imported));
    // The error is the child's second-to-last line; only the summary printed after the import
    // follows it.
    QCOMPARE(lines.value(lines.size() - 2), errors[0]);
    // The summary shows FileOpen as 0 and an empty image.
    QCOMPARE(lines.last(), QString("open 0, image 0"));
}

// Names that are not UTF-8 must be imported, traced and stored under their Latin-1 reading, beside
// a UTF-8 name that is read as UTF-8.
void TestImport::namesNotUtf8()
{
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(QDir().mkpath(top));
    const QByteArray base = QFile::encodeName(top);
    // Qt cannot list these names, so QTemporaryDir cannot remove them.
    const auto cleanup = qScopeGuard([&] {
        ::unlink(base + "/caf\xe9");
        ::unlink(base + "/d\xe9/in\xff");
        ::rmdir(base + "/d\xe9");
    });
    // Latin-1 names, and one in UTF-8 beside them.
    QVERIFY(writeRaw(base + "/caf\xe9", "X"));
    QVERIFY(::mkdir(base + "/d\xe9", 0755) == 0);
    QVERIFY(writeRaw(base + "/d\xe9/in\xff", "YY"));
    QVERIFY(writeRaw(base + "/na\xc3\xafve", "ZZZ"));

    QuarnExplorer window;
    TraceCatcher catcher;
    window.ImportDir(top);

    QCOMPARE(catcher.errors(), QStringList());
    QVERIFY(catcher.lines.contains(Imported));
    QVERIFY(catcher.lines.contains(childLine(QStringLiteral("caf\u00e9"), false)));
    QVERIFY(catcher.lines.contains(QStringLiteral("Creating children for sub-dir \"d\u00e9\" ")));
    // The directory comes first and its file is read first, so YY leads the image, followed by X
    // and then ZZZ.
    QCOMPARE(entryRows(window.Tree),
             (QStringList{"T dir 3 1", QStringLiteral("d\u00e9 dir 1 4"), QStringLiteral("caf\u00e9 file 1 10"),
                          QStringLiteral("na\u00efve file 3 15"), QStringLiteral("in\u00ff file 2 4")}));
    QCOMPARE(window.Data.Bytes, QByteArray("FILEYYFILEXFILEZZZ"));
}

// A chain made only through handles checks that the walk reaches a file whose full path is longer
// than the system accepts.
void TestImport::pathBeyondSystemLimit()
{
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(QDir().mkpath(top));
    // 300 levels of 30 characters: more than twice PATH_MAX.
    const QByteArray name(30, 'n');
    DeepChain chain(top, 300, name, "leaf", "bottom");
    QVERIFY(chain.ok);

    QuarnExplorer window;
    TraceCatcher catcher;
    window.ImportDir(top);

    QCOMPARE(catcher.errors(), QStringList());
    QVERIFY(window.FileOpen);
    QStringList expected{"T dir 1 1"};
    // Each of the 300 levels has exactly one child, the next level, so the rows are one directory
    // row per level in order.
    for (int level = 1; level <= 300; ++level)
        expected << QStringLiteral("%1 dir 1 %2").arg(QString::fromLatin1(name)).arg(level + 1);
    // The leaf holds the 6 bytes of "bottom", starting at offset 4, right after its tag.
    expected << "leaf file 6 4";
    QCOMPARE(entryRows(window.Tree), expected);
    QCOMPARE(window.Data.Bytes, QByteArray("FILEbottom"));
}

// change names what the hook does to the disk once the walk has listed everything; error is empty
// where the import must go through without one.
void TestImport::changedBeforeRead_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("error");

    // S/x=XX, a=AAA, b=BBBB, c=CC are walked; then b (or S) changes before
    // anything is read. Later contents move up to close any gap.
    QTest::newRow("file-swapped-for-fifo")
        << QString("fifo")
        << QStringList{"T dir 4 1", "S dir 1 5", "a file 3 10", "b file 0 0", "c file 2 17", "x file 2 4"}
        << QByteArray("FILEXXFILEAAAFILECC")
        << QString("ERROR: Cannot Open file ' \"b\" ', Reason:  it is a FIFO, not a regular file ");
    // A link is not followed, even to a readable file outside the tree.
    QTest::newRow("file-swapped-for-link")
        << QString("link")
        << QStringList{"T dir 4 1", "S dir 1 5", "a file 3 10", "b file 0 0", "c file 2 17", "x file 2 4"}
        << QByteArray("FILEXXFILEAAAFILECC")
        << QString("ERROR: Cannot Open file ' \"b\" ', Reason:  it is a symbolic link, not a regular file ");
    QTest::newRow("file-removed")
        << QString("remove")
        << QStringList{"T dir 4 1", "S dir 1 5", "a file 3 10", "b file 0 0", "c file 2 17", "x file 2 4"}
        << QByteArray("FILEXXFILEAAAFILECC")
        << QString("ERROR: Cannot Open file ' \"b\" ', Reason:  No such file or directory ");
    // b is read as 2 bytes at offset 17 (after FILEXX, FILEAAA and a tag), so c's contents move to
    // 23.
    QTest::newRow("file-shrank")
        << QString("shrink")
        << QStringList{"T dir 4 1", "S dir 1 5", "a file 3 10", "b file 2 17", "c file 2 23", "x file 2 4"}
        << QByteArray("FILEXXFILEAAAFILEBBFILECC")
        << QString("ERROR: Cannot Read file ' \"b\" ', Reason:  read 2 of 4 bytes: the file shrank while it was "
                   "imported ");
    // Only the 4 planned bytes of b are kept, and an error is still reported; c follows at 25.
    QTest::newRow("file-grew")
        << QString("grow")
        << QStringList{"T dir 4 1", "S dir 1 5", "a file 3 10", "b file 4 17", "c file 2 25", "x file 2 4"}
        << QByteArray("FILEXXFILEAAAFILEBBBBFILECC")
        << QString("ERROR: Cannot Read file ' \"b\" ', Reason:  read 4 of 4 bytes: the file grew to 7 bytes while it "
                   "was imported ");
    // Files are read from the directory the walk listed, wherever it went.
    QTest::newRow("dir-moved-away")
        << QString("move")
        << QStringList{"T dir 4 1", "S dir 1 5", "a file 3 10", "b file 4 17", "c file 2 25", "x file 2 4"}
        << QByteArray("FILEXXFILEAAAFILEBBBBFILECC") << QString();
}

// changeDisk is passed to ImportDir as the hook that runs before any file is read. changed records
// that the disk really changed, so a row cannot pass without its change taking place.
void TestImport::changedBeforeRead()
{
    QFETCH(QString, change);
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, image);
    QFETCH(QString, error);

    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(DiskTree::make(top, {"S/x=XX", "a=AAA", "b=BBBB", "c=CC"}));
    const QString b = top + "/b";
    bool changed = false;
    const auto changeDisk = [&] {
        if (change == "fifo")
            changed = QFile::remove(b) && ::mkfifo(QFile::encodeName(b).constData(), 0644) == 0;
        else if (change == "remove")
            changed = QFile::remove(b);
        else if (change == "link")
            changed = writeFile(tmp.path() + "/outside", "SECRET") && QFile::remove(b)
                      && QFile::link(tmp.path() + "/outside", b);
        else if (change == "shrink")
            changed = writeFile(b, "BB");
        else if (change == "grow")
            changed = writeFile(b, "BBBBBBB");
        else if (change == "move")
            changed = QDir().rename(top + "/S", tmp.path() + "/elsewhere");
    };

    QuarnExplorer window;
    TraceCatcher catcher;
    window.ImportDir(top, changeDisk);

    QVERIFY(changed);
    QCOMPARE(catcher.errors(), error.isEmpty() ? QStringList() : QStringList{error});
    if (!error.isEmpty())
        QCOMPARE(catcher.lines.value(catcher.lines.indexOf(error) - 1), QString("Reading in file \"b\" "));
    // The files after b are still read, so one failed file never ends the import.
    QVERIFY(catcher.lines.contains("Reading in file \"c\" "));
    verifyImported(window, catcher, entries, image);
}

// Rows differ only in whether a file large enough to stop the import is added; errors is the whole
// expected list in trace order.
void TestImport::sameWithAnyThreads_data()
{
    QTest::addColumn<bool>("stop");
    QTest::addColumn<QStringList>("errors");

    const QStringList found{"ERROR: Cannot Open file ' \"locked\" ', Reason:  Permission denied ",
                            "ERROR: Cannot Read directory ' \"L\" ', Reason:  Permission denied "};
    QTest::newRow("completed") << false << found;
    // The stop comes last, after the lines of everything read before it.
    QTest::newRow("stopped-at-the-image-limit")
        << true
        << (found + QStringList{"ERROR: Cannot Import file ' \"zz-big\" ', Reason:  the data image would pass "
                                "4294967295 bytes "});
}

// Imports the same tree as nobody with 1 and with 8 threads and requires identical trace lines,
// rows and image.
void TestImport::sameWithAnyThreads()
{
    QFETCH(bool, stop);
    QFETCH(QStringList, errors);

    // Enough files of different sizes that threads finish out of order, and
    // enough subdirectories in one place that they are listed on threads.
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QStringList items{"A/locked=never", "B/L/in=I"};
    // Files are spread round-robin across A, B and T itself ("." puts them directly in T). Each
    // size is (i * 613) % 5000, so i = 1 gives 613 bytes and i = 9 gives 517.
    for (int i = 0; i < 60; ++i)
        items << QStringLiteral("%1/f%2=%3").arg(i % 3 == 0 ? "A" : i % 3 == 1 ? "B" : ".").arg(i)
                     .arg(QString(QByteArray((i * 613) % 5000, char('a' + i % 26))));
    // Two files in each of C/s0 to C/s9: ten subdirectories in one place.
    for (int i = 0; i < 20; ++i)
        items << QStringLiteral("C/s%1/x%2=%3").arg(i % 10).arg(i).arg(i);
    QVERIFY(DiskTree::make(top, items));
    // Gives the nobody id search access to the temporary directory, so only the two locked items
    // are out of reach.
    QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(top + "/A/locked").constData(), 0) == 0);
    QVERIFY(::chmod(QFile::encodeName(top + "/B/L").constData(), 0) == 0);
    if (stop) {
        QFile big(top + "/zz-big");
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(qint64(BobData::MaxSize) - 3));
    }

    bool ran = false;
    const ImportResult one = importAsNobody(top, 1, &ran);
    if (!ran)
        QSKIP("cannot take another user id, so nothing here is unreadable");
    const ImportResult many = importAsNobody(top, 8, &ran);
    // B/L is made searchable again so that the temporary directory can be removed. The locked file
    // needs no change, since removing it depends only on its directory.
    QVERIFY(::chmod(QFile::encodeName(top + "/B/L").constData(), 0755) == 0);

    const QStringList found = TraceCatcher::errors(many.lines);
    // No errors means permission bits did not bind the nobody id either.
    if (found.isEmpty())
        QSKIP("this user reads files whatever their permission bits say");
    QCOMPARE(found, errors);
    QCOMPARE(many.lines.contains(Imported), !stop);
    QCOMPARE(many.lines, one.lines);
    QCOMPARE(many.entries, one.entries);
    QCOMPARE(many.image, one.image);
    // 96 rows: T, then A, B, C, L and locked, 60 files, C's 10 subdirectories and their 20 files;
    // in under L is never listed. A stopped import has no rows.
    QCOMPARE(many.entries.size(), stop ? 0 : 96);
}

// The same tree is imported without a limit in-process and under 64 open files in a child, and
// both runs must give the same import lines, rows and image.
void TestImport::directoriesOpenedAgainByName()
{
    // Past the open-file limit's share the walk closes the directories it is
    // done with and opens them again by name to read their files.
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QStringList items{"top=T"};
    // 90 files in g0..g2/d0..d9, each holding its own number, for example g2/d9/f0 holds 290.
    for (int g = 0; g < 3; ++g)
        for (int d = 0; d < 10; ++d)
            for (int f = 0; f < 3; ++f)
                items << QStringLiteral("g%1/d%2/f%3=%4").arg(g).arg(d).arg(f).arg(g * 100 + d * 10 + f);
    QVERIFY(DiskTree::make(top, items));

    // Prints the rows and then the hex image as the last two lines, so both runs can be compared
    // from their ends.
    const auto importAndShow = [&] {
        QuarnExplorer window;
        window.ImportDir(top);
        qDebug("%s", qPrintable(entryRows(window.Tree).join('|')));
        qDebug("%s", window.Data.Bytes.toHex().constData());
    };
    QStringList lines;
    {
        TraceCatcher catcher;
        importAndShow();
        lines = catcher.lines;
    }
    bool clean = false;
    const QStringList fewHandles = runInChild(
        [] {
            limitOpenFiles(64);
            // The parent may run threads of its own, after which a forked
            // child must start none (the thread sanitizer insists).
            Resources::SetDefaultThreads(1);
        },
        importAndShow, &clean);
    QVERIFY(clean);
    QCOMPARE(TraceCatcher::errors(fewHandles), QStringList());
    QVERIFY(lines.contains(Imported));
    // Only the lines up to Imported are compared, because the lines that follow carry counters of
    // their own.
    QCOMPARE(importLines(fewHandles), importLines(lines));
    // The entries and the image, shown last.
    QCOMPARE(fewHandles.mid(fewHandles.size() - 2), lines.mid(lines.size() - 2));
    // The hex image of 91 files runs far past 100 characters, so this fails if the last line is
    // not the image.
    QVERIFY(lines.last().size() > 100);
}

// Each row lists names made byte for byte in T, and the errors expected when two of them are
// stored under the same spelling.
void TestImport::namesStoredAlike_data()
{
    QTest::addColumn<QList<QByteArray>>("names");
    QTest::addColumn<QStringList>("errors");

    // %1 is the name as the trace shows it, %2 and %3 are the pair's bytes in escaped form, and %4
    // is the spelling both are stored as.
    const QString line = QStringLiteral("ERROR: Cannot Keep name ' \"%1\" ', Reason:  the names %2 and %3 in one "
                                        "directory are both stored as %4 ");
    // Both read as "é.txt": one is UTF-8, the other not, so taken as Latin-1.
    QTest::newRow("e-acute-utf8-and-latin1")
        << QList<QByteArray>{"\xc3\xa9.txt", "\xe9.txt"}
        << QStringList{line.arg(QStringLiteral("\u00e9.txt"), "\\xc3\\xa9.txt", "\\xe9.txt", "\\xe9.txt")};
    // Above U+00FF the .bod holds "?"; the trace, Latin-1 too, shows it so.
    QTest::newRow("euro-and-question-mark")
        << QList<QByteArray>{"\xe2\x82\xac.txt", "?.txt"}
        << QStringList{line.arg("?.txt", "?.txt", "\\xe2\\x82\\xac.txt", "?.txt")};
    // One "?" for each UTF-16 unit: a character above U+FFFF gives two.
    QTest::newRow("beyond-U+FFFF-and-two-question-marks")
        << QList<QByteArray>{"\xf0\x9f\x98\x80", "??"} << QStringList{line.arg("??", "??", "\\xf0\\x9f\\x98\\x80", "??")};
    QTest::newRow("directory-and-file")
        << QList<QByteArray>{"\xc3\xa9/", "\xe9"}
        << QStringList{line.arg(QStringLiteral("\u00e9"), "\\xc3\\xa9", "\\xe9", "\\xe9")};
    // Each later one is named with the first of its spelling.
    QTest::newRow("three-of-one-spelling")
        << QList<QByteArray>{"\xe2\x82\xac", "\xe2\x84\xa2", "?"}
        << QStringList{line.arg("?", "?", "\\xe2\\x82\\xac", "?"), line.arg("?", "?", "\\xe2\\x84\\xa2", "?")};
    // Case, accents and length tell these apart, in the archive too.
    QTest::newRow("stored-apart")
        << QList<QByteArray>{"\xc3\xa9", "e", "\xc3\x89", "\xe8", "\xc3\xa8x", "?x"} << QStringList();
}

// Every colliding name must get an error line, yet still be imported.
void TestImport::namesStoredAlike()
{
    QFETCH(QList<QByteArray>, names);
    QFETCH(QStringList, errors);

    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(QDir().mkpath(top));
    RawNames made(QFile::encodeName(top), names);
    QVERIFY(made.ok);

    QuarnExplorer window;
    TraceCatcher catcher;
    window.ImportDir(top);

    QCOMPARE(catcher.errors(), errors);
    // Each line follows the listing's line for the later name of its pair.
    for (const QString &error : errors)
        QVERIFY(catcher.lines.value(catcher.lines.indexOf(error) - 1).startsWith("Getting info for child"));
    // Nothing is left out: the names are only named.
    QVERIFY(catcher.lines.contains(Imported));
    // One row for T plus one per name, so names that collide still get rows of their own.
    QCOMPARE(entryRows(window.Tree).size(), names.size() + 1);
}

void TestImport::fileGrowsDuringImport_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one-thread") << 1;
    QTest::newRow("four-threads") << 4;
}

// A writer thread appends to grow during the import, and the test requires one error and a stored
// prefix of the final file.
void TestImport::fileGrowsDuringImport()
{
    QFETCH(int, threads);

    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(DiskTree::make(top, {"a=AAA", "grow=0123456789", "z=ZZ"}));
    const QString grow = top + "/grow";

    // Appended to from before the walk until the import has ended; byte k of
    // the file is always the same, so what was read must be a prefix of it.
    std::atomic<bool> stop{false};
    // Counts the chunks written; chunk k is filled with 'a' + k % 26, so the byte at any offset
    // never changes once it is written.
    std::atomic<qint64> appended{0};
    // Appends until stop is set. An open failure ends the thread at once, and then
    // grewSincePlanned waits out its 20-second deadline.
    std::thread writer([&] {
        const int fd = ::open(QFile::encodeName(grow).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return;
        while (!stop) {
            const QByteArray chunk(4096, char('a' + appended % 26));
            if (::write(fd, chunk.constData(), size_t(chunk.size())) != chunk.size())
                break;
            ++appended;
        }
        ::close(fd);
    });
    // The reads start only once it grew past the size the walk planned for.
    const auto grewSincePlanned = [&] {
        const qint64 planned = QFileInfo(grow).size();
        QDeadlineTimer deadline(20000);
        while (QFileInfo(grow).size() <= planned && !deadline.hasExpired())
            QThread::msleep(1);
    };

    Resources::SetDefaultThreads(threads);
    QuarnExplorer window;
    TraceCatcher catcher;
    window.ImportDir(top, grewSincePlanned);
    Resources::SetDefaultThreads(0);
    // The writer is stopped only after the import has returned, so the file keeps growing for as
    // long as the import runs.
    stop = true;
    writer.join();

    const QByteArray final = readFile(grow);
    const QStringList errors = catcher.errors();
    QCOMPARE(errors.size(), 1);
    const QRegularExpressionMatch grew =
        QRegularExpression("^ERROR: Cannot Read file ' \"grow\" ', Reason:  read (\\d+) of (\\d+) bytes: the file "
                           "grew to (\\d+) bytes while it was imported $")
            .match(errors[0]);
    QVERIFY2(grew.hasMatch(), qPrintable(errors[0]));
    const qint64 imported = grew.captured(1).toLongLong();
    // The read stopped at the planned size: it reads N of N bytes, with the growth reported beside
    // it.
    QCOMPARE(grew.captured(2).toLongLong(), imported);
    QVERIFY(grew.captured(3).toLongLong() > imported);
    QVERIFY(final.size() > imported);

    QVERIFY(catcher.lines.contains(Imported));
    // Root.ChildNodes[0] is T, and within T the files sort as a, grow, z, so index 1 is grow.
    const BodNode &file = window.Tree.Root.ChildNodes[0].ChildNodes[1];
    QCOMPARE(file.Name, QString("grow"));
    QCOMPARE(qint64(file.Size), imported);
    // The stored bytes are exactly the first imported bytes of the final file, which holds because
    // bytes never change once they are appended.
    QCOMPARE(window.Data.Bytes.mid(file.Offset, file.Size), final.left(imported));
    // z is still read after grow's error.
    QVERIFY(window.Data.Bytes.endsWith("FILEZZ"));
}

// megabytes is the room granted above what the child already holds; only the row with 0 must fail.
void TestImport::outOfMemory_data()
{
    QTest::addColumn<int>("megabytes");
    QTest::addColumn<bool>("mustFail");

    // Megabytes above what the process holds before the import starts.
    QTest::newRow("no-room-for-the-walk") << 0 << true;
    // Where it runs out then is the allocator's business: either way one
    // line ends the command.
    QTest::newRow("little-room") << 2 << false;
    QTest::newRow("room-for-all") << 512 << false;
}

// 6000 files with names of more than 240 characters, spread over d0..d7 and run on 4 threads, make
// the walk's own lists the main use of memory.
void TestImport::outOfMemory()
{
    QFETCH(int, megabytes);
    QFETCH(bool, mustFail);
    if (UnderSanitizer)
        QSKIP("an address-space limit cannot be set under a sanitizer");

    // Long names and little data: the walk's own lists are what fills memory.
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QStringList items;
    for (int i = 0; i < 6000; ++i)
        items << QStringLiteral("d%1/%2%3=x").arg(i % 8).arg(QString(240, QChar('n'))).arg(i);
    QVERIFY(DiskTree::make(top, items));

    bool clean = false;
    const QStringList lines = runInChild(
        [] { Resources::SetDefaultThreads(4); },
        [&] {
            QuarnExplorer window;
            {
                // The trace is caught under the limit too: small pieces stay.
                const AddressSpaceRoom room(qint64(megabytes) << 20, 16384);
                window.ImportDir(top);
            }
            qDebug("open %d, entries %lld", int(window.FileOpen), qlonglong(entryRows(window.Tree).size()));
        },
        &clean);
    QVERIFY(clean);
    const QStringList errors = TraceCatcher::errors(lines);
    if (lines.contains(Imported) && errors.isEmpty()) {
        QVERIFY(!mustFail);
        // 6009 rows: T, d0 to d7, and the 6000 files.
        QCOMPARE(lines.last(), QString("open 1, entries 6009"));
        return;
    }
    // One line, last, and no archive.
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith("ERROR: Cannot Import dir ' \"T\" ', Reason: "), qPrintable(errors[0]));
    QCOMPARE(lines.value(lines.size() - 2), errors[0]);
    QCOMPARE(lines.last(), QString("open 0, entries 0"));
}

void TestImport::lowOpenFileLimits_data()
{
    QTest::addColumn<int>("limit");
    QTest::newRow("14") << 14;
    QTest::newRow("16") << 16;
    QTest::newRow("20") << 20;
    QTest::newRow("64") << 64;
}

// A child with one thread and no limit is compared with a child using 4 threads under the given
// open-file limit, byte for byte in trace, .bod and .bob.
void TestImport::lowOpenFileLimits()
{
    QFETCH(int, limit);

    // 10,000 files, up to four levels deep, some in directories of their own.
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QStringList items;
    // i % 5 picks the place: 0 gives a three-level a/b/c directory, 1 gives a%13, 2 puts the file
    // in T, and 3 and 4 give e/f. Contents are i % 97 copies of one letter.
    for (int i = 0; i < 10000; ++i) {
        const QString dir = i % 5 == 0 ? QStringLiteral("a%1/b%2/c%3/").arg(i % 7).arg(i % 3).arg(i % 11)
                            : i % 5 == 1 ? QStringLiteral("a%1/").arg(i % 13)
                            : i % 5 == 2 ? QString()
                                         : QStringLiteral("e%1/f%2/").arg(i % 40).arg(i % 9);
        items << QStringLiteral("%1f%2=%3").arg(dir).arg(i).arg(QString(QByteArray(i % 97, char('a' + i % 26))));
    }
    QVERIFY(DiskTree::make(top, items));

    // One thread without a limit against four under it: neither may change
    // a byte.
    bool clean = false;
    const QStringList free = importInChild(top, 0, 1, tmp.path() + "/free", &clean);
    QVERIFY(clean);
    const QStringList limited = importInChild(top, rlim_t(limit), 4, tmp.path() + "/limited", &clean);
    QVERIFY(clean);

    QCOMPARE(TraceCatcher::errors(limited), QStringList());
    QVERIFY(free.contains(Imported));
    // The whole output is compared, the row summary printed last included.
    QCOMPARE(limited, free);
    QCOMPARE(readFile(tmp.path() + "/limited.bod"), readFile(tmp.path() + "/free.bod"));
    QCOMPARE(readFile(tmp.path() + "/limited.bob"), readFile(tmp.path() + "/free.bob"));
    // All 10,000 files appear as rows.
    QCOMPARE(free.last().split('|').filter(" file ").size(), 10000);
}

// A chain of 40 directories named n, under a limit of 14 open files, must stop partway with a
// single error while z is still imported.
void TestImport::nestedDeeperThanHandles()
{
    // Each level in the walk holds its directory's handle; below what 14
    // allow the walk stops with the reason, and never reaches further down
    // by any other way.
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(QDir().mkpath(top));
    QVERIFY(DiskTree::make(top, {QString("n/").repeated(40) + "leaf=bottom", "z=Z"}));

    bool clean = false;
    const QStringList lines = importInChild(top, 14, 4, tmp.path() + "/pair", &clean);
    QVERIFY(clean);
    QCOMPARE(TraceCatcher::errors(lines),
             QStringList{"ERROR: Cannot Read directory ' \"n\" ', Reason:  Too many open files "});
    QVERIFY(lines.contains(Imported));
    const QStringList entries = lines.last().split('|');
    // Some of the chain is listed but not all of it: more than three rows and fewer than 40.
    QVERIFY(entries.size() > 3 && entries.size() < 40);
    QVERIFY(!lines.last().contains("leaf"));
    // Only z is read, so the leaf at the bottom never enters the image.
    QCOMPARE(readFile(tmp.path() + "/pair.bob"), QByteArray("FILEZ"));
}

// replace puts a new directory in place of g2/d9; without it the directory is only moved away.
void TestImport::reopenedDirectoryChecked_data()
{
    QTest::addColumn<bool>("replace");
    QTest::addColumn<int>("threads");
    QTest::addColumn<QString>("error");

    const QString replaced = "ERROR: Cannot Read directory ' \"d9\" ', Reason:  it is no longer the directory that "
                             "was listed ";
    QTest::newRow("replaced-one-thread") << true << 1 << replaced;
    QTest::newRow("replaced-four-threads") << true << 4 << replaced;
    QTest::newRow("moved-away") << false << 4
                                << QString("ERROR: Cannot Read directory ' \"d9\" ', Reason:  No such file or "
                                           "directory ");
}

// The hook moves g2/d9 away before the reads and may put another directory of the same name in its
// place. A reopened directory must be refused either way.
void TestImport::reopenedDirectoryChecked()
{
    QFETCH(bool, replace);
    QFETCH(int, threads);
    QFETCH(QString, error);

    // Under a limit of 64 the walk keeps few handles: g2/d9, walked late,
    // is closed and opened again by name for its reads.
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QStringList items;
    for (int g = 0; g < 3; ++g)
        for (int d = 0; d < 10; ++d)
            for (int f = 0; f < 3; ++f)
                items << QStringLiteral("g%1/d%2/f%3=%4").arg(g).arg(d).arg(f).arg(g * 100 + d * 10 + f);
    QVERIFY(DiskTree::make(top, items));

    const auto swap = [&] {
        QDir().rename(top + "/g2/d9", tmp.path() + "/away");
        if (replace)
            DiskTree::make(top + "/g2/d9", {"f0=OTHER", "f1=OTHER", "f2=OTHER"});
    };
    bool clean = false;
    const QStringList lines = importInChild(top, 64, threads, tmp.path() + "/pair", &clean, swap);
    QVERIFY(clean);
    // Confirms that the hook ran: the listed directory now lives at away.
    QVERIFY(QFileInfo::exists(tmp.path() + "/away/f0"));

    // One line for the directory, at its first file; none of its files read.
    QCOMPARE(TraceCatcher::errors(lines), QStringList{error});
    const qsizetype at = lines.indexOf(error);
    // The error sits between the lines for f0 and f1, and one line per file follows, yet none of
    // them is read.
    QCOMPARE(lines.value(at - 1), QString("Reading in file \"f0\" "));
    QCOMPARE(lines.value(at + 1), QString("Reading in file \"f1\" "));
    QCOMPARE(lines.value(at + 2), QString("Reading in file \"f2\" "));
    QCOMPARE(lines.value(at + 3), QString("Returning from recursive call "));
    const QByteArray bob = readFile(tmp.path() + "/pair.bob");
    QVERIFY(!bob.contains("OTHER"));
    // FILE290 would be g2/d9/f0's contents (200 + 90 + 0) with its tag.
    QVERIFY(!bob.contains("FILE290"));
    // The image ends with d8's last two files, 281 and 282, because nothing of d9 is stored.
    QVERIFY(bob.endsWith("FILE281FILE282"));
    // d9's three files keep rows with size and offset 0.
    QVERIFY(lines.last().endsWith("f0 file 0 0|f1 file 0 0|f2 file 0 0"));
}

// The hook deletes S2 after the top is listed and before the walk goes into it, which must give
// one error while S1 and f are still imported.
void TestImport::subdirRemovedAfterListing()
{
    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(DiskTree::make(top, {"S1/", "S2/x=X", "f=F"}));
    // Gone once the top is listed, before the walk enters any of it.
    bool removed = false;
    // Called with the index of a directory once it has been listed; index 0 is taken here as the
    // top.
    ImportWalk::AfterListing = [&](qsizetype dir) {
        if (dir == 0)
            removed = QDir(top + "/S2").removeRecursively();
    };
    // Clears the static hook on every way out, so later tests do not run it.
    const auto reset = qScopeGuard([] { ImportWalk::AfterListing = nullptr; });

    QuarnExplorer window;
    TraceCatcher catcher;
    window.ImportDir(top);

    QVERIFY(removed);
    const QStringList expected{
        "Importing children of \"T\" ",
        "Importing children of \"T\" ",
        childLine("S1", true),
        childLine("S2", true),
        childLine("f", false),
        "Creating children for sub-dir \"S1\" ",
        "Importing children of \"S1\" ",
        "Returning from recursive call ",
        "Creating children for sub-dir \"S2\" ",
        "ERROR: Cannot Read directory ' \"S2\" ', Reason:  No such file or directory ",
        "Reading in file \"f\" ",
        "Returning from recursive call ",
        Imported,
    };
    // The comparison starts at the third line; S2's error takes the place of its listing, and the
    // walk goes on with f.
    QCOMPARE(catcher.lines.mid(2, expected.size()), expected);
    verifyImported(window, catcher, {"T dir 3 1", "S1 dir 0 4", "S2 dir 0 4", "f file 1 4"}, "FILEF");
}

// Each row names the start of one trace line, and the trace is made to fail at that line; error is
// the single line the command must end with.
void TestImport::traceLineWithoutMemory_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("error");
    const QString import = "ERROR: Cannot Import dir ' \"T\" ', Reason:  the archive does not fit in memory ";
    QTest::newRow("command-start") << "\nImporting archive from dir" << import;
    QTest::newRow("opening") << "Opening dir" << import;
    QTest::newRow("exists") << "The Dir Exists!" << import;
    QTest::newRow("top-importing") << "Importing children of" << import;
    QTest::newRow("walk") << "Getting info for child" << import;
    QTest::newRow("read") << "Reading in file" << import;
    QTest::newRow("imported") << "Children Imported" << import;
    QTest::newRow("tree-build") << "Created File" << import;
    // The view says so itself, and the import shows no archive.
    QTest::newRow("view-build") << "BuildViewTree()"
                                << "ERROR: Cannot Show archive ' \"T\" ', Reason:  its 4 rows do not fit in memory ";
}

// With any single trace line failing, the command ends with one error line and no archive, and the
// child goes on to print its summary.
void TestImport::traceLineWithoutMemory()
{
    QFETCH(QString, line);
    QFETCH(QString, error);

    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(DiskTree::make(top, {"a=A", "d/b=B"}));

    // The command ends with its line and no archive; the program goes on.
    bool clean = false;
    const QStringList lines = runInChild(
        [] {},
        [&] {
            QuarnExplorer window;
            bool failed = false;
            QStringList problems;
            {
                const FailingTrace failing(line);
                problems = runCommand(window, "&Edit", "&Import", {importFrom(top)});
                failed = FailingTrace::Failed();
            }
            if (!problems.isEmpty())
                qDebug("%s", qPrintable(problems.join(' ')));
            qDebug("failed %d, open %d, entries %lld", int(failed), int(window.FileOpen),
                   qlonglong(entryRows(window.Tree).size()));
        },
        &clean);
    QVERIFY(clean);
    // The summary shows the failure took place, no archive open and no rows.
    QCOMPARE(lines.last(), QString("failed 1, open 0, entries 0"));
    QCOMPARE(TraceCatcher::errors(lines), QStringList{error});
    // The error is the last line before the summary.
    QCOMPARE(lines.value(lines.size() - 2), error);
}

// Supplies main, which runs every private slot of TestImport as a test.
QTEST_MAIN(TestImport)
#include "tst_import.moc"
