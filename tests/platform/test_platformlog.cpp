/*
 * Checks that a failed program start reports failure to the caller but logs a warning only once
 * its category is enabled. The test swaps in its own message handler, starts the same missing
 * program before and after changing the filter rules, and counts what arrived.
 */
#include "platform/Desktop.h"

#include <QLoggingCategory>
#include <QTest>

using namespace pelvanto::platform;

namespace {

// A Qt message handler is a plain function and cannot capture, so Collect reaches the test's list
// through this pointer; it must be set before the handler is installed.
QStringList* g_messages = nullptr;

void Collect(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (QByteArray(context.category) == "pelvanto.platform")
        g_messages->append(message);
}

} // namespace

class PlatformLogTest : public QObject
{
    Q_OBJECT

private slots:
    // A program that does not start is silent in the window and logged only when asked for.
    void failuresAreLoggedOnlyWhenEnabled()
    {
        if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
            QSKIP("QT_LOGGING_RULES overrides the rules this test sets");
        QStringList messages;
        g_messages = &messages;
        const QtMessageHandler previous = qInstallMessageHandler(&Collect);
        RealDesktop desktop;
        const QString missing = QStringLiteral("/nonexistent/pelvanto-browser");

        QVERIFY(!desktop.startProgram(missing, QStringLiteral("http://a/")));
        QCOMPARE(messages.size(), 0);

        QLoggingCategory::setFilterRules(QStringLiteral("pelvanto.platform.warning=true"));
        QVERIFY(!desktop.startProgram(missing, QStringLiteral("http://a/")));
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous);

        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].contains(missing), qPrintable(messages[0]));
    }
};

QTEST_GUILESS_MAIN(PlatformLogTest)
#include "test_platformlog.moc"
