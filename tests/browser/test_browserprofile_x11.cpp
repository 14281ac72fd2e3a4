/*
 * Checks what MakeSharedProfile keeps on disk and how a box opens a separate window, using a
 * loopback server that sets cookies and serves a page that clicks its own link. The cookie test
 * runs two profiles one after the other on the same temporary directory and looks at the Cookie
 * header of the second one's request. The window test follows a popup from its creation below the
 * main window to its deletion after the page closes itself. Profiles are declared outside the
 * windows that use them, so that the pages are destroyed first.
 */
#include "browser/BrowserProfile.h"
#include "browser/EmbeddedBrowser.h"
#include "support/LoopbackServer.h"

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <memory>

using namespace pelvanto;
using browser::EmbeddedBrowser;
using test::LoopbackServer;

namespace {

constexpr int WaitMs = 30000;

LoopbackServer::Reply Route(const LoopbackServer::Request& request)
{
    LoopbackServer::Reply reply;
    reply.headerLines = {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store"};
    const QByteArray& path = request.target;
    if (path == "/login") {
        // One cookie the site asks to keep for a day, one for the session only.
        reply.headerLines << "Set-Cookie: kept=yes; Max-Age=86400; Path=/"
                          << "Set-Cookie: session=yes; Path=/";
        reply.body = "<html><body>logged in</body></html>";
    } else if (path == "/blank-link") {
        // The link clicks itself as soon as the script is parsed, so the new window is requested
        // without any input from the test.
        reply.body = "<html><body><a id='go' href='/popup' target='_blank'>go</a>"
                     "<script>document.getElementById('go').click();</script></body></html>";
    } else if (path == "/popup") {
        reply.body = "<html><body><p>popup page</p></body></html>";
    } else {
        // Other paths, such as /next, get a plain page that sets no cookie; what matters there is
        // the request the server records.
        reply.body = "<html><body>page</body></html>";
    }
    return reply;
}

} // namespace

class TestBrowserProfile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void keptCookiesSurviveARestart();
    void emptyDirectoryKeepsNothing();
    void separateWindowPolicyOpensAWindow();

private:
    // Loads path in a fresh window with a box on profile and waits for the load.
    void load(QWebEngineProfile* profile, const QByteArray& path);

    std::unique_ptr<LoopbackServer> m_server;
};

void TestBrowserProfile::initTestCase()
{
    m_server = std::make_unique<LoopbackServer>(&Route);
    QVERIFY(m_server->isListening());
}

void TestBrowserProfile::cleanupTestCase()
{
    m_server.reset();
}

// The window and its box live on the stack, so the page is gone when this returns and the caller
// may destroy the profile. A failing check returns from this helper alone, not from the calling
// test.
void TestBrowserProfile::load(QWebEngineProfile* profile, const QByteArray& path)
{
    QWidget window;
    window.resize(400, 300);
    auto* box = new EmbeddedBrowser(profile, &window);
    box->setGeometry(0, 0, 400, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy finished(box, &EmbeddedBrowser::loadFinished);
    box->Navigate(QString::fromLatin1(m_server->url(path)));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WaitMs);
}

void TestBrowserProfile::keptCookiesSurviveARestart()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    {
        // The block limits the first profile's life: it must be gone before the second one opens
        // the same directory, as two program runs would not overlap.
        const std::unique_ptr<QWebEngineProfile> profile = browser::MakeSharedProfile(data.path());
        QVERIFY(!profile->isOffTheRecord());
        QVERIFY(profile->persistentStoragePath().startsWith(data.path()));
        QVERIFY(profile->cachePath().startsWith(data.path()));
        load(profile.get(), "/login");
    }
    // As at the next start of the program: a new profile on the same directory.
    m_server->clearRequests();
    {
        const std::unique_ptr<QWebEngineProfile> profile = browser::MakeSharedProfile(data.path());
        load(profile.get(), "/next");
    }
    // The list was emptied after the first profile ended, so its first entry belongs to the load
    // of /next. That request carries whatever the new profile read back from the directory.
    const QByteArray cookies = m_server->requests().constFirst().header("Cookie");
    QVERIFY2(cookies.contains("kept=yes"), cookies.constData());
    QVERIFY2(!cookies.contains("session=yes"), cookies.constData());
}

void TestBrowserProfile::emptyDirectoryKeepsNothing()
{
    const std::unique_ptr<QWebEngineProfile> profile = browser::MakeSharedProfile(QString());
    QVERIFY(profile->isOffTheRecord());
}

void TestBrowserProfile::separateWindowPolicyOpensAWindow()
{
    const std::unique_ptr<QWebEngineProfile> profile = browser::MakeSharedProfile(QString());
    {
        QWidget window;
        window.resize(400, 300);
        auto* box = new EmbeddedBrowser(profile.get(), &window);
        box->setGeometry(0, 0, 400, 300);
        // Set before navigating, because /blank-link asks for its window while it is still
        // loading.
        box->setNewWindowPolicy(EmbeddedBrowser::NewWindowPolicy::OpenSeparateWindow);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        box->Navigate(QString::fromLatin1(m_server->url("/blank-link")));
        // A QPointer becomes null when the popup is deleted, which is how the end of this test
        // sees that the window was destroyed and not merely hidden.
        QPointer<EmbeddedBrowser> popup;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The popup is looked up among the window's descendants. The box is a descendant
                // too, and isWindow tells them apart, since the box is embedded and the popup is
                // top-level.
                for (EmbeddedBrowser* child : window.findChildren<EmbeddedBrowser*>())
                    if (child->isWindow())
                        popup = child;
                return !popup.isNull();
            }(),
            WaitMs);
        QVERIFY(popup->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(popup->page()->url().path(), QStringLiteral("/popup"), WaitMs);
        QCOMPARE(popup->Address(), QString::fromLatin1(m_server->url("/popup")));
        // The box itself stays where it was.
        QCOMPARE(box->page()->url().path(), QStringLiteral("/blank-link"));

        // The popup's page closing itself closes its window.
        QTRY_VERIFY_WITH_TIMEOUT(!popup->page()->isLoading(), WaitMs);
        // Run once the popup has stopped loading, so the script acts on the popup's own document.
        popup->page()->runJavaScript(QStringLiteral("window.close()"));
        QTRY_VERIFY_WITH_TIMEOUT(popup.isNull(), WaitMs);
    }
}

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestBrowserProfile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_browserprofile_x11.moc"
