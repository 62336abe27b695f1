#include "disktree.h"
#include "guidriver.h"
#include "quarnexplorer.h"
#include "tracecatcher.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The archive as its entry list ("name type size offset") in archive order.
QStringList entryRows(const BodTree &tree)
{
    QVector<BodEntry> entries;
    BodTree::Flatten(entries, &tree.Root);
    QStringList rows;
    for (const BodEntry &e : entries)
        rows << QStringLiteral("%1 %2 %3 %4")
                    .arg(e.Name, e.Type == BODTYPE_DIRY ? QStringLiteral("dir") : QStringLiteral("file"))
                    .arg(e.Size)
                    .arg(e.Offset);
    return rows;
}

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
    AsNobody()
    {
        if (::getuid() != 0) {
            ok = true;
            return;
        }
        if (::syscall(SYS_setresgid, 65534, 65534, 0) != 0)
            return;
        if (::syscall(SYS_setresuid, 65534, 65534, 0) != 0) {
            ::syscall(SYS_setresgid, 0, 0, 0);
            return;
        }
        ok = changed = true;
    }
    ~AsNobody()
    {
        if (changed) {
            ::syscall(SYS_setresuid, 0, 0, 0);
            ::syscall(SYS_setresgid, 0, 0, 0);
        }
    }
    AsNobody(const AsNobody &) = delete;
    AsNobody &operator=(const AsNobody &) = delete;

    bool ok = false;

private:
    bool changed = false;
};

const QString Imported = QStringLiteral("Children Imported Successfully!!! ");

} // namespace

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
};

void TestImport::importsTree_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("image");

    QTest::newRow("T-S-x-f") << QStringList{"S/x=ab", "f=cde"}
                             << QStringList{"T dir 2 1", "S dir 1 3", "f file 3 10", "x file 2 4"}
                             << QByteArray("FILEabFILEcde");
    QTest::newRow("dirs-first-then-case-sensitive-names")
        << QStringList{"b.txt=b", "C.txt=CC", "zeta/", "Alpha/"}
        << QStringList{"T dir 4 1", "Alpha dir 0 5", "zeta dir 0 5", "C.txt file 2 4", "b.txt file 1 10"}
        << QByteArray("FILECCFILEb");
    QTest::newRow("dir-b-before-files-B-and-a")
        << QStringList{"a=1", "B=2", "b/"} << QStringList{"T dir 3 1", "b dir 0 4", "B file 1 4", "a file 1 9"}
        << QByteArray("FILE2FILE1");
    QTest::newRow("hidden-in-links-out")
        << QStringList{".h=H", ".hd/.in=I", "r=R", "sub/s=S", "l->r", "ld->sub", "dangling->nowhere"}
        << QStringList{"T dir 4 1",     ".hd dir 1 5",  "sub dir 1 6",  ".h file 1 14",
                       "r file 1 19",   ".in file 1 4", "s file 1 9"}
        << QByteArray("FILEIFILESFILEHFILER");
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
    QVERIFY(catcher.lines.contains(Imported));
    QVERIFY(window.FileOpen);
    QCOMPARE(entryRows(window.Tree), entries);
    QCOMPARE(window.Data.Bytes, image);

    QCOMPARE(window.Model.rowCount(), 1);
    const QStandardItem *row = window.Model.item(0);
    QCOMPARE(row->text(), QString("T"));
    QCOMPARE(row->rowCount(), int(window.Tree.Root.ChildNodes[0].ChildNodes.size()));
}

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
    QCOMPARE(RunCommand(window, "&Edit", "&Import", {ImportFrom(top)}), QStringList());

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
    QVERIFY(window.FileOpen);
    QCOMPARE(entryRows(window.Tree), (QStringList{"T dir 2 1", "S dir 1 3", "f file 3 10", "x file 2 4"}));
    QCOMPARE(window.Data.Bytes, QByteArray("FILEabFILEcde"));
    QCOMPARE(window.Model.rowCount(), 1);
    const QStandardItem *row = window.Model.item(0);
    QCOMPARE(row->text(), QString("T"));
    QCOMPARE(row->rowCount(), 2);
    QCOMPARE(row->child(0)->text(), QString("S"));
    QCOMPARE(row->child(0)->rowCount(), 1);
    QCOMPARE(row->child(1)->text(), QString("f"));
}

void TestImport::chosenPath_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("chosen");

    QTest::newRow("cancel-keeps-the-open-archive") << true << QString();
    // The dialog itself refuses these, but a directory can go away after it.
    QTest::newRow("path-is-a-file") << false << QString("f.txt");
    QTest::newRow("path-is-missing") << false << QString("gone");
}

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
    DialogStep step = ImportFrom(path, !cancel);
    step.force = !cancel;
    TraceCatcher catcher;
    QCOMPARE(RunCommand(window, "&Edit", "&Import", {step}), QStringList());

    if (cancel) {
        QCOMPARE(catcher.lines, QStringList());
        QVERIFY(window.FileOpen);
        QCOMPARE(entryRows(window.Tree), before);
        QCOMPARE(window.Data.Bytes, QByteArray("FILE1"));
        QCOMPARE(window.Model.rowCount(), 1);
        return;
    }
    QCOMPARE(catcher.lines, (QStringList{QStringLiteral("\nImporting archive from dir  \"%1\" ").arg(path),
                                         QStringLiteral("Opening dir \"%1\" ").arg(path)}));
    QVERIFY(!window.FileOpen);
    QVERIFY(window.Tree.Root.ChildNodes.isEmpty());
    QVERIFY(window.Data.Bytes.isEmpty());
    QCOMPARE(window.Model.rowCount(), 0);
}

void TestImport::unreadableInput_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("locked");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("after");

    // The files after the one that cannot be opened still come in whole.
    QTest::newRow("file-cannot-be-opened")
        << QStringList{"a=AAA", "b=BBBB", "c=CC", "d="} << QString("b")
        << QStringList{"T dir 4 1", "a file 3 4", "b file 0 0", "c file 2 11", "d file 0 17"}
        << QByteArray("FILEAAAFILECCFILE") << QString("ERROR: Cannot Open file ' \"b\" ', Reason:  Permission denied ")
        << QString("Reading in file \"c\" ");
    QTest::newRow("dir-cannot-be-read")
        << QStringList{"L/in=I", "z=Z"} << QString("L") << QStringList{"T dir 2 1", "L dir 0 3", "z file 1 4"}
        << QByteArray("FILEZ") << QString("ERROR: Cannot Read directory ' \"L\" ', Reason:  Permission denied ")
        << QString("Returning from recursive call ");
}

void TestImport::unreadableInput()
{
    QFETCH(QStringList, items);
    QFETCH(QString, locked);
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, image);
    QFETCH(QString, error);
    QFETCH(QString, after);

    QTemporaryDir tmp;
    const QString top = tmp.path() + "/T";
    QVERIFY(DiskTree::make(top, items));
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther;
    QVERIFY(QFile::setPermissions(tmp.path(), open));
    QVERIFY(QFile::setPermissions(top + "/" + locked, QFileDevice::Permissions()));

    QuarnExplorer window;
    TraceCatcher catcher;
    {
        AsNobody nobody;
        if (!nobody.ok)
            QSKIP("cannot take another user id, so nothing here is unreadable");
        if (QFileInfo(top + "/" + locked).isReadable())
            QSKIP("this user reads files whatever their permission bits say");
        window.ImportDir(top);
    }

    QCOMPARE(catcher.errors(), QStringList{error});
    const qsizetype at = catcher.lines.indexOf(error);
    QCOMPARE(catcher.lines.value(at + 1), after);
    QVERIFY(catcher.lines.contains(Imported));
    QVERIFY(window.FileOpen);
    QCOMPARE(entryRows(window.Tree), entries);
    QCOMPARE(window.Data.Bytes, image);
}

void TestImport::stopsImport_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("error");

    QTest::newRow("image-past-4GiB") << QString("big") << 0
                                     << QString("ERROR: Cannot Import file ' \"big\" ', Reason:  "
                                                "the data image would pass 4294967295 bytes ");
    QTest::newRow("nested-too-deep") << QString("deep") << BodTree::MaxDepth
                                     << QString("ERROR: Cannot Import dir ' \"d\" ', Reason:  "
                                                "directories are nested deeper than 1024 levels ");
    QTest::newRow("nested-to-the-limit") << QString("deep") << BodTree::MaxDepth - 1 << QString();
}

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
        const BodNode *node = &window.Tree.Root;
        int levels = 0;
        while (!node->ChildNodes.isEmpty() && node->ChildNodes[0].Type == BODTYPE_DIRY) {
            node = &node->ChildNodes[0];
            ++levels;
        }
        QCOMPARE(levels, depth + 1);
        return;
    }
    QCOMPARE(catcher.errors(), QStringList{error});
    QVERIFY(!catcher.lines.contains(Imported));
    QVERIFY(!window.FileOpen);
    QVERIFY(window.Tree.Root.ChildNodes.isEmpty());
    QVERIFY(window.Data.Bytes.isEmpty());
    QCOMPARE(window.Model.rowCount(), 0);
}

QTEST_MAIN(TestImport)
#include "tst_import.moc"
