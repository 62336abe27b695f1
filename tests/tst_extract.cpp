#include "disktree.h"
#include "guidriver.h"
#include "quarnexplorer.h"
#include "tracecatcher.h"

#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(BodEntry)

namespace {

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
    QCOMPARE(RunCommand(window, "&Edit", "&Import", {ImportFrom(source)}), QStringList());
    QCOMPARE(RunCommand(window, "&File", "&Save File", {SaveBod(bod), SaveBob(bob)}), QStringList());
    QCOMPARE(RunCommand(window, "&File", "&Close File"), QStringList());
    QVERIFY(!window.FileOpen);
    QCOMPARE(RunCommand(window, "&File", "&Open File", {OpenBod(bod), OpenBob(bob)}), QStringList());
    QVERIFY(window.FileOpen);
    QCOMPARE(RunCommand(window, "&Edit", "&Export", {ExportTo(tmp.path() + "/out")}), QStringList());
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
        << QStringList{"T/", "T/F=in"} << QStringList{};
    QTest::newRow("file-then-dir")
        << QVector<BodEntry>{dir("T", 2, 1), file("F", 2, 4), dir("F", 1, 3), file("in", 2, 10)} << image
        << QStringList{"T/", "T/F=ok"} << QStringList{noDir.arg("F")};
    QTest::newRow("dir-then-file")
        << QVector<BodEntry>{dir("T", 2, 1), dir("F", 1, 3), file("F", 2, 4), file("in", 2, 10)} << image
        << QStringList{"T/", "T/F/", "T/F/in=in"}
        << QStringList{"ERROR: Cannot Save file ' \"@/T/F\" ', Reason:  Is a directory "};

    QTest::newRow("range-past-the-image")
        << QVector<BodEntry>{dir("T", 2, 1), file("far", 5, 100), file("ok", 2, 4)} << image << onlyOk
        << QStringList{"ERROR: Cannot Save file ' \"@/T/far\" ', Reason:  "
                       "the range of 5 bytes at offset 100 lies outside the 12-byte data image "};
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
    const QList<DialogStep> steps = loaded ? QList<DialogStep>{ExportTo(tmp.path(), accept)} : QList<DialogStep>{};
    TraceCatcher catcher;
    QCOMPARE(RunCommand(window, "&Edit", "&Export", steps), QStringList());
    QCOMPARE(catcher.lines, QStringList());
    QCOMPARE(DiskTree::list(tmp.path()), written);
    QCOMPARE(window.FileOpen, loaded);
}

QTEST_MAIN(TestExtract)
#include "tst_extract.moc"
