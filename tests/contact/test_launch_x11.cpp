// Real launches under X11: a fake aliim: handler and a fake default browser are registered in a
// temporary XDG directory; each writes the arguments it received to a file, read back here.
#include "contact/ChatUri.h"
#include "platform/Desktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvanto;

namespace {

// A shell script that writes its argument count, then every argument followed by a NUL byte,
// to outFile (first to a side file, then renamed, so that a reader never sees half of it).
QByteArray CaptureScript(const QString& outFile)
{
    // The script puts the path between single quotes, so the shell takes spaces, $ and backquotes
    // in it literally; outFile must hold no single quote itself. A NUL cannot occur inside a
    // process argument, so it marks the end of each one clearly even when the argument holds
    // spaces or line breaks. Two arguments "a" and "b c" give the bytes 2, newline, a, NUL, b c,
    // NUL.
    return "#!/bin/sh\n"
           "out='" +
           QFile::encodeName(outFile) +
           "'\n"
           "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.part\"\n"
           "mv \"$out.part\" \"$out\"\n";
}

// Truncates any earlier content, so registerHandlers can call it again and again on the same path.
// A short write counts as a failure, just like a file that cannot be opened; the parent directory
// must already exist.
bool WriteFile(const QString& path, const QByteArray& content, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    return true;
}

// The arguments a capture script received, once it has written them; empty list when it has not.
QStringList Captured(const QString& outFile)
{
    QFile file(outFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Reads what CaptureScript wrote: the decimal count up to the first newline, then the
    // arguments. The split is on NUL alone, so newlines inside an argument survive.
    const QByteArray all = file.readAll();
    const qsizetype newline = all.indexOf('\n');
    const int count = all.left(newline).toInt();
    QList<QByteArray> parts = all.mid(newline + 1).split('\0');
    // Each argument ends in NUL, so the split leaves one empty piece after the last: "a", NUL,
    // "b", NUL gives a, b and "". Dropping exactly one piece keeps arguments that are really
    // empty, and zero arguments end as an empty list.
    parts.removeLast();
    QStringList arguments;
    for (const QByteArray& part : parts)
        arguments << QString::fromUtf8(part);
    // The marker matches none of the expected lists, so a count that disagrees with the data fails
    // the comparison rather than passing for a result. An empty list means either no file yet or a
    // script started without arguments.
    return arguments.size() == count ? arguments : QStringList{QStringLiteral("<count mismatch>")};
}

// Every process this test starts, and all they start, inherit this entry of the environment.
QByteArray LaunchMarker()
{
    return "PELVANTO_LAUNCH_TEST=" + QByteArray::number(QCoreApplication::applicationPid());
}

// Whether a process started from this test still runs (an ended one that is not yet reaped has
// no environment left to read).
bool LaunchedProcessAlive()
{
    const QByteArray marker = LaunchMarker();
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isProcess = false;
        entry.toLongLong(&isProcess);
        if (!isProcess || entry == self)
            continue;
        QFile environment(QStringLiteral("/proc/%1/environ").arg(entry));
        if (environment.open(QIODevice::ReadOnly) && environment.readAll().split('\0').contains(marker))
            return true;
    }
    return false;
}

} // namespace

// Holds the directory, desktop object and handler name shared by all tests. initTestCase builds
// them once, and init puts the output directory and the default handlers back before each test and
// each data row.
class LaunchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void chatLinkReachesTheHandlerUnchanged_data();
    void chatLinkReachesTheHandlerUnchanged();
    void noRegisteredHandlerLaunchesNothing();
    void defaultBrowserGetsTheAddress();
    void namedBrowserIsStartedWithoutAShell_data();
    void namedBrowserIsStartedWithoutAShell();
    void missingBrowserFails();

private:
    // Path of one script's capture file. init empties this directory, so nothing that has to
    // outlive a test belongs here.
    QString out(const QString& name) const { return m_dir.filePath(QStringLiteral("out/") + name); }
    void registerHandlers(bool withAliim);

    // Removes the whole tree, scripts and entries included, when the fixture is destroyed.
    QTemporaryDir m_dir;
    platform::RealDesktop m_desktop;
    QString m_command; // the registered aliim: handler
};

void LaunchTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY")); // xdg-open looks up scheme handlers only then
    const QDir root(m_dir.path());
    QVERIFY(root.mkpath(QStringLiteral("data/applications")));
    QVERIFY(root.mkpath(QStringLiteral("config")));
    QVERIFY(root.mkpath(QStringLiteral("out")));
    QVERIFY(root.mkpath(QStringLiteral("my browser (x86)")));
    const QByteArray marker = LaunchMarker();
    qputenv(marker.left(marker.indexOf('=')), marker.mid(marker.indexOf('=') + 1));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
    // No system-wide entries and no desktop environment: only what this test registers counts.
    qputenv("XDG_DATA_DIRS", QFile::encodeName(m_dir.filePath(QStringLiteral("nothing"))));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_dir.filePath(QStringLiteral("nothing"))));
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP", "BROWSER"})
        qunsetenv(name);
    // A browser that would be found on the PATH after a failed lookup records itself too.
    QVERIFY(WriteFile(m_dir.filePath(QStringLiteral("fallback.sh")),
                      CaptureScript(out(QStringLiteral("fallback"))), true));

    QVERIFY(
        WriteFile(m_dir.filePath(QStringLiteral("im.sh")), CaptureScript(out(QStringLiteral("im"))), true));
    QVERIFY(
        WriteFile(m_dir.filePath(QStringLiteral("web.sh")), CaptureScript(out(QStringLiteral("web"))), true));
    QVERIFY(WriteFile(m_dir.filePath(QStringLiteral("my browser (x86)/run \"it\" $(x).sh")),
                      CaptureScript(out(QStringLiteral("named"))), true));
    QVERIFY(WriteFile(m_dir.filePath(QStringLiteral("data/applications/fake-im.desktop")),
                      "[Desktop Entry]\nType=Application\nName=Fake IM\nExec=" +
                          QFile::encodeName(m_dir.filePath(QStringLiteral("im.sh"))) +
                          " %u\nMimeType=x-scheme-handler/aliim;\n"));
    QVERIFY(WriteFile(m_dir.filePath(QStringLiteral("data/applications/fake-web.desktop")),
                      "[Desktop Entry]\nType=Application\nName=Fake Web\nExec=" +
                          QFile::encodeName(m_dir.filePath(QStringLiteral("web.sh"))) +
                          " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"));
    registerHandlers(true);
    m_command = m_desktop.aliimLaunchCommand();
    QCOMPARE(m_command, QStringLiteral("fake-im.desktop"));
}

// Rewrites the whole list each time, so passing false removes the aliim default while http and
// https keep theirs. A QVERIFY that fails in here returns from this helper only: the test is
// marked as failed, but the caller runs on.
void LaunchTest::registerHandlers(bool withAliim)
{
    QByteArray list = "[Default Applications]\nx-scheme-handler/http=fake-web.desktop\n"
                      "x-scheme-handler/https=fake-web.desktop\n";
    if (withAliim)
        list += "x-scheme-handler/aliim=fake-im.desktop\n";
    QVERIFY(WriteFile(m_dir.filePath(QStringLiteral("config/mimeapps.list")), list));
}

// Runs before every data row too. Without the cleanup, a row could read the file left by the row
// before it.
void LaunchTest::init()
{
    QDir outDir(m_dir.filePath(QStringLiteral("out")));
    for (const QString& name : outDir.entryList(QDir::Files))
        outDir.remove(name);
    registerHandlers(true);
}

// Names and senders with characters that a shell, a desktop entry or a URL decoder might change on
// the way. An empty sender also turns off the last argument of ChatUri.
void LaunchTest::chatLinkReachesTheHandlerUnchanged_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sender");
    QTest::newRow("plain") << "张三"
                           << "";
    QTest::newRow("quotes and spaces") << "a \"b\" 'c'"
                                       << "我的 号";
    // If a shell ever expanded this text, touch would leave a file that the test looks for at its
    // end.
    QTest::newRow("shell characters") << "x&y;z$(touch /tmp/pwned)`id`"
                                      << "$(id)";
    QTest::newRow("percent") << "100%"
                             << "%61%31";
    QTest::newRow("emoji") << "店😀"
                           << "";
    QTest::newRow("100 characters") << QString(100, u'长') << "s";
}

void LaunchTest::chatLinkReachesTheHandlerUnchanged()
{
    QFETCH(QString, name);
    QFETCH(QString, sender);

    // The same string is launched and expected, so this test covers the hand-over of the link, not
    // how ChatUri spells it.
    const QString link = contact::ChatUri(name, contact::ChatSitePrefix(false), sender, !sender.isEmpty());
    QVERIFY(m_desktop.launchChat(link, m_command));
    // The handler runs as a separate process, so the result is polled for up to 15 seconds.
    // Captured returns an empty list until the script has renamed its file into place.
    QTRY_COMPARE_WITH_TIMEOUT(Captured(out(QStringLiteral("im"))), QStringList{link}, 15000);
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/pwned")));
}

void LaunchTest::noRegisteredHandlerLaunchesNothing()
{
    registerHandlers(false);
    // Without the entry that declares the scheme, nothing handles aliim: links.
    const QString entry = m_dir.filePath(QStringLiteral("data/applications/fake-im.desktop"));
    QVERIFY(QFile::rename(entry, entry + QStringLiteral(".off")));
    const QString command = m_desktop.aliimLaunchCommand();
    QVERIFY(QFile::rename(entry + QStringLiteral(".off"), entry));
    QCOMPARE(command, QString());
    QVERIFY(!m_desktop.launchChat(QStringLiteral("aliim:sendmsg?touid=cntaobao%61&siteid=cntaobao&status=1"),
                                  command));
    // Nothing was handed to a browser instead: once every process started from here has ended,
    // none has written what it was given.
    QTRY_VERIFY_WITH_TIMEOUT(!LaunchedProcessAlive(), 15000);
    QVERIFY(QDir(m_dir.filePath(QStringLiteral("out"))).entryList(QDir::Files).isEmpty());
}

// Both schemes lead to web.sh, so one capture file serves two launches in turn.
void LaunchTest::defaultBrowserGetsTheAddress()
{
    QVERIFY(m_desktop.openInDefaultBrowser(QStringLiteral("http://shop123.taobao.com")));
    QTRY_COMPARE_WITH_TIMEOUT(Captured(out(QStringLiteral("web"))), QStringList{"http://shop123.taobao.com"},
                              15000);
    // With the first capture gone, the next comparison can only be met by a file that the second
    // launch wrote.
    QFile::remove(out(QStringLiteral("web")));
    QVERIFY(m_desktop.openInDefaultBrowser(QStringLiteral("https://shop7.taobao.com")));
    QTRY_COMPARE_WITH_TIMEOUT(Captured(out(QStringLiteral("web"))), QStringList{"https://shop7.taobao.com"},
                              15000);
}

// In the second row a quote closes a quoted string early and a semicolon starts a new command, so
// a shell would run touch. Started directly, the program gets the whole text as one argument.
void LaunchTest::namedBrowserIsStartedWithoutAShell_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("storefront") << "https://shop123.taobao.com";
    QTest::newRow("shell characters") << "https://shop1.taobao.com\"; touch /tmp/pwned2; echo \"$(id) `id`";
}

void LaunchTest::namedBrowserIsStartedWithoutAShell()
{
    QFETCH(QString, address);
    // Must stay the same path that initTestCase wrote the script to.
    const QString program = m_dir.filePath(QStringLiteral("my browser (x86)/run \"it\" $(x).sh"));
    QVERIFY(m_desktop.startProgram(program, address));
    // Expects a list of exactly one element: an address split at its spaces would arrive as
    // several arguments and fail.
    QTRY_COMPARE_WITH_TIMEOUT(Captured(out(QStringLiteral("named"))), QStringList{address}, 15000);
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/pwned2")));
}

// The failed start has to show in the return value itself; there is no capture file to wait for.
void LaunchTest::missingBrowserFails()
{
    QVERIFY(!m_desktop.startProgram(m_dir.filePath(QStringLiteral("no such browser.exe")),
                                    QStringLiteral("https://shop1.taobao.com")));
}

QTEST_GUILESS_MAIN(LaunchTest)
#include "test_launch_x11.moc"
