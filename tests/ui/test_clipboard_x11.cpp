// The clipboard under X11: what the program copies is read back by another X client (xclip)
// while the program's event loop runs, since Xvfb has no clipboard manager to keep it.
#include "ui/QtClipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QProcess>
#include <QTest>

class ClipboardTest : public QObject
{
    Q_OBJECT

private slots:
    void anotherClientReadsTheText_data();
    void anotherClientReadsTheText();
};

void ClipboardTest::anotherClientReadsTheText_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("name") << "张三";
    QTest::newRow("name and link") << "旺旺：张三，链接：https://shop123.taobao.com/";
    QTest::newRow("emoji and two lines") << "店😀\n第二行 ✓";
}

void ClipboardTest::anotherClientReadsTheText()
{
    QFETCH(QString, text);
    pelvanto::ui::QtClipboard clipboard;
    QVERIFY(clipboard.setText(text));

    QProcess xclip;
    xclip.start(QStringLiteral("xclip"),
                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    QVERIFY(xclip.waitForStarted(5000));
    // The owner must answer xclip's request, so the event loop keeps running while it waits.
    QTRY_VERIFY_WITH_TIMEOUT(xclip.state() == QProcess::NotRunning, 10000);
    QCOMPARE(xclip.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(xclip.readAllStandardOutput()), text);
}

QTEST_MAIN(ClipboardTest)
#include "test_clipboard_x11.moc"
