/*
 * Qt Test cases for BodTree's entry-list side: BuildFromEntries turns a flat list of BodEntry into
 * BodNode children under Root, Flatten writes a tree back as a list, and PrintTree lists names
 * indented by depth. Lists are built with entry(), and shape() renders a node as nested brackets.
 * Each directory entry's Size and Offset name a block of consecutive entries as its children.
 * Flatten recomputes those offsets, and malformed lists are refused with one ERROR line and an
 * emptied tree. makeDirTraceNumbersEveryCall depends on running first, because the MakeDir counter
 * is shared by the whole process.
 */
#include "archivefixture.h"
#include "bodtree.h"
#include "tracecatcher.h"
#include "treetext.h"

#include <QTextStream>
#include <QtTest>

#include <algorithm>

namespace {

// Type codes as the entry() helper and BodNode::Type use them.
const qint32 D = BODTYPE_DIRY;
const qint32 F = BODTYPE_FILE;

// T holds the directories a and c and the file b; a holds the directory x and
// the file y; x holds z; c holds w. Archive order, each name at its own offset.
QVector<BodEntry> workedExample()
{
    // T's block is entries 1 to 3, a's is 4 and 5, x's is 6 and c's is 7. NameOffsets 100 to 107
    // differ, so a node that took the wrong entry's fields shows up.
    return {entry("T", D, 3, 1, 100), entry("a", D, 2, 4, 101), entry("c", D, 1, 7, 102),
            entry("b", F, 30, 40, 103), entry("x", D, 1, 6, 104), entry("y", F, 5, 70, 105),
            entry("z", F, 0, 75, 106), entry("w", F, 9, 75, 107)};
}

// Children appear in block order: a and c before the file b, because that is their order in T's
// block.
const QString WorkedShape = QStringLiteral("T[a[x[z],y],c[w],b]");

// Every node holds exactly the fields of the entry of the same name.
void checkNodesCarryEntries(const BodNode &node, const QVector<BodEntry> &entries)
{
    for (const BodNode &child : node.ChildNodes) {
        // Entries are matched by name, so every list passed here must use distinct names.
        auto it = std::find_if(entries.begin(), entries.end(), [&](const BodEntry &e) { return e.Name == child.Name; });
        QVERIFY2(it != entries.end(), qPrintable(child.Name));
        QCOMPARE(entryRows({entry(child.Name, child.Type, child.Size, child.Offset, child.NameOffset)}),
                 entryRows({*it}));
        if (child.Type == D)
            checkNodesCarryEntries(child, entries);
    }
}

} // namespace

// Qt Test calls the slots in the order they are declared.
class TestBodTree : public QObject
{
    Q_OBJECT

private slots:
    // Must stay first: the call counter starts at 0 with the first build of
    // the process and is never reset.
    void makeDirTraceNumbersEveryCall();
    void buildAndFlatten_data();
    void buildAndFlatten();
    void emptyTreeFlattensToNothing();
    void printTreeIndentsByDepth();
    void childByIndex_data();
    void childByIndex();
    void refusesMalformedList_data();
    void refusesMalformedList();
    void buildsExactlyMaxDepth();
};

void TestBodTree::makeDirTraceNumbersEveryCall()
{
    BodTree tree;
    TraceCatcher catcher;
    // The first call, number 0, is for the top entry itself: Offset 0, one child, and an empty
    // working directory.
    QVERIFY(tree.BuildFromEntries({entry("T", D, 2, 1), entry("f", F, 3, 0), entry("g", F, 0, 3)}));
    QCOMPARE(catcher.lines, QStringList({
                                "MakeDir() call  0 , Offset  0 , Children  1 , Workin dir is  \"\" ",
                                "Created Diry  \"T\" ",
                                "Creating sub-dirs for  \"T\" ",
                                "MakeDir() call  1 , Offset  1 , Children  2 , Workin dir is  \"T\" ",
                                "Created File  \"f\" ",
                                "Created File  \"g\" ",
                                "Sub-dirs created ",
                            }));

    // The numbering runs on, and an empty directory is still expanded.
    catcher.lines.clear();
    // e has no children but still gets its own MakeDir call, with Children 0 and a matching
    // "Sub-dirs created".
    QVERIFY(tree.BuildFromEntries({entry("T", D, 1, 1), entry("e", D, 0, 5)}));
    QCOMPARE(catcher.lines, QStringList({
                                "MakeDir() call  2 , Offset  0 , Children  1 , Workin dir is  \"\" ",
                                "Created Diry  \"T\" ",
                                "Creating sub-dirs for  \"T\" ",
                                "MakeDir() call  3 , Offset  1 , Children  1 , Workin dir is  \"T\" ",
                                "Created Diry  \"e\" ",
                                "Creating sub-dirs for  \"e\" ",
                                "MakeDir() call  4 , Offset  5 , Children  0 , Workin dir is  \"e\" ",
                                "Sub-dirs created ",
                                "Sub-dirs created ",
                            }));
    QCOMPARE(shape(tree.Root.ChildNodes.at(0)), QStringLiteral("T[e[]]"));
}

void TestBodTree::buildAndFlatten_data()
{
    QTest::addColumn<QVector<BodEntry>>("input");
    QTest::addColumn<QString>("expectedShape");
    QTest::addColumn<QVector<BodEntry>>("flattened");

    // Flatten emits each directory's children as one block, with blocks in depth-first order of
    // their directories: T's, a's, x's, then c's. Offsets come out as 1, 4, 6 and 7.
    QTest::newRow("worked example") << workedExample() << WorkedShape << workedExample();
    // Same tree, c's block before a's: flattening gives back archive order.
    QTest::newRow("other well-formed order")
        << QVector<BodEntry>{entry("T", D, 3, 1, 100), entry("a", D, 2, 5, 101), entry("c", D, 1, 4, 102),
                             entry("b", F, 30, 40, 103), entry("w", F, 9, 75, 107), entry("x", D, 1, 7, 104),
                             entry("y", F, 5, 70, 105), entry("z", F, 0, 75, 106)}
        << WorkedShape << workedExample();
    // An empty directory's Offset becomes the list length at the point its block would start, here
    // 1, while its NameOffset 5 is kept.
    QTest::newRow("lone empty top directory")
        << QVector<BodEntry>{entry("T", D, 0, 77, 5)} << QStringLiteral("T[]")
        << QVector<BodEntry>{entry("T", D, 0, 1, 5)};
    // e's Offset 9 is rewritten to 3, the length of the three-entry list.
    QTest::newRow("empty directory reached last")
        << QVector<BodEntry>{entry("T", D, 2, 1), entry("f", F, 3, 4), entry("e", D, 0, 9)}
        << QStringLiteral("T[f,e[]]")
        << QVector<BodEntry>{entry("T", D, 2, 1), entry("f", F, 3, 4), entry("e", D, 0, 3)};
    // Entries no block reaches are never looked at, even broken ones.
    QTest::newRow("unreached entries left out")
        << QVector<BodEntry>{entry("T", D, 1, 2), entry("junk", F, 1, 1), entry("f", F, 2, 2), entry("bad", D, 9, 0)}
        << QStringLiteral("T[f]") << QVector<BodEntry>{entry("T", D, 1, 1), entry("f", F, 2, 2)};
    // Files keep Size and Offset even when they look like a block; any type
    // other than a directory is a file.
    QTest::newRow("files never expanded")
        << QVector<BodEntry>{entry("T", D, 2, 1), entry("f", F, 1, 0), entry("g", 7, 2, 0)}
        << QStringLiteral("T[f,g]")
        << QVector<BodEntry>{entry("T", D, 2, 1), entry("f", F, 1, 0), entry("g", 7, 2, 0)};
}

void TestBodTree::buildAndFlatten()
{
    QFETCH(QVector<BodEntry>, input);
    QFETCH(QString, expectedShape);
    QFETCH(QVector<BodEntry>, flattened);

    TraceCatcher quiet;
    BodTree tree;
    QVERIFY(tree.BuildFromEntries(input));
    // The root is an unnamed directory whose only child is the top entry.
    QCOMPARE(tree.Root.Type, D);
    QVERIFY(tree.Root.Name.isNull());
    QCOMPARE(tree.Root.ChildNodes.size(), 1);
    QCOMPARE(shape(tree.Root.ChildNodes[0]), expectedShape);
    // Nodes keep what the list said; only flattening recomputes directories.
    checkNodesCarryEntries(tree.Root, input);

    QVector<BodEntry> flat;
    // Flatten appends to the list it is given.
    BodTree::Flatten(flat, &tree.Root);
    QCOMPARE(entryRows(flat), entryRows(flattened));

    // Building from the flattened list and flattening again must give the same list, so Flatten's
    // output is a fixed point.
    BodTree again;
    QVERIFY(again.BuildFromEntries(flat));
    QVector<BodEntry> flatAgain;
    BodTree::Flatten(flatAgain, &again.Root);
    QCOMPARE(entryRows(flatAgain), entryRows(flattened));
}

void TestBodTree::emptyTreeFlattensToNothing()
{
    BodTree tree;
    QVector<BodEntry> flat;
    // A default tree's root has no children, so nothing is appended.
    BodTree::Flatten(flat, &tree.Root);
    QVERIFY(flat.isEmpty());

    TraceCatcher quiet;
    QVERIFY(tree.BuildFromEntries(workedExample()));
    // Clear drops the children but leaves the root a directory.
    tree.Clear();
    QVERIFY(tree.Root.ChildNodes.isEmpty());
    QCOMPARE(tree.Root.Type, D);
    BodTree::Flatten(flat, &tree.Root);
    QVERIFY(flat.isEmpty());
}

void TestBodTree::printTreeIndentsByDepth()
{
    TraceCatcher quiet;
    BodTree tree;
    QVERIFY(tree.BuildFromEntries(workedExample()));
    const QString listing = QStringLiteral("T\n"
                                           "    a\n"
                                           "        x\n"
                                           "            z\n"
                                           "        y\n"
                                           "    c\n"
                                           "        w\n"
                                           "    b\n");
    for (int round = 0; round < 2; ++round) { // the depth is back where it started
        QString out;
        QTextStream stream(&out);
        // Each level is indented four more spaces than its parent.
        BodTree::PrintTree(&tree.Root, stream);
        stream.flush();
        QCOMPARE(out, listing);
    }
    // The node passed in is not listed; its children start unindented.
    QString out;
    QTextStream stream(&out);
    // Node "a" is reached through GetChild twice: T, then a.
    BodTree::PrintTree(tree.Root.GetChild(0)->GetChild(0), stream);
    stream.flush();
    QCOMPARE(out, QStringLiteral("x\n    z\ny\n"));
}

void TestBodTree::childByIndex_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("left");

    // An index below 0, equal to the count or far beyond it makes GetChild return the node itself,
    // and RemoveChild leaves the children as they were.
    QTest::newRow("-1") << -1 << "T" << "T[a,b,c]";
    QTest::newRow("count") << 3 << "T" << "T[a,b,c]";
    QTest::newRow("far out") << 1000000 << "T" << "T[a,b,c]";
    QTest::newRow("middle") << 1 << "b" << "T[a,c]";
    QTest::newRow("last") << 2 << "c" << "T[a,b]";
}

void TestBodTree::childByIndex()
{
    QFETCH(int, index);
    QFETCH(QString, got);
    QFETCH(QString, left);

    BodNode node(BODTYPE_DIRY);
    node.Name = "T";
    for (const char *name : {"a", "b", "c"}) {
        BodNode child(BODTYPE_FILE);
        child.Name = name;
        node.AddChild(child);
    }
    BodNode *child = node.GetChild(index);
    QCOMPARE(child->Name, got);
    if (got == "T")
        QCOMPARE(child, &node);
    else
        QCOMPARE(child, &node.ChildNodes[index]);

    // A valid index removes that child and moves the later ones up.
    node.RemoveChild(index);
    QCOMPARE(shape(node), left);
}

void TestBodTree::refusesMalformedList_data()
{
    QTest::addColumn<QVector<BodEntry>>("input");
    QTest::addColumn<QString>("why");

    QTest::newRow("empty list") << QVector<BodEntry>{} << "empty";
    QTest::newRow("block past the end")
        << QVector<BodEntry>{entry("T", D, 2, 1), entry("f", F, 0, 0)} << "past the end";
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, which would pass a check done in that width.
    QTest::newRow("block wraps in 32 bits")
        << QVector<BodEntry>{entry("T", D, 2, 0xFFFFFFFF), entry("f", F, 0, 0)} << "past the end";
    // a and b both claim entry 3.
    QTest::newRow("blocks overlap")
        << QVector<BodEntry>{entry("T", D, 2, 1), entry("a", D, 1, 3), entry("b", D, 1, 3), entry("f", F, 0, 0)}
        << "reached twice";
    // a's block at entry 0 reaches T again.
    QTest::newRow("block holds the top entry")
        << QVector<BodEntry>{entry("T", D, 1, 1), entry("a", D, 1, 0)} << "reached twice";
    // a sits at index 1 and its block starts at 1.
    QTest::newRow("directory holds itself")
        << QVector<BodEntry>{entry("T", D, 1, 1), entry("a", D, 1, 1)} << "reached twice";
    // b's block at 1 leads back to a, its own parent.
    QTest::newRow("cycle through an ancestor")
        << QVector<BodEntry>{entry("T", D, 1, 1), entry("a", D, 1, 2), entry("b", D, 1, 1)} << "reached twice";
    QTest::newRow("nested too deep") << directoryChain(BodTree::MaxDepth + 1) << "nested deeper";
}

void TestBodTree::refusesMalformedList()
{
    QFETCH(QVector<BodEntry>, input);
    QFETCH(QString, why);

    BodTree tree;
    {
        TraceCatcher quiet;
        // The tree starts full, so the refusal must be seen to clear it.
        QVERIFY(tree.BuildFromEntries(workedExample()));
    }
    TraceCatcher catcher;
    QVERIFY(!tree.BuildFromEntries(input));
    QVERIFY(tree.Root.ChildNodes.isEmpty());
    // The refusal writes a single line and no MakeDir trace.
    QCOMPARE(catcher.lines.size(), 1);
    QVERIFY2(catcher.lines[0].startsWith("ERROR: ") && catcher.lines[0].contains(why), qPrintable(catcher.lines[0]));
}

void TestBodTree::buildsExactlyMaxDepth()
{
    const QVector<BodEntry> chain = directoryChain(BodTree::MaxDepth);
    TraceCatcher quiet;
    BodTree tree;
    QVERIFY(tree.BuildFromEntries(chain));
    QVERIFY(quiet.errors().isEmpty());
    QCOMPARE(depthOf(tree.Root.ChildNodes[0]), BodTree::MaxDepth);
    QVector<BodEntry> flat;
    BodTree::Flatten(flat, &tree.Root);
    // The chain is already in flattened form, so Flatten returns it unchanged.
    QCOMPARE(entryRows(flat), entryRows(chain));
}

QTEST_GUILESS_MAIN(TestBodTree)
#include "tst_bodtree.moc"
