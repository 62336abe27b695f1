#include "childprocess.h"
#include "diskfiles.h"
#include "diskio.h"
#include "disktree.h"
#include "guidriver.h"
#include "pairfixture.h"
#include "quarnexplorer.h"
#include "resources.h"
#include "trace.h"
#include "tracecatcher.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(BodEntry)

namespace {

// The line for a file written where this export had written earlier.
QString replaced(const QString &path, const QString &earlier)
{
    return QStringLiteral("ERROR: Replaced file ' \"%1\" ', Reason:  it was written where this export had written "
                          "\"%2\" before; only the later one is kept ")
        .arg(path, earlier);
}

BodEntry dir(const QString &name, quint32 size, quint32 offset)
{
    return BodEntry{name, BODTYPE_DIRY, size, offset, 0};
}

BodEntry file(const QString &name, quint32 size, quint32 offset)
{
    return BodEntry{name, BODTYPE_FILE, size, offset, 0};
}

// Loads a crafted archive the way an opened pair ends up in the window.
bool load(QuarnExplorer &window, const QVector<BodEntry> &entries, const QByteArray &image)
{
    if (!window.Tree.BuildFromEntries(entries))
        return false;
    window.Data.SetData(image);
    window.FileOpen = true;
    return true;
}

// The listing of base without what lies below its subdirectory sub: the part
// that an extraction into sub must leave as it was.
QStringList outside(const QString &base, const QString &sub)
{
    QStringList kept;
    for (const QString &item : DiskTree::list(base))
        if (!item.startsWith(sub + QLatin1Char('/')) || item == sub + QLatin1Char('/'))
            kept << item;
    return kept;
}

// Keeps swapping every directory below root for a symbolic link to target,
// as someone else with write access there could: the directory is renamed
// aside (name.moved, still below root) and the link put in its place.
class DirectorySwapper
{
public:
    DirectorySwapper(const QString &root, const QString &target)
        : root(QFile::encodeName(root)), target(QFile::encodeName(target)), thread([this] { run(); })
    {
    }
    ~DirectorySwapper()
    {
        stop = true;
        thread.join();
    }
    DirectorySwapper(const DirectorySwapper &) = delete;
    DirectorySwapper &operator=(const DirectorySwapper &) = delete;

private:
    void run()
    {
        while (!stop) {
            const int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return;
            pass(fd, 0);
        }
    }

    // Takes fd over and closes it.
    void pass(int fd, int level)
    {
        QList<QByteArray> dirs;
        if (DIR *listing = ::fdopendir(fd)) {
            while (const dirent *entry = ::readdir(listing))
                if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
                    dirs << QByteArray(entry->d_name);
            fd = ::dup(::dirfd(listing));
            ::closedir(listing);
        }
        for (QByteArray name : dirs) {
            if (!name.endsWith(".moved")) {
                const QByteArray aside = name + ".moved";
                if (::renameat(fd, name.constData(), fd, aside.constData()) != 0)
                    continue;
                ::symlinkat(target.constData(), fd, name.constData());
                name = aside;
            }
            const int sub = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0 && level < 3)
                pass(sub, level + 1);
            else if (sub >= 0)
                ::close(sub);
        }
        ::close(fd);
    }

    QByteArray root;
    QByteArray target;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Regular files below base, links not followed.
int countFiles(const QString &base)
{
    int count = 0;
    QDirIterator it(base, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isSymLink())
            ++count;
    }
    return count;
}

// Swaps, from inside the extraction, the directories made under one of the
// names in swapNames for a link to swapTarget, between their making and
// their entering: a swap that certainly happens.
QList<QByteArray> swapNames;
QByteArray swapTarget;
int swapsDone = 0;

void swapForLink(int dir, const QByteArray &name)
{
    if (!swapNames.contains(name))
        return;
    const QByteArray aside = name + ".moved";
    if (::renameat(dir, name.constData(), dir, aside.constData()) == 0
        && ::symlinkat(swapTarget.constData(), dir, name.constData()) == 0)
        ++swapsDone;
}

// A chain of levels directories named "d", the top one "T", each holding
// after its subdirectory a file "z" with its level: returning up the chain
// needs every directory again.
BodNode chain(int levels)
{
    BodNode node = dirNode("d", {fileNode("z", quint32(levels % 10), 1)});
    for (int level = levels - 1; level >= 1; --level)
        node = dirNode("d", {node, fileNode("z", quint32(level % 10), 1)});
    node.Name = "T";
    return BodNode(QVector<BodNode>{node});
}

// 10,000 files in 100 directories, of 0 to 4 bytes.
BodNode manyFiles()
{
    QVector<BodNode> dirs;
    for (int d = 0; d < 100; ++d) {
        QVector<BodNode> files;
        for (int f = 0; f < 100; ++f)
            files << fileNode(QStringLiteral("f%1").arg(f), quint32((d + f) % 5), quint32((d * f) % 5));
        dirs << dirNode(QStringLiteral("d%1").arg(d), files);
    }
    return BodNode(QVector<BodNode>{dirNode("T", dirs)});
}

} // namespace

class TestExtract : public QObject
{
    Q_OBJECT

private slots:
    void roundTripThroughMenus();
    void secondExtractionChangesNothing();
    void extractsCrafted_data();
    void extractsCrafted();
    void exportCommand_data();
    void exportCommand();
    void refusesWhatStandsThere_data();
    void refusesWhatStandsThere();
    void chosenDirectory_data();
    void chosenDirectory();
    void swappedDirectoriesLeadNowhere();
    void sameTraceWithOneThreadOrMany();
    void openHandlesStayBounded_data();
    void openHandlesStayBounded();
    void nameClashes_data();
    void nameClashes();
    void hardLinkIsReplaced();
    void lowOpenFileLimits_data();
    void lowOpenFileLimits();
    void reopenedDirectoryMustBeTheOneMade();
    void deepExportHoldsLittleMemory();
    void outOfMemoryEndsTheCommand();
    void writesIntoADirectoryItCannotList();
};

void TestExtract::roundTripThroughMenus()
{
    QTemporaryDir tmp;
    const QString source = tmp.path() + "/Src";
    const QStringList items{
        "Src/",
        "Src/a/x/deep=%00%01%02%FF%FE",
        "Src/a/y=text%0Awith lines%0A",
        "Src/a/empty/",
        "Src/.hidden=h",
        "Src/.hdir/inner=i",
        "Src/zero=",
        "Src/B=same",
        "Src/b=same",
        "Src/caf\u00e9=latin-1 name",
    };
    QVERIFY(DiskTree::make(tmp.path(), items));
    QVERIFY(QDir().mkpath(tmp.path() + "/out"));

    const QString bod = tmp.path() + "/pair.bod";
    const QString bob = tmp.path() + "/pair.bob";
    QuarnExplorer window;
    TraceCatcher catcher;
    QCOMPARE(runCommand(window, "&Edit", "&Import", {importFrom(source)}), QStringList());
    QCOMPARE(runCommand(window, "&File", "&Save File", {saveBod(bod), saveBob(bob)}), QStringList());
    QCOMPARE(runCommand(window, "&File", "&Close File"), QStringList());
    QVERIFY(!window.FileOpen);
    QCOMPARE(runCommand(window, "&File", "&Open File", {openBod(bod), openBob(bob)}), QStringList());
    QVERIFY(window.FileOpen);
    QCOMPARE(runCommand(window, "&Edit", "&Export", {exportTo(tmp.path() + "/out")}), QStringList());
    QCOMPARE(catcher.errors(), QStringList());

    // The chosen directory holds the top directory and exactly the source below it.
    QStringList expected = DiskTree::prefixed("Src/", DiskTree::list(source)) << "Src/";
    std::sort(expected.begin(), expected.end());
    QCOMPARE(DiskTree::list(tmp.path() + "/out"), expected);
}

void TestExtract::secondExtractionChangesNothing()
{
    QTemporaryDir tmp;
    QuarnExplorer window;
    QVERIFY(load(window, {dir("T", 2, 1), dir("S", 1, 3), file("f", 3, 10), file("x", 2, 4)},
                 QByteArray("FILEabFILEcde")));
    window.ExtractNode(tmp.path(), &window.Tree.Root);
    QCOMPARE(DiskTree::list(tmp.path()), (QStringList{"T/", "T/S/", "T/S/x=ab", "T/f=cde"}));

    // A changed file shows whether the second run wrote anything.
    QVERIFY(DiskTree::make(tmp.path(), {"T/f=changed"}));
    const QStringList before = DiskTree::list(tmp.path());
    TraceCatcher catcher;
    window.ExtractNode(tmp.path(), &window.Tree.Root);
    QCOMPARE(catcher.lines, QStringList{"ERROR: Could not make directory \"T\" "});
    QCOMPARE(DiskTree::list(tmp.path()), before);
}

void TestExtract::extractsCrafted_data()
{
    QTest::addColumn<QVector<BodEntry>>("entries");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QStringList>("lines");

    const QByteArray image("FILEokFILEin");
    const QStringList onlyOk{"T/", "T/ok=ok"};
    // A bad directory with a file inside, then a good file: the bad one and
    // everything below it are left out, the walk goes on.
    auto badDir = [](const QString &name) {
        return QVector<BodEntry>{dir("T", 2, 1), dir(name, 1, 3), file("ok", 2, 4), file("inside", 2, 10)};
    };
    auto badFile = [](const QString &name) {
        return QVector<BodEntry>{dir("T", 2, 1), file(name, 2, 10), file("ok", 2, 4)};
    };
    const QString noDir("ERROR: Could not make directory \"%1\" ");
    const QString noFile("ERROR: Could not write file \"%1\" ");

    // "<tmp>" stands for the temporary directory: an absolute name.
    const QStringList names{".", "..", "", "../escaped", "../../escaped", "x/../../escaped", "<tmp>/abs",
                            "..\\escaped", "a\\b"};
    for (const QString &name : names) {
        const QByteArray tag = name.isEmpty() ? QByteArray("empty") : name.toLatin1();
        QTest::addRow("dir-named-%s", tag.constData()) << badDir(name) << image << onlyOk << QStringList{noDir.arg(name)};
        QTest::addRow("file-named-%s", tag.constData()) << badFile(name) << image << onlyOk << QStringList{noFile.arg(name)};
    }
    // A 0 ends the trace line, and the name never reaches the file system.
    const QString withNul = QString("a") + QChar(0) + "b";
    QTest::newRow("dir-name-with-NUL") << badDir(withNul) << image << onlyOk
                                       << QStringList{"ERROR: Could not make directory \"a"};
    QTest::newRow("file-name-with-NUL") << badFile(withNul) << image << onlyOk
                                        << QStringList{"ERROR: Could not write file \"a"};
    QTest::newRow("empty-top-name") << QVector<BodEntry>{dir("", 1, 1), file("ok", 2, 4)} << image << QStringList{}
                                    << QStringList{noDir.arg("")};

    QTest::newRow("same-dir-twice")
        << QVector<BodEntry>{dir("T", 2, 1), dir("D", 1, 3), dir("D", 1, 4), file("ok", 2, 4), file("in", 2, 10)}
        << image << QStringList{"T/", "T/D/", "T/D/ok=ok"} << QStringList{noDir.arg("D")};
    QTest::newRow("same-file-twice-last-wins")
        << QVector<BodEntry>{dir("T", 2, 1), file("F", 2, 4), file("F", 2, 10)} << image
        << QStringList{"T/", "T/F=in"} << QStringList{replaced("@/T/F", "F")};
    QTest::newRow("file-then-dir")
        << QVector<BodEntry>{dir("T", 2, 1), file("F", 2, 4), dir("F", 1, 3), file("in", 2, 10)} << image
        << QStringList{"T/", "T/F=ok"} << QStringList{noDir.arg("F")};
    QTest::newRow("dir-then-file")
        << QVector<BodEntry>{dir("T", 2, 1), dir("F", 1, 3), file("F", 2, 4), file("in", 2, 10)} << image
        << QStringList{"T/", "T/F/", "T/F/in=in"}
        << QStringList{"ERROR: Cannot Save file ' \"@/T/F\" ', Reason:  it is a directory, not a regular file "};

    QTest::newRow("range-past-the-image")
        << QVector<BodEntry>{dir("T", 2, 1), file("far", 5, 100), file("ok", 2, 4)} << image << onlyOk
        << QStringList{"ERROR: Cannot Save file ' \"@/T/far\" ', Reason:  "
                       "the range of 5 bytes at offset 100 lies outside the 12-byte data image "};
    // Writing no bytes reads none, wherever the range starts.
    QTest::newRow("empty-range-past-the-image")
        << QVector<BodEntry>{dir("T", 2, 1), file("far", 0, 100), file("ok", 2, 4)} << image
        << QStringList{"T/", "T/far=", "T/ok=ok"} << QStringList{};
    QTest::newRow("range-that-wraps")
        << QVector<BodEntry>{dir("T", 2, 1), file("wrap", 0xFFFFFFFFu, 4), file("ok", 2, 4)} << image << onlyOk
        << QStringList{"ERROR: Cannot Save file ' \"@/T/wrap\" ', Reason:  "
                       "the range of 4294967295 bytes at offset 4 lies outside the 12-byte data image "};
    QTest::newRow("empty-file-at-the-end-and-empty-dir")
        << QVector<BodEntry>{dir("T", 2, 1), dir("E", 0, 3), file("z", 0, 12)} << image
        << QStringList{"T/", "T/E/", "T/z="} << QStringList{};
    QTest::newRow("top-is-a-file") << QVector<BodEntry>{file("top", 2, 10)} << image << QStringList{"top=in"}
                                   << QStringList{};
    // Qt reads a leading ":" as a resource path; these are plain names all the same.
    QTest::newRow("names-with-leading-colon")
        << QVector<BodEntry>{dir(":T", 2, 1), dir(":d", 1, 3), file(":f", 2, 4), file("inside", 2, 10)} << image
        << QStringList{":T/", ":T/:d/", ":T/:d/inside=in", ":T/:f=ok"} << QStringList{};
}

void TestExtract::extractsCrafted()
{
    QFETCH(QVector<BodEntry>, entries);
    QFETCH(QByteArray, image);
    QFETCH(QStringList, written);
    QFETCH(QStringList, lines);

    // Extract into a/b, with neighbours above it that nothing may touch.
    QTemporaryDir tmp;
    QVERIFY(DiskTree::make(tmp.path(), {"a/b/", "a/keep=1", "keep=2", "escaped=3"}));
    const QString chosen = tmp.path() + "/a/b";
    const QStringList before = DiskTree::list(tmp.path());

    for (BodEntry &entry : entries)
        entry.Name.replace("<tmp>", tmp.path());
    QuarnExplorer window;
    QVERIFY(load(window, entries, image));
    // Run from inside the tree, so that anything made relative to the
    // working directory instead of the chosen one shows up too.
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp.path() + "/a"));
    TraceCatcher catcher;
    window.ExtractNode(chosen, &window.Tree.Root);
    QDir::setCurrent(cwd);

    QStringList expected = before + DiskTree::prefixed("a/b/", written);
    std::sort(expected.begin(), expected.end());
    QCOMPARE(DiskTree::list(tmp.path()), expected);
    lines.replaceInStrings("@", chosen);
    lines.replaceInStrings("<tmp>", tmp.path());
    QCOMPARE(catcher.lines, lines);
}

void TestExtract::exportCommand_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QStringList>("written");

    QTest::newRow("nothing-loaded-shows-no-dialog") << false << true << QStringList{};
    QTest::newRow("cancelled") << true << false << QStringList{};
    QTest::newRow("accepted") << true << true << QStringList{"T/", "T/f=cde"};
}

void TestExtract::exportCommand()
{
    QFETCH(bool, loaded);
    QFETCH(bool, accept);
    QFETCH(QStringList, written);

    QTemporaryDir tmp;
    QuarnExplorer window;
    if (loaded)
        QVERIFY(load(window, {dir("T", 1, 1), file("f", 3, 4)}, QByteArray("FILEcde")));

    // With nothing loaded no dialog may come up.
    const QList<DialogStep> steps = loaded ? QList<DialogStep>{exportTo(tmp.path(), accept)} : QList<DialogStep>{};
    TraceCatcher catcher;
    QCOMPARE(runCommand(window, "&Edit", "&Export", steps), QStringList());
    QCOMPARE(catcher.lines, QStringList());
    QCOMPARE(DiskTree::list(tmp.path()), written);
    QCOMPARE(window.FileOpen, loaded);
}

void TestExtract::refusesWhatStandsThere_data()
{
    QTest::addColumn<QVector<BodEntry>>("entries");
    QTest::addColumn<QStringList>("there");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("lines");

    // The archive's top entry meets something of its name in the chosen
    // directory; "<tmp>/outside" holds a file and a directory that must stay.
    const QVector<BodEntry> topFile{file("victim", 2, 4)};
    const QString refused("ERROR: Cannot Save file ' \"@/victim\" ', Reason:  it is a %1, not a regular file ");
    const QStringList toFile{"victim-><tmp>/outside/target"};
    const QStringList dangling{"victim-><tmp>/outside/missing"};
    const QStringList toDir{"victim-><tmp>/outside/dir"};

    QTest::newRow("file-over-link-to-a-file-outside") << topFile << toFile << toFile
                                                      << QStringList{refused.arg("symbolic link")};
    QTest::newRow("file-over-dangling-link") << topFile << dangling << dangling
                                             << QStringList{refused.arg("symbolic link")};
    // Opening a FIFO to write would wait for a reader for good.
    QTest::newRow("file-over-FIFO") << topFile << QStringList{"victim|"} << QStringList{"victim|"}
                                    << QStringList{refused.arg("FIFO")};
    QTest::newRow("file-over-regular-file-is-truncated-and-written")
        << topFile << QStringList{"victim=older and longer"} << QStringList{"victim=ok"} << QStringList{};
    QTest::newRow("directory-over-link-to-a-directory-outside")
        << QVector<BodEntry>{dir("victim", 1, 1), file("f", 2, 4)} << toDir << toDir
        << QStringList{"ERROR: Could not make directory \"victim\" "};
}

void TestExtract::refusesWhatStandsThere()
{
    QFETCH(QVector<BodEntry>, entries);
    QFETCH(QStringList, there);
    QFETCH(QStringList, after);
    QFETCH(QStringList, lines);

    QTemporaryDir tmp;
    const QString chosen = tmp.path() + "/out";
    there.replaceInStrings("<tmp>", tmp.path());
    after.replaceInStrings("<tmp>", tmp.path());
    QVERIFY(DiskTree::make(tmp.path(), {"out/", "outside/target=secret", "outside/dir/keep=x"}));
    QVERIFY(DiskTree::make(chosen, there));
    const QStringList before = outside(tmp.path(), "out");

    QuarnExplorer window;
    QVERIFY(load(window, entries, QByteArray("FILEok")));
    TraceCatcher catcher;
    window.ExtractNode(chosen, &window.Tree.Root);

    QCOMPARE(outside(tmp.path(), "out"), before);
    QCOMPARE(DiskTree::list(chosen), after);
    lines.replaceInStrings("@", chosen);
    QCOMPARE(catcher.lines, lines);
}

void TestExtract::chosenDirectory_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("anything");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("lines");

    const QString noOpen("ERROR: Cannot Open directory ' \"<tmp>/%1\" ', Reason:  %2 ");
    // Nowhere to make the top directory in: its own line, as when it
    // cannot be made.
    const QStringList noTop{"ERROR: Could not make directory \"T\" "};
    QTest::newRow("missing") << "none" << true << QStringList{} << noTop;
    QTest::newRow("a-dangling-link") << "dangling" << true << QStringList{} << noTop;
    // A way through a file leads nowhere either.
    QTest::newRow("below-a-file") << "file/sub" << true << QStringList{} << noTop;
    QTest::newRow("a-file") << "file" << true << QStringList{} << QStringList{noOpen.arg("file", "Not a directory")};
    // The user picked the link, so it is followed.
    QTest::newRow("a-link-to-a-directory") << "link" << true << QStringList{"real/T/", "real/T/f=cde"}
                                           << QStringList{};
    QTest::newRow("nothing-to-extract-anywhere") << "none" << false << QStringList{} << QStringList{};
}

void TestExtract::chosenDirectory()
{
    QFETCH(QString, chosen);
    QFETCH(bool, anything);
    QFETCH(QStringList, added);
    QFETCH(QStringList, lines);

    QTemporaryDir tmp;
    QVERIFY(DiskTree::make(tmp.path(), {"real/", "file=1", "link->" + tmp.path() + "/real",
                                        "dangling->" + tmp.path() + "/none"}));
    const QStringList before = DiskTree::list(tmp.path());
    QuarnExplorer window;
    if (anything)
        QVERIFY(load(window, {dir("T", 1, 1), file("f", 3, 4)}, QByteArray("FILEcde")));
    TraceCatcher catcher;
    window.ExtractNode(tmp.path() + "/" + chosen, &window.Tree.Root);

    QStringList expected = before + added;
    std::sort(expected.begin(), expected.end());
    QCOMPARE(DiskTree::list(tmp.path()), expected);
    lines.replaceInStrings("<tmp>", tmp.path());
    QCOMPARE(catcher.lines, lines);
}

void TestExtract::swappedDirectoriesLeadNowhere()
{
    // 20 directories of 200 files below the top one. Whatever gets swapped,
    // and whenever, every file lands inside the chosen directory or is not
    // written at all; a directory swapped before it is entered is skipped.
    const int dirs = 20;
    const int files = 200;
    QVector<BodNode> subdirs;
    for (int d = 0; d < dirs; ++d) {
        QVector<BodNode> children;
        for (int f = 0; f < files; ++f)
            children << fileNode(QStringLiteral("f%1").arg(f), quint32((d + f) % 8), 4);
        subdirs << dirNode(QStringLiteral("d%1").arg(d), children);
    }
    BodNode root(QVector<BodNode>{dirNode("T", subdirs)});

    QTemporaryDir tmp;
    QVERIFY(DiskTree::make(tmp.path(), {"outside/keep=1"}));
    QuarnExplorer window;
    window.Data.SetData("0123456789AB");
    Resources::SetDefaultThreads(4);

    // Swapped for certain, between making and entering: exactly those two
    // are skipped, each with its line.
    {
        const QString chosen = tmp.path() + "/certain";
        QVERIFY(QDir().mkdir(chosen));
        const QStringList before = outside(tmp.path(), "certain");
        swapNames = {"d3", "d11"};
        swapTarget = QFile::encodeName(tmp.path() + "/outside");
        swapsDone = 0;
        DiskIO::AfterMakeDirectory = swapForLink;
        TraceCatcher catcher;
        window.ExtractNode(chosen, &root);
        DiskIO::AfterMakeDirectory = nullptr;
        QCOMPARE(swapsDone, 2);
        QCOMPARE(catcher.lines, (QStringList{"ERROR: Could not make directory \"d3\" ",
                                             "ERROR: Could not make directory \"d11\" "}));
        QCOMPARE(outside(tmp.path(), "certain"), before);
        QCOMPARE(countFiles(chosen), (dirs - 2) * files);
        QCOMPARE(DiskTree::list(chosen + "/T/d3.moved"), QStringList());
    }

    // Swapped by someone else at any time: only what the run shows is
    // checked, whether the swapper got in or not.
    for (int run = 0; run < 3; ++run) {
        const QString out = QStringLiteral("out%1").arg(run);
        const QString chosen = tmp.path() + "/" + out;
        QVERIFY(QDir().mkdir(chosen));
        const QStringList before = outside(tmp.path(), out);
        TraceCatcher catcher;
        {
            DirectorySwapper swapper(chosen, tmp.path() + "/outside");
            window.ExtractNode(chosen, &root);
        }
        QCOMPARE(outside(tmp.path(), out), before);
        int expected = dirs * files;
        for (const QString &line : catcher.lines) {
            QVERIFY2(line.startsWith("ERROR: Could not make directory \""), qPrintable(line));
            expected -= line.contains("\"T\"") ? dirs * files : files;
        }
        QCOMPARE(countFiles(chosen), expected);
    }
    Resources::SetDefaultThreads(0);
}

void TestExtract::sameTraceWithOneThreadOrMany()
{
    // Errors of every kind along the walk, between enough files to fill the
    // queue of writes several times; the lines a plain walk prints go along,
    // with "@" for the chosen directory.
    QByteArray image;
    for (int i = 0; i < 64; ++i)
        image += char('a' + i % 26);
    QStringList lines;
    const QString noSave("ERROR: Cannot Save file ' \"@/%1\" ', Reason:  %2 ");
    const QString pastEnd("the range of 5 bytes at offset 1000 lies outside the 64-byte data image");
    int made = 0;
    auto someFile = [&](const QString &name) {
        ++made;
        return fileNode(name, quint32(made % 50), quint32(made % 13));
    };

    BodNode root;
    // Already there, with a file in it: skipped whole.
    root.ChildNodes << dirNode("A", {someFile("a")});
    lines << "ERROR: Could not make directory \"A\" ";

    // Many directories of few files: the held handles fill up first.
    BodNode b = dirNode("B");
    for (int d = 0; d < 300; ++d) {
        BodNode sub = dirNode(QStringLiteral("b%1").arg(d));
        for (int f = 0; f < 4; ++f)
            sub.ChildNodes << someFile(QStringLiteral("f%1").arg(f));
        const QString at = QStringLiteral("B/b%1/").arg(d);
        if (d == 7) {
            sub.ChildNodes.insert(2, someFile("x/y"));
            lines << "ERROR: Could not write file \"x/y\" ";
        } else if (d == 9) {
            sub.ChildNodes.insert(1, fileNode("far", 1000, 5));
            lines << noSave.arg(at + "far", pastEnd);
        } else if (d == 100) {
            // Names that repeat: the first of the file and the directory F
            // is made, the later G is kept.
            sub.ChildNodes << fileNode("F", 0, 3) << dirNode("F", {someFile("in")}) << fileNode("G", 10, 4)
                           << fileNode("G", 20, 6);
            lines << "ERROR: Could not make directory \"F\" " << replaced("@/" + at + "G", "G");
        } else if (d == 200) {
            sub.ChildNodes << dirNode("H", {someFile("in")}) << someFile("H");
            lines << noSave.arg(at + "H", "it is a directory, not a regular file");
        }
        b.ChildNodes << sub;
    }
    root.ChildNodes << b;

    root.ChildNodes << someFile("fifo");
    lines << noSave.arg("fifo", "it is a FIFO, not a regular file");

    // Few directories of many files: the queue of writes fills up first.
    BodNode c = dirNode("C");
    for (int d = 0; d < 3; ++d) {
        BodNode sub = dirNode(QStringLiteral("c%1").arg(d));
        for (int f = 0; f < 1500; ++f)
            sub.ChildNodes << (f == 700 ? fileNode("far", 1000, 5) : someFile(QStringLiteral("f%1").arg(f)));
        lines << noSave.arg(QStringLiteral("C/c%1/far").arg(d), pastEnd);
        c.ChildNodes << sub;
    }
    root.ChildNodes << c << someFile("last");

    QTemporaryDir tmp;
    QuarnExplorer window;
    window.Data.SetData(image);
    QStringList trees[2];
    QStringList traces[2];
    const int threads[2] = {1, 8};
    for (int i = 0; i < 2; ++i) {
        const QString chosen = tmp.path() + QStringLiteral("/threads%1").arg(threads[i]);
        QVERIFY(DiskTree::make(chosen, {"A/old=1", "fifo|"}));
        Resources::SetDefaultThreads(threads[i]);
        TraceCatcher catcher;
        window.ExtractNode(chosen, &root);
        Resources::SetDefaultThreads(0);
        traces[i] = catcher.lines;
        traces[i].replaceInStrings(chosen, "@");
        trees[i] = DiskTree::list(chosen);
    }
    QCOMPARE(traces[0], lines);
    QCOMPARE(traces[1], lines);
    QCOMPARE(trees[1], trees[0]);
    QVERIFY(trees[0].contains("B/b100/F=abc"));
    QVERIFY(trees[0].contains("B/b100/G=uvwxyz"));
    QVERIFY(trees[0].contains("B/b200/H/"));
    // A and its file, B and its 300 directories of 4 files, F and G, H and
    // its file, the FIFO, C and its 3 directories of 1,499 files, the last.
    QCOMPARE(trees[0].size(), 2 + 1 + 300 + 1200 + 2 + 2 + 1 + 1 + 3 + 4497 + 1);
}

void TestExtract::openHandlesStayBounded_data()
{
    // Handles free beyond those already open.
    QTest::addColumn<int>("room");
    QTest::newRow("room-for-the-queue") << 256 + 64;
    // Fewer than the queue would hold: it holds fewer.
    QTest::newRow("low-limit") << 48;
}

void TestExtract::openHandlesStayBounded()
{
    QFETCH(int, room);
    // 600 directories of two files: far fewer writes than the queue takes,
    // so only the bound on the handles their queued writes hold keeps them
    // from being open all at once.
    QVector<BodNode> subdirs;
    for (int d = 0; d < 600; ++d)
        subdirs << dirNode(QStringLiteral("d%1").arg(d), {fileNode("a", 0, 2), fileNode("b", 2, 2)});
    BodNode root(QVector<BodNode>{dirNode("T", subdirs)});
    QTemporaryDir tmp;
    QuarnExplorer window;
    window.Data.SetData("abcd");

    // Raised once only, so the lower limit below stands during the run.
    DiskIO::RaiseOpenFileLimit();
    rlimit old;
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const rlim_t open = rlim_t(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System).size());
    const rlimit low{open + rlim_t(room), old.rlim_max};
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    TraceCatcher catcher;
    window.ExtractNode(tmp.path(), &root);
    ::setrlimit(RLIMIT_NOFILE, &old);

    QCOMPARE(catcher.lines, QStringList());
    QCOMPARE(countFiles(tmp.path()), 1200);
    QCOMPARE(readFile(tmp.path() + "/T/d599/b"), QByteArray("cd"));
}

void TestExtract::nameClashes_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("inChosen");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QStringList>("lines");

    // The files' contents are "1", "2", "3" in turn.
    const QString surrogate = QString(QChar(0xD800)) + "x";
    const QString replacement = QString(QChar(0xFFFD)) + "x";
    QTest::newRow("same-name") << QStringList{"F", "F"} << false << QStringList{"F=2"}
                               << QStringList{replaced("@/T/F", "F")};
    QTest::newRow("same-name-three-times") << QStringList{"F", "G", "F", "F"} << false
                                           << QStringList{"F=4", "G=2"}
                                           << QStringList{replaced("@/T/F", "F"), replaced("@/T/F", "F")};
    QTest::newRow("same-name-in-the-chosen-directory") << QStringList{"F", "F"} << true << QStringList{"F=2"}
                                                       << QStringList{replaced("@/F", "F")};
    // A name the disk cannot hold is written as U+FFFD: two spellings meet.
    QTest::newRow("spellings-that-meet-on-disk")
        << QStringList{surrogate, replacement} << false << QStringList{replacement + "=2"}
        << QStringList{replaced("@/T/?x", QString::fromLatin1(replacement.toUtf8()))};
    // Names alike only to a file system that folds them: kept apart here.
    QTest::newRow("case-differs") << QStringList{"B", "b"} << false << QStringList{"B=1", "b=2"} << QStringList{};
    QTest::newRow("composed-and-decomposed") << QStringList{"\u00e9", "e\u0301"} << false
                                             << QStringList{"e\u0301=2", "\u00e9=1"} << QStringList{};
}

void TestExtract::nameClashes()
{
    QFETCH(QStringList, names);
    QFETCH(bool, inChosen);
    QFETCH(QStringList, written);
    QFETCH(QStringList, lines);

    QVector<BodNode> files;
    for (int i = 0; i < names.size(); ++i)
        files << fileNode(names[i], quint32(i), 1);
    const BodNode root = inChosen ? BodNode(files) : BodNode(QVector<BodNode>{dirNode("T", files)});
    QTemporaryDir tmp;
    QuarnExplorer window;
    window.Data.SetData("123456789");
    TraceCatcher catcher;
    window.ExtractNode(tmp.path(), &root);

    QStringList expected = inChosen ? written : DiskTree::prefixed("T/", written) << "T/";
    std::sort(expected.begin(), expected.end());
    QCOMPARE(DiskTree::list(tmp.path()), expected);
    lines.replaceInStrings("@", tmp.path());
    QCOMPARE(catcher.lines, lines);
}

void TestExtract::hardLinkIsReplaced()
{
    // The chosen directory holds a second name of a file outside it, where
    // the archive's top file goes.
    QTemporaryDir tmp;
    QVERIFY(DiskTree::make(tmp.path(), {"out/", "outside/target=secret"}));
    QCOMPARE(::link(QFile::encodeName(tmp.path() + "/outside/target").constData(),
                    QFile::encodeName(tmp.path() + "/out/victim").constData()),
             0);
    const BodNode root(QVector<BodNode>{fileNode("victim", 0, 3)});
    QuarnExplorer window;
    window.Data.SetData("new");
    TraceCatcher catcher;
    window.ExtractNode(tmp.path() + "/out", &root);

    QCOMPARE(catcher.lines, QStringList());
    QCOMPARE(DiskTree::list(tmp.path()), (QStringList{"out/", "out/victim=new", "outside/", "outside/target=secret"}));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(tmp.path() + "/out/victim").constData(), &st), 0);
    QCOMPARE(st.st_nlink, nlink_t(1));
}

void TestExtract::lowOpenFileLimits_data()
{
    QTest::addColumn<bool>("deep");
    QTest::addColumn<int>("limit");
    for (const int limit : {16, 20, 64}) {
        QTest::addRow("10000-files-under-%d", limit) << false << limit;
        QTest::addRow("1024-levels-under-%d", limit) << true << limit;
    }
}

void TestExtract::lowOpenFileLimits()
{
    QFETCH(bool, deep);
    QFETCH(int, limit);
    // Errors along the way too: their lines must come out the same.
    BodNode root = deep ? chain(1024) : manyFiles();
    root.ChildNodes << fileNode("far", 100, 5) << dirNode("taken", {fileNode("in", 0, 1)});
    QuarnExplorer window;
    window.Data.SetData("0123456789");

    // Several threads unless the limit leaves too few handles for them.
    Resources::SetDefaultThreads(8);
    auto extract = [&](const std::function<void()> &setup, QStringList *tree, QStringList *trace) {
        QTemporaryDir tmp;
        QVERIFY(DiskTree::make(tmp.path(), {"taken/"}));
        bool clean = false;
        *trace = runInChild(setup, [&] { window.ExtractNode(tmp.path(), &root); }, &clean);
        QVERIFY(clean);
        trace->replaceInStrings(tmp.path(), "@");
        *tree = DiskTree::list(tmp.path());
    };
    // Without a limit once for each archive.
    static QHash<bool, QPair<QStringList, QStringList>> free;
    if (!free.contains(deep)) {
        QPair<QStringList, QStringList> result;
        extract([] {}, &result.first, &result.second);
        free.insert(deep, result);
    }
    QStringList tree;
    QStringList trace;
    extract([limit] { limitOpenFiles(rlim_t(limit)); }, &tree, &trace);
    Resources::SetDefaultThreads(0);

    QCOMPARE(free[deep].second.size(), 2);
    QCOMPARE(trace, free[deep].second);
    QCOMPARE(tree, free[deep].first);
    // Every file: the whole chain and its files, or all the directories.
    QCOMPARE(tree.size(), deep ? 1 + 2 * 1024 : 1 + 1 + 100 + 10000);
}

void TestExtract::reopenedDirectoryMustBeTheOneMade()
{
    // Under a low limit the top of a long chain is closed for room and
    // opened again on the way back up. Meanwhile its third level is moved
    // aside and another directory made in its place: nothing may be
    // written into that one.
    QTemporaryDir tmp;
    const QString chosen = tmp.path() + "/out";
    QVERIFY(QDir().mkdir(chosen));
    const BodNode root = chain(100);
    QuarnExplorer window;
    window.Data.SetData("0123456789");
    static QByteArray third;
    third = QFile::encodeName(chosen + "/T/d/d");
    swapsDone = 0;
    bool clean = false;
    const QStringList lines = runInChild(
        [] { limitOpenFiles(16); },
        [&] {
            static int made = 0;
            DiskIO::AfterMakeDirectory = [](int, const QByteArray &) {
                if (++made == 90 && ::rename(third.constData(), (third + ".moved").constData()) == 0
                    && ::mkdir(third.constData(), 0755) == 0)
                    ++swapsDone;
            };
            window.ExtractNode(chosen, &root);
            DiskIO::AfterMakeDirectory = nullptr;
            if (swapsDone != 1)
                Trace() << "the directory was not swapped";
        },
        &clean);
    QVERIFY(clean);
    // The one put in its place stays empty; what was left to write in the
    // moved one and above it up to the swap is named, level by level.
    QCOMPARE(DiskTree::list(chosen + "/T/d/d"), QStringList());
    QVERIFY(!lines.isEmpty());
    for (const QString &line : lines) {
        QVERIFY2(line.startsWith("ERROR: Cannot Open directory ' \"" + chosen + "/T/d/d"), qPrintable(line));
        QVERIFY2(line.contains("it is no longer the directory this export made there"), qPrintable(line));
    }
    // The top two levels were never closed off from the chosen directory:
    // their files are written.
    QCOMPARE(readFile(chosen + "/T/z"), QByteArray("1"));
    QCOMPARE(readFile(chosen + "/T/d/z"), QByteArray("2"));
}

void TestExtract::deepExportHoldsLittleMemory()
{
    if (UnderSanitizer)
        QSKIP("the sanitizers reserve more address space than the limit");
    // 1,024 levels of 255-byte names, a file at each: every full path held
    // at once would take hundreds of megabytes.
    const QString name(255, QChar('n'));
    BodNode node = dirNode(name, {fileNode("z", 0, 1)});
    for (int level = 1023; level >= 1; --level)
        node = dirNode(name, {node, fileNode("z", 0, 1)});
    const BodNode root(QVector<BodNode>{node});
    QTemporaryDir tmp;
    QuarnExplorer window;
    window.Data.SetData("x");
    bool clean = false;
    const QStringList lines = runInChild([] { limitAddressSpace(rlim_t(addressSpaceInUse() + (64 << 20))); },
                                         [&] { window.ExtractNode(tmp.path(), &root); }, &clean);
    QVERIFY(clean);
    QCOMPARE(lines, QStringList());
    // Down the chain by handles: the path is far past the system's limit.
    int fd = ::open(QFile::encodeName(tmp.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int levels = 0;
    while (fd >= 0) {
        const int sub = ::openat(fd, QFile::encodeName(name).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub >= 0) {
            ++levels;
            QVERIFY(::faccessat(sub, "z", F_OK, 0) == 0);
        }
        ::close(fd);
        fd = sub;
    }
    QCOMPARE(levels, 1024);
}

void TestExtract::outOfMemoryEndsTheCommand()
{
    if (UnderSanitizer)
        QSKIP("the sanitizers reserve more address space than the limit");
    // Telling a million names apart needs 16 MB more than are left; the
    // file before them is written, then one line ends the command.
    QVector<BodNode> many(1000000, fileNode("f", 0, 1));
    const BodNode root(QVector<BodNode>{dirNode("T", {fileNode("a", 1, 2), dirNode("big", many)})});
    QTemporaryDir tmp;
    QuarnExplorer window;
    window.Data.SetData("0123456789");
    // Threads too, which cannot all be had under the limit.
    Resources::SetDefaultThreads(4);
    bool clean = false;
    const QStringList lines = runInChild(
        [] {
            // All that is left is taken, what earlier tests freed too, and
            // then 4 MB given back.
            limitAddressSpace(rlim_t(addressSpaceInUse() + (4 << 20)));
            static void *taken[1 << 16];
            int count = 0;
            while (count < (1 << 16) && (taken[count] = ::malloc(256 << 10)))
                ++count;
            for (int i = 0; i < 16 && count > 0; ++i)
                ::free(taken[--count]);
        },
                                         [&] { window.ExtractNode(tmp.path(), &root); }, &clean);
    Resources::SetDefaultThreads(0);
    QVERIFY(clean);
    QCOMPARE(lines, QStringList{"ERROR: Cannot Export dir ' \"" + tmp.path()
                                + "\" ', Reason:  it does not fit in memory; nothing after this line was written "});
    QCOMPARE(DiskTree::list(tmp.path()), (QStringList{"T/", "T/a=12", "T/big/"}));
}

void TestExtract::writesIntoADirectoryItCannotList()
{
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    // nobody's own directory, which nobody may write and pass through but not list.
    QTemporaryDir tmp;
    const QString chosen = tmp.path() + "/out";
    QVERIFY(QDir().mkdir(chosen));
    QCOMPARE(::chmod(QFile::encodeName(tmp.path()).constData(), 0711), 0);
    QCOMPARE(::chown(QFile::encodeName(chosen).constData(), 65534, 65534), 0);
    QCOMPARE(::chmod(QFile::encodeName(chosen).constData(), 0300), 0);
    const BodNode root(QVector<BodNode>{dirNode("T", {dirNode("S", {fileNode("f", 0, 3)}), fileNode("g", 3, 2)})});
    QuarnExplorer window;
    window.Data.SetData("abcde");
    bool clean = false;
    const QStringList lines = runInChild(becomeNobody, [&] { window.ExtractNode(chosen, &root); }, &clean);
    QVERIFY(clean);
    QCOMPARE(lines, QStringList());
    QCOMPARE(::chmod(QFile::encodeName(chosen).constData(), 0700), 0);
    QCOMPARE(DiskTree::list(chosen), (QStringList{"T/", "T/S/", "T/S/f=abc", "T/g=de"}));
}

QTEST_MAIN(TestExtract)
#include "tst_extract.moc"
