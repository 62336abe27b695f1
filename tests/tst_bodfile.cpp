/*
 * Qt Test cases for BodTree's Load and Save against byte images built with the fixture helpers
 * (bod, recordBytes, footerBytes, exampleBod). An image is a names region, then one 16-byte record
 * per entry (a four-byte tag and three little-endian 32-bit fields), then a 16-byte footer. Each
 * test writes its images into a fresh temporary directory and loads them. It then compares the
 * tree's shape, the flattened entries, the trace lines caught by TraceCatcher, and the bytes Save
 * writes back. A refused file must leave an empty tree and exactly one ERROR line naming the file,
 * and one test repeats a load in a child process under an address-space limit.
 */
#include "archivefixture.h"
#include "bodbytes.h"
#include "bodtree.h"
#include "childprocess.h"
#include "diskfiles.h"
#include "tracecatcher.h"
#include "treetext.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace BodBytes;

namespace {

// Short names for the two type codes that entry() and the tree fields take.
const qint32 D = BODTYPE_DIRY;
const qint32 F = BODTYPE_FILE;

// A message handler is a plain function with no context, so the list it fills is reached through
// this pointer, which must be set before the handler is installed.
QStringList *keptErrors = nullptr;
// Keeps the error lines only: a trace of millions of lines would take
// memory of its own under the limit.
void keepErrors(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.startsWith(QLatin1String("ERROR: ")))
        *keptErrors << message;
}

// Shows the single top-level node; a root with zero or several children gives "<empty>", so a
// refused load is visible as one string.
QString flatShape(const BodTree &tree)
{
    return tree.Root.ChildNodes.size() == 1 ? shape(tree.Root.ChildNodes[0]) : QStringLiteral("<empty>");
}

} // namespace

// Qt Test runs init before each test, so every test starts from a fresh directory.
class TestBodFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void exampleLoadsAndSavesBack();
    void loadTrace();
    void saveTrace();
    void emptyTreeSavesSixteenZeros();
    void dataPrefix_data();
    void dataPrefix();
    void latin1Names_data();
    void latin1Names();
    void tagOtherThanFile_data();
    void tagOtherThanFile();
    void namesResolvedOneByOne();
    void sharedNameDecodedOnce_data();
    void sharedNameDecodedOnce();
    void inexactNamesAtSave_data();
    void inexactNamesAtSave();
    void refusesMalformedFile_data();
    void refusesMalformedFile();
    void loadsExactlyMaxDepth();
    void entryListOutOfMemory();
    void loadRefused_data();
    void loadRefused();
    void failedSaveKeepsOldFile_data();
    void failedSaveKeepsOldFile();

private:
    // Replaced in init; path() resolves a bare name inside the current directory.
    std::unique_ptr<QTemporaryDir> tmp;
    QString path(const QString &name) const { return tmp->filePath(name); }
};

void TestBodFile::init()
{
    // Assigning destroys the previous temporary directory together with its files.
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
}

void TestBodFile::exampleLoadsAndSavesBack()
{
    const QByteArray bytes = exampleBod();
    // 107 = a 27-byte names region + four 16-byte records + the 16-byte footer.
    QCOMPARE(bytes.size(), 107);
    // Bytes 59 to 74 are the third record (27 + 2 × 16): the tag, then a.txt's Size 5, Offset 11
    // and NameOffset 15, each little-endian.
    QCOMPARE(bytes.mid(59, 16).toHex(' '), QByteArray("46 49 4c 45 05 00 00 00 0b 00 00 00 0f 00 00 00"));
    // The footer holds 27 (the names region length, where the records start), the entry count 4, 0
    // and 27.
    QCOMPARE(bytes.right(16), le32(27) + le32(4) + le32(0) + le32(27));
    QVERIFY(writeFile(path("example.bod"), bytes));

    TraceCatcher catcher;
    BodTree tree;
    QVERIFY(tree.Load(path("example.bod")));
    QVERIFY(catcher.errors().isEmpty());
    QCOMPARE(tree.Root.ChildNodes.size(), 1);
    QCOMPARE(flatShape(tree), QStringLiteral("pics[sub[b.txt],a.txt]"));
    QVector<BodEntry> list;
    BodTree::Flatten(list, &tree.Root);
    // A directory's Size is its child count and its Offset is the index of its first child: pics
    // takes entries 1 and 2 (sub, a.txt), and sub takes entry 3 (b.txt).
    QCOMPARE(entryRows(list), entryRows({entry("pics", D, 2, 1, 0), entry("sub", D, 1, 3, 11),
                                   entry("a.txt", F, 5, 11, 15), entry("b.txt", F, 3, 4, 21)}));

    // Written over a longer file, which must not leave a tail behind.
    QVERIFY(writeFile(path("saved.bod"), QByteArray(500, 'x')));
    // Comparing the saved bytes below with the 107-byte image shows that the 500-byte file was
    // truncated.
    tree.Save(path("saved.bod"));
    QVERIFY(catcher.errors().isEmpty());
    QCOMPARE(readFile(path("saved.bod")), bytes);
}

void TestBodFile::loadTrace()
{
    // Footer fields other than the count hold nonsense: traced, never used.
    const QByteArray names("_data/T\0f\0", 10);
    // Records are tag, Size, Offset, NameOffset: T holds one child from entry 1, and f's name
    // starts at byte 8.
    const QVector<Record> records{{"DIRY", 1, 1, 0}, {"FILE", 5, 4, 8}};
    // Only the second footer field, the count 2, must be right; 7777, 5 and 1234 are traced but do
    // not reach the tree.
    QVERIFY(writeFile(path("small.bod"), names + recordBytes(records) + footerBytes({7777, 2, 5, 1234})));

    TraceCatcher catcher;
    BodTree tree;
    QVERIFY(tree.Load(path("small.bod")));
    // The MakeDir counter is shared by the whole process, so the first call's number is read from
    // the trace and the nested call is expected to be one higher.
    const int makeDir = catcher.lines.indexOf(QRegularExpression("MakeDir\\(\\) call  \\d+ .*"));
    QVERIFY(makeDir >= 0);
    const uint call = catcher.lines[makeDir].section(' ', 3, 3).toUInt();
    // Order: the footer fields last first, then each record last field first with its tag as an
    // integer, then the names, then name and type pairs, then the build trace.
    QCOMPARE(catcher.lines, QStringList({
                                "1234 ", "5 ", "2 ", "7777 ", "\n ",
                                "8 ", "4 ", "5 ", "1162627398 ", "\n ",
                                "0 ", "1 ", "1 ", "1498564932 ", "\n ",
                                "\"_data/T\" ", "\"f\" ",
                                "\n ", "\"_data/T\" ,  BODTYPE_DIRY ", "\"f\" ,  BODTYPE_FILE ", "\n ",
                                QStringLiteral("MakeDir() call  %1 , Offset  0 , Children  1 , Workin dir is  \"\" ").arg(call),
                                "Created Diry  \"T\" ",
                                "Creating sub-dirs for  \"T\" ",
                                QStringLiteral("MakeDir() call  %1 , Offset  1 , Children  1 , Workin dir is  \"T\" ").arg(call + 1),
                                "Created File  \"f\" ",
                                "Sub-dirs created ",
                            }));

    // The same archive as the writer lays it out.
    tree.Save(path("small-saved.bod"));
    // Save rewrites the footer with real values, so the nonsense fields do not come back.
    QCOMPARE(readFile(path("small-saved.bod")), bod(names, records));
}

void TestBodFile::saveTrace()
{
    BodTree tree;
    {
        TraceCatcher quiet;
        // The offset 0x41424344 has no zero byte, so the save trace prints its four bytes, least
        // significant first, as "DCBA". The same value in decimal is 1094861636.
        QVERIFY(tree.BuildFromEntries({entry("T", D, 1, 1), entry("f", F, 5, 0x41424344)}));
    }
    TraceCatcher catcher;
    // Each record is traced as Size, tag and Offset items, then a line per entry gives name, type
    // as 0 or 1, Size, Offset and NameOffset.
    tree.Save(path("trace.bod"));
    // Byte items end the line at their first 0 byte.
    QCOMPARE(catcher.lines, QStringList({
                                "\"\x01", "\"\x01", "\"", "\n ",
                                "\"\x05", "\"DCBA\" ", "\"\x08", "\n ",
                                "\"_data/T\" 0 1 1 0 ",
                                "\"f\" 1 5 1094861636 8 ",
                            }));
}

void TestBodFile::emptyTreeSavesSixteenZeros()
{
    BodTree tree;
    {
        TraceCatcher quiet;
        // The quiet catcher swallows the build trace, so the catcher below sees only what Save
        // writes.
        QVERIFY(tree.BuildFromEntries({entry("T", D, 0, 1)}));
        tree.Clear();
    }
    QVERIFY(writeFile(path("empty.bod"), exampleBod()));
    TraceCatcher catcher;
    // An existing longer file and a file not yet created must both end up as the 16-byte footer
    // alone.
    tree.Save(path("empty.bod"));
    BodTree().Save(path("new.bod"));
    // Nothing is traced when there are no entries.
    QVERIFY(catcher.lines.isEmpty());
    QCOMPARE(readFile(path("empty.bod")), QByteArray(16, '\0'));
    QCOMPARE(readFile(path("new.bod")), QByteArray(16, '\0'));
}

void TestBodFile::dataPrefix_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<QString>("reloaded");

    // Columns: the top name's bytes on disk, the name after loading, the bytes Save writes, and
    // the name after loading those.
    QTest::newRow("with prefix") << QByteArray("_data/pics") << "pics" << QByteArray("_data/pics") << "pics";
    QTest::newRow("without prefix") << QByteArray("pics") << "pics" << QByteArray("_data/pics") << "pics";
    QTest::newRow("prefix alone") << QByteArray("_data/") << "" << QByteArray("_data/") << "";
    // The prefix is matched case-sensitively, so "_Data/" counts as part of the name and gets a
    // real prefix added at save.
    QTest::newRow("prefix in other case")
        << QByteArray("_Data/pics") << "_Data/pics" << QByteArray("_data/_Data/pics") << "_Data/pics";
    // Only one prefix is stripped at load. Save adds none to a name that already starts with
    // "_data/", so the second load strips the remaining one.
    QTest::newRow("prefix twice") << QByteArray("_data/_data/x") << "_data/x" << QByteArray("_data/x") << "x";
}

void TestBodFile::dataPrefix()
{
    QFETCH(QByteArray, stored);
    QFETCH(QString, loaded);
    QFETCH(QByteArray, saved);
    QFETCH(QString, reloaded);

    // The child's name looks like a prefixed one too, and is never touched.
    auto file = [](const QByteArray &top) {
        // The child's name sits right after the top name's 0 byte, so its NameOffset is top.size()
        // + 1.
        return bod(top + '\0' + QByteArray("_data/c", 8),
                   {{"DIRY", 1, 1, 0}, {"FILE", 0, 0, quint32(top.size() + 1)}});
    };
    QVERIFY(writeFile(path("prefix.bod"), file(stored)));

    TraceCatcher quiet;
    BodTree tree;
    QVERIFY(tree.Load(path("prefix.bod")));
    // The child still reads "_data/c", because stripping applies to the top entry only.
    QCOMPARE(flatShape(tree), loaded + "[_data/c]");
    tree.Save(path("prefix-saved.bod"));
    QCOMPARE(readFile(path("prefix-saved.bod")), file(saved));
    QVERIFY(tree.Load(path("prefix-saved.bod")));
    QCOMPARE(flatShape(tree), reloaded + "[_data/c]");
}

void TestBodFile::latin1Names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("stored");

    QTest::newRow("plain letters") << "abcd" << QByteArray("abcd");
    QTest::newRow("latin-1") << QString::fromUtf8("caf\u00e9\u00ff") << QByteArray("caf\xe9\xff");
    // A character above U+00FF cannot be stored in one byte and is written as "?".
    QTest::newRow("above U+00FF") << QString::fromUtf8("\u20acuro") << QByteArray("?uro");
    // A surrogate pair is two UTF-16 units, so it becomes two "?" bytes.
    QTest::newRow("surrogate pair") << QString::fromUtf8("a\U0001F600") << QByteArray("a??");
}

void TestBodFile::latin1Names()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, stored);

    TraceCatcher quiet;
    BodTree tree;
    QVERIFY(tree.BuildFromEntries({entry("T", D, 2, 1), entry(name, F, 0, 0), entry("z", F, 0, 0)}));
    tree.Save(path("latin1.bod"));
    // One byte per UTF-16 unit, so z's offset is as for plain letters.
    const quint32 z = 8 + quint32(name.size()) + 1;
    QCOMPARE(readFile(path("latin1.bod")),
             bod(QByteArray("_data/T\0", 8) + stored + '\0' + "z" + '\0',
                 {{"DIRY", 2, 1, 0}, {"FILE", 0, 0, 8}, {"FILE", 0, 0, z}}));

    QVERIFY(tree.Load(path("latin1.bod")));
    // The name read back is the stored bytes taken as Latin-1, so "?" replaces what was lost.
    QCOMPARE(tree.Root.ChildNodes[0].ChildNodes[0].Name, QString::fromLatin1(stored));
}

void TestBodFile::tagOtherThanFile_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QByteArray>("savedTag");

    QTest::newRow("FILE") << QByteArray("FILE") << "T[s,f]" << QByteArray("FILE");
    // Only the exact tag "FILE" loads as a file; lower case, zero bytes and other letters all load
    // as a directory.
    QTest::newRow("lower case") << QByteArray("file") << "T[s[g],f]" << QByteArray("DIRY");
    QTest::newRow("zero bytes") << QByteArray(4, '\0') << "T[s[g],f]" << QByteArray("DIRY");
    QTest::newRow("other letters") << QByteArray("XFIL") << "T[s[g],f]" << QByteArray("DIRY");
}

void TestBodFile::tagOtherThanFile()
{
    QFETCH(QByteArray, tag);
    QFETCH(QString, loaded);
    QFETCH(QByteArray, savedTag);

    // s's Size and Offset name the block [g] when s is a directory.
    QVERIFY(writeFile(path("tag.bod"), bod(QByteArray("_data/T\0s\0f\0g\0", 14),
                                           {{"DIRY", 2, 1, 0}, {tag, 1, 3, 8}, {"FILE", 1, 0, 10}, {"FILE", 2, 0, 12}})));
    TraceCatcher quiet;
    BodTree tree;
    QVERIFY(tree.Load(path("tag.bod")));
    // As a file, s leaves g at entry 3 unreached, and g is then dropped; as a directory, s takes g
    // with Size 1 and Offset 3.
    QCOMPARE(flatShape(tree), loaded);

    tree.Save(path("tag-saved.bod"));
    const QByteArray saved = readFile(path("tag-saved.bod"));
    // The footer's first field is where the records start; 16 bytes further on is the second
    // record, s's tag.
    const quint32 table = qFromLittleEndian<quint32>(saved.constData() + saved.size() - 16);
    QCOMPARE(saved.mid(table + 16, 4), savedTag);
}

void TestBodFile::namesResolvedOneByOne()
{
    // The last name runs to the end of the names region without a 0 byte.
    const QByteArray names("_data/T\0shared\0tail", 19);
    QVERIFY(writeFile(path("names.bod"), bod(names, {{"DIRY", 5, 1, 0}, {"FILE", 0, 0, 8}, {"FILE", 0, 0, 8},
                                                     {"FILE", 0, 0, 10}, {"FILE", 0, 0, 15}, {"FILE", 0, 0, 19}})));
    TraceCatcher quiet;
    BodTree tree;
    QVERIFY(tree.Load(path("names.bod")));
    // Offset 8 twice gives "shared", 10 starts inside it ("ared"), 15 runs to the end of the
    // region ("tail"), and 19, at the very end, gives an empty name.
    QCOMPARE(flatShape(tree), QStringLiteral("T[shared,shared,ared,tail,]"));

    // Many entries may share one name as long as a file system's names are.
    const QString longest(255, 'n');
    QVector<Record> sharing{{"DIRY", 500, 1, 0}};
    for (int i = 0; i < 500; ++i)
        sharing.append({"FILE", 0, 0, 8});
    // The 255-character name has no 0 byte; it ends with the names region.
    QVERIFY(writeFile(path("sharing.bod"), bod(QByteArray("_data/T\0", 8) + longest.toLatin1(), sharing)));
    QVERIFY(tree.Load(path("sharing.bod")));
    QCOMPARE(tree.Root.ChildNodes[0].ChildNodes.size(), 500);
    QCOMPARE(tree.Root.ChildNodes[0].ChildNodes.last().Name, longest);
}

void TestBodFile::sharedNameDecodedOnce_data()
{
    QTest::addColumn<QByteArray>("names");
    QTest::addColumn<QVector<quint32>>("offsets");

    // The top record's name, "_data/T" and its 0 byte, takes bytes 0 to 7, so file names start at
    // 8.
    const QByteArray top("_data/T\0", 8);
    // In the first row, three 1,000-character reads total 3,000 characters, beyond 1,009 + 4 × 255
    // = 2,029.
    const QByteArray thousand(1000, 'n');
    // Three files of one 1,000-character name: more than the names region
    // plus 255 per entry if each were counted, yet the file is well formed.
    QTest::newRow("three share a long name") << top + thousand + '\0' << QVector<quint32>{8, 8, 8};
    // Offsets that do not rise, in a names region small for the entry count.
    QTest::newRow("shared out of order, small region")
        << top + QByteArray("a\0b\0", 4) << QVector<quint32>{10, 8, 10, 8, 10, 8, 10};
    // A names region much larger than the entry count.
    QTest::newRow("shared out of order, large region")
        << top + thousand + '\0' + QByteArray("b\0", 2) + QByteArray(300, 'z') << QVector<quint32>{1009, 8, 1009, 8, 1011};
}

void TestBodFile::sharedNameDecodedOnce()
{
    QFETCH(QByteArray, names);
    QFETCH(QVector<quint32>, offsets);

    // The top directory holds every file, from entry 1.
    QVector<Record> records{{"DIRY", quint32(offsets.size()), 1, 0}};
    for (quint32 offset : offsets)
        records.append({"FILE", 0, 0, offset});
    QVERIFY(writeFile(path("shared.bod"), bod(names, records)));
    TraceCatcher catcher;
    BodTree tree;
    QVERIFY2(tree.Load(path("shared.bod")), qPrintable(catcher.errors().join('\n')));

    const QVector<BodNode> &files = tree.Root.ChildNodes[0].ChildNodes;
    QCOMPARE(files.size(), offsets.size());
    // Each expected name runs from its offset to the next 0 byte, or to the end of the region when
    // there is none.
    for (qsizetype i = 0; i < files.size(); ++i) {
        const qsizetype end = names.indexOf('\0', offsets[i]);
        QCOMPARE(files[i].Name, QString::fromLatin1(names.mid(offsets[i], end < 0 ? -1 : end - offsets[i])));
        // Entries of one offset hold one string, not copies of it.
        for (qsizetype j = 0; j < i; ++j)
            if (offsets[j] == offsets[i])
                QCOMPARE(files[i].Name.constData(), files[j].Name.constData());
    }
}

void TestBodFile::inexactNamesAtSave_data()
{
    QTest::addColumn<QString>("top");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("errors");

    // Each expected line is this head, the full path with escapes, and the bytes actually stored.
    const QString head("ERROR: Cannot Save name ' ");
    // "?" is itself Latin-1, so it is stored exactly and causes no error line.
    QTest::newRow("plain") << "T" << "d" << "?.txt" << QStringList();
    QTest::newRow("e acute, Latin-1") << "T" << QString::fromUtf8("caf\u00e9") << QString::fromUtf8("\u00e9.txt")
                                      << QStringList();
    QTest::newRow("euro sign")
        << "T" << "d" << QString::fromUtf8("\u20ac.txt")
        << QStringList{head + "\"T/d/\\u20ac.txt\" ', Reason:  stored as \"?.txt\" "};
    QTest::newRow("above U+FFFF") << "T" << "d" << QString::fromUtf8("a\U0001F600")
                                  << QStringList{head + "\"T/d/a\\U0001f600\" ', Reason:  stored as \"a??\" "};
    QTest::newRow("lone surrogate") << "T" << "d" << QString(QChar(0xD800))
                                    << QStringList{head + "\"T/d/\\ud800\" ', Reason:  stored as \"?\" "};
    // The stored name stops at the 0 byte, so "a" is all that loads back.
    QTest::newRow("U+0000 inside")
        << "T" << "d" << QString("a") + QChar(0) + "b"
        << QStringList{head + "\"T/d/a\\x00b\" ', Reason:  stored as \"a\", a name ending at its first \\u0000 "};
    // Written without a further prefix, so it is read back without its own.
    QTest::newRow("top already prefixed")
        << "_data/x" << "d" << "f" << QStringList{head + "\"_data/x\" ', Reason:  stored as \"x\" "};
    // Each name gets its own line; a path shows its other names exactly too.
    QTest::newRow("top, directory and file")
        << QString::fromUtf8("\u0152") << QString::fromUtf8("\u00e9\\\u20ac") << QString::fromUtf8("\u20ac")
        << QStringList{head + "\"\\u0152\" ', Reason:  stored as \"?\" ",
                       head + "\"\\u0152/\\xe9\\\\\\u20ac\" ', Reason:  stored as \"\\xe9\\\\?\" ",
                       head + "\"\\u0152/\\xe9\\\\\\u20ac/\\u20ac\" ', Reason:  stored as \"?\" "};
}

void TestBodFile::inexactNamesAtSave()
{
    QFETCH(QString, top);
    QFETCH(QString, dir);
    QFETCH(QString, file);
    QFETCH(QStringList, errors);

    BodTree tree;
    {
        TraceCatcher quiet;
        QVERIFY(tree.BuildFromEntries({entry(top, D, 2, 1), entry(dir, D, 1, 3), entry("z", F, 0, 0),
                                       entry(file, F, 4, 7)}));
    }
    TraceCatcher catcher;
    tree.Save(path("names.bod"));
    QCOMPARE(catcher.errors(), errors);
    // The lines follow the summary; the save itself is as it always was:
    // one byte per UTF-16 unit, "?" above U+00FF.
    QCOMPARE(catcher.lines.mid(catcher.lines.size() - errors.size()), errors);
    // Save adds "_data/" only when the top name lacks it, which is why the already-prefixed row
    // reads back as "x".
    const QByteArray t = (top.startsWith("_data/") ? top.toLatin1() : "_data/" + top.toLatin1()) + '\0';
    const QByteArray d = dir.toLatin1() + '\0';
    // The file's name follows t, d and "z\0"; for the plain row that is 8 + 2 + 2 = 12.
    const quint32 fileAt = quint32(t.size() + d.size() + 2);
    // d's Size 1 and Offset 3 make the last entry its child, so the tree is top[d[file],z].
    QCOMPARE(readFile(path("names.bod")),
             bod(t + d + QByteArray("z\0", 2) + file.toLatin1() + '\0',
                 {{"DIRY", 2, 1, 0}, {"DIRY", 1, 3, quint32(t.size())}, {"FILE", 0, 0, quint32(t.size() + d.size())},
                  {"FILE", 4, 7, fileAt}}));
}

void TestBodFile::refusesMalformedFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");

    const QByteArray names("_data/T\0f\0", 10);
    // A well-formed pair of records that the rows below pair with footers that do not agree with
    // it.
    const QVector<Record> two{{"DIRY", 1, 1, 0}, {"FILE", 0, 0, 8}};

    QTest::newRow("empty file") << QByteArray() << "shorter than";
    QTest::newRow("15 bytes") << QByteArray(15, '\0') << "shorter than";
    // Sixteen bytes form a complete footer whose count is 0.
    QTest::newRow("16 zero bytes") << QByteArray(16, '\0') << "entry count is 0";
    QTest::newRow("count 0 behind names") << names + footerBytes({10, 0, 0, 10}) << "entry count is 0";
    // A count of 3 needs 48 bytes of records before the footer, but only 32 are there.
    QTest::newRow("one record short") << names + recordBytes(two) + footerBytes({10, 3, 0, 10}) << "entries need";
    // 16 x 0x10000001 wraps to 16 in 32 bits, which the file would satisfy.
    QTest::newRow("count wraps in 32 bits")
        << names + recordBytes(two) + footerBytes({10, 0x10000001, 0, 10}) << "entries need";
    QTest::newRow("huge count") << names + recordBytes(two) + footerBytes({10, 0xFFFFFFFF, 0, 10}) << "entries need";
    // Offset 11 lies beyond the 10-byte names region.
    QTest::newRow("name past the names region")
        << bod(names, {{"DIRY", 1, 1, 0}, {"FILE", 0, 0, 11}}) << "names region";
    // T claims entries 1 and 2, but the list ends after entry 1.
    QTest::newRow("block past the end") << bod(names, {{"DIRY", 2, 1, 0}, {"FILE", 0, 0, 8}}) << "past the end";
    // T takes entries 1 and 2, and a's block at 2 takes entry 2 a second time.
    QTest::newRow("entry reached twice")
        << bod(QByteArray("_data/T\0a\0b\0", 12), {{"DIRY", 2, 1, 0}, {"DIRY", 1, 2, 8}, {"FILE", 0, 0, 10}})
        << "reached twice";
    // a's block at entry 0 leads back to T.
    QTest::newRow("cycle") << bod(names, {{"DIRY", 1, 1, 0}, {"DIRY", 1, 0, 8}}) << "reached twice";
    QTest::newRow("nested too deep") << bodFromEntries(directoryChain(BodTree::MaxDepth + 1)) << "nested deeper";
    // 99 entries read 99 different tails of one unterminated 4,000-byte
    // name: 390,000 characters out of a file of 5,600 bytes.
    QVector<Record> tails{{"DIRY", 99, 1, 0}};
    for (quint32 i = 0; i < 99; ++i)
        tails.append({"FILE", 0, 0, 8 + i});
    QTest::newRow("names out of all proportion")
        << bod(QByteArray("_data/T\0", 8) + QByteArray(4000, 'x'), tails) << "add up to more than";
}

void TestBodFile::refusesMalformedFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);

    // Loading a good file first makes the refusal prove that it clears a tree that held entries.
    QVERIFY(writeFile(path("example.bod"), exampleBod()));
    QVERIFY(writeFile(path("bad.bod"), bytes));
    BodTree tree;
    {
        TraceCatcher quiet;
        QVERIFY(tree.Load(path("example.bod")));
    }
    TraceCatcher catcher;
    QVERIFY(!tree.Load(path("bad.bod")));
    QVERIFY(tree.Root.ChildNodes.isEmpty());
    const QStringList errors = catcher.errors();
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].contains(QStringLiteral(" \"%1\" ").arg(path("bad.bod"))) && errors[0].contains(why),
             qPrintable(errors[0]));
    // No MakeDir line means the file is refused before the tree build begins.
    QVERIFY(catcher.lines.filter(QRegularExpression("^MakeDir")).isEmpty());
}

// A file whose entry list does not fit beside it: the load ends with its
// line and an empty tree, and the program lives.
void TestBodFile::entryListOutOfMemory()
{
    // The check relies on an address-space limit, which the sanitizers' own reservations would
    // exceed.
    if (UnderSanitizer)
        QSKIP("the sanitizers reserve more address space than the limit");
    // One top directory of files that share one name: the list of entries
    // in memory is more than twice the size of the file.
    const quint32 files = 2000000;
    QByteArray bytes("_data/T\0f\0", 10);
    // 10 name bytes plus files + 2 sixteen-byte units: one record per file, one for T, and the
    // footer.
    bytes.reserve(10 + 16 * (qint64(files) + 2));
    // Written in place: a list of two million records would take more
    // memory than the file.
    const auto put = [&](quint32 value) { appendLe32(bytes, value); };
    bytes.append("DIRY");
    put(files), put(1), put(0);
    for (quint32 i = 0; i < files; ++i)
        bytes.append("FILE"), put(0), put(0), put(8);
    // The count includes the top directory, hence files + 1.
    bytes += footerBytes({10, files + 1, 0, 10});
    QVERIFY(writeFile(path("big.bod"), bytes));
    // The room allowed is the file's size plus half of what the entries need, too little for the
    // full list.
    const qint64 room = bytes.size() + qint64(sizeof(BodEntry)) * files / 2;
    // The roughly 32 MB image is released before the load runs.
    bytes = QByteArray();

    bool clean = false;
    const QStringList lines = runInChild([] {}, [&] {
        BodTree tree;
        QStringList errors;
        // The handler keeps only ERROR lines, so the trace of two million entries does not use up
        // the limited room.
        keptErrors = &errors;
        const QtMessageHandler previous = qInstallMessageHandler(keepErrors);
        bool loaded = false;
        {
            // The limit is scoped to the load, so restoring the handler and printing afterwards
            // run without it.
            const AddressSpaceRoom limit(room);
            loaded = tree.Load(path("big.bod"));
        }
        // With the previous handler back, the kept lines and the result line below are printed
        // after the limit ends, and the parent reads them.
        qInstallMessageHandler(previous);
        for (const QString &line : std::as_const(errors))
            qDebug().noquote() << line;
        qDebug().noquote() << QStringLiteral("loaded %1 tree %2").arg(loaded).arg(tree.Root.ChildNodes.size());
    }, &clean);
    // The child must end normally after the failed allocation, not crash.
    QVERIFY(clean);
    const QStringList errors = TraceCatcher::errors(lines);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith(QStringLiteral("ERROR: Cannot Read file ' \"%1\" '").arg(path("big.bod"))),
             qPrintable(errors[0]));
    // "loaded 0 tree 0" means Load returned false and left the root with no children.
    QCOMPARE(lines.last(), QStringLiteral("loaded 0 tree 0"));
}

void TestBodFile::loadsExactlyMaxDepth()
{
    // A chain exactly MaxDepth deep is the deepest accepted; the MaxDepth + 1 row in
    // refusesMalformedFile is refused.
    const QByteArray bytes = bodFromEntries(directoryChain(BodTree::MaxDepth));
    QVERIFY(writeFile(path("deep.bod"), bytes));
    TraceCatcher quiet;
    BodTree tree;
    QVERIFY(tree.Load(path("deep.bod")));
    QVERIFY(quiet.errors().isEmpty());
    QCOMPARE(depthOf(tree.Root.ChildNodes[0]), BodTree::MaxDepth);
    tree.Save(path("deep-saved.bod"));
    // Saving the deep tree reproduces the input byte for byte.
    QCOMPARE(readFile(path("deep-saved.bod")), bytes);
}

void TestBodFile::loadRefused_data()
{
    addUnloadableRows();
}

void TestBodFile::loadRefused()
{
    QVERIFY(writeFile(path("example.bod"), exampleBod()));
    BodTree tree;
    {
        TraceCatcher quiet;
        QVERIFY(tree.Load(path("example.bod")));
    }
    // The probe reports Load's result and the tree's shape. The last two arguments are the shapes
    // for the loaded example and for a refused load.
    checkUnloadable(
        tmp->path(), "ERROR: Cannot open file '",
        [&](const QString &file) {
            const bool ok = tree.Load(file);
            return QStringLiteral("%1 %2").arg(ok ? "true" : "false", flatShape(tree));
        },
        "pics[sub[b.txt],a.txt]", "<empty>");
}

void TestBodFile::failedSaveKeepsOldFile_data()
{
    addFailedSaveRows();
}

void TestBodFile::failedSaveKeepsOldFile()
{
    QFETCH(bool, cutShort);
    QFETCH(bool, oldFile);

    BodTree tree;
    {
        TraceCatcher quiet;
        QVERIFY(tree.BuildFromEntries({entry("pics", D, 2, 1), entry("sub", D, 1, 3), entry("a.txt", F, 5, 11),
                                       entry("b.txt", F, 3, 4)}));
    }
    // Describes the save target: its directory, file name, optional old contents, and whether the
    // write is cut short.
    FailedSave failure;
    failure.dir = path("out");
    failure.name = "a.bod";
    if (oldFile)
        failure.old = "old directory file";
    failure.cutShort = cutShort;
    // The fixture drives the failure and checks the old file afterwards; this test only supplies
    // the Save call.
    checkFailedSave(failure, [&](const QString &target) { tree.Save(target); });
}

QTEST_GUILESS_MAIN(TestBodFile)
#include "tst_bodfile.moc"
