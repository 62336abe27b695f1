/*
 * Checks how one Trace statement turns each kind of item into text, and that a disabled debug
 * category drops the line altogether. Each case writes while a TraceCatcher is alive and compares
 * the lines it collected with a single expected string.
 */
#include "trace.h"
#include "tracecatcher.h"

#include <QLoggingCategory>
#include <QtTest>

class TestTrace : public QObject
{
    Q_OBJECT

private slots:
    void formatsItems_data();
    void formatsItems();
    void offSkipsTheLine();
};

void TestTrace::formatsItems_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("expected");

    QTest::newRow("text-keeps-own-blank") << 0 << QString("MakeDir() call  0 ");
    QTest::newRow("string-in-plain-quotes") << 1 << QString("Created File  \"a\\b\"c\" ");
    QTest::newRow("latin1-and-question-mark") << 2 << QString::fromUtf8("\"\u00e9?\" ");
    QTest::newRow("bytes-cut-at-zero") << 3 << QString("\"\x05");
    QTest::newRow("numbers-signed-unsigned") << 4 << QString("-1 4294967295 ");
    QTest::newRow("newline-line") << 5 << QString("\n ");
    QTest::newRow("empty-string") << 6 << QString("BuildViewTree():  \"\" has 1 children ");
}

void TestTrace::formatsItems()
{
    QFETCH(int, which);
    QFETCH(QString, expected);
    TraceCatcher catcher;
    // The data column can hold only one type, so the row's index picks the statement, each with
    // items of its own types.
    switch (which) {
    case 0: Trace() << "MakeDir() call " << quint32(0); break;
    case 1: Trace() << "Created File " << QString("a\\b\"c"); break;
    case 2: Trace() << QString::fromUtf8("\u00e9\u20ac"); break;
    case 3: Trace() << QByteArray("\x05\0\0\0", 4); break;
    case 4: Trace() << qint32(-1) << quint32(0xFFFFFFFF); break;
    case 5: Trace() << "\n"; break;
    case 6: Trace() << "BuildViewTree(): " << QString() << "has" << 1 << "children"; break;
    }
    // A list of exactly one: every statement must come out as a single line, with all its items
    // joined in it.
    QCOMPARE(catcher.lines, QStringList{expected});
}

void TestTrace::offSkipsTheLine()
{
    QLoggingCategory::setFilterRules("default.debug=false");
    TraceCatcher catcher;
    QVERIFY(!Trace::Enabled());
    Trace() << "hidden" << 1;
    // Clearing the rules turns the default debug category back on, which Enabled() must report at
    // once.
    QLoggingCategory::setFilterRules(QString());
    QVERIFY(Trace::Enabled());
    QVERIFY(catcher.lines.isEmpty());
}

QTEST_GUILESS_MAIN(TestTrace)
#include "tst_trace.moc"
