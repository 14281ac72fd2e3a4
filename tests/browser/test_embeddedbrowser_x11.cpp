#include "browser/EmbeddedBrowser.h"
#include "support/LoopbackServer.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <memory>

using namespace pelvanto;
using browser::EmbeddedBrowser;
using test::LoopbackServer;

namespace {

constexpr int LoadTimeoutMs = 30000;

LoopbackServer::Reply Html(const QByteArray& body, int status = 200)
{
    LoopbackServer::Reply reply;
    reply.status = status;
    reply.headerLines = {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store"};
    reply.body = body;
    return reply;
}

LoopbackServer::Reply Route(const LoopbackServer::Request& request)
{
    const QByteArray& path = request.target;
    if (path == "/page")
        return Html("<html><body><p>first page</p></body></html>");
    if (path == "/missing")
        return Html("<html><body><p>nothing here</p></body></html>", 404);
    if (path == "/slow") {
        LoopbackServer::Reply reply = Html("<html><body>late</body></html>");
        // Twice LoadTimeoutMs, so the answer cannot arrive within one of the test's waits. A
        // finish seen there comes from Stop.
        reply.delayMs = 60000;
        return reply;
    }
    if (path == "/blank-link")
        return Html("<html><body><a id='go' href='/target' target='_blank'>go</a></body></html>");
    if (path == "/window-open")
        return Html("<html><body><script>window.open('/target');</script></body></html>");
    if (path == "/target")
        return Html("<html><body><p>target page</p></body></html>");
    if (path == "/form")
        return Html("<html><body><input id='a'><input id='b'></body></html>");
    return Html("<html><body>unknown</body></html>", 404);
}

// Runs a script in the page's isolated world and waits for its result.
QVariant Evaluate(EmbeddedBrowser& browser, const QString& script)
{
    // The script answers asynchronously; qWaitFor runs the event loop until the callback has set
    // the flag. A separate flag is needed because a script without a result also delivers an
    // invalid QVariant. On a timeout a recognisable text is returned, which shows up in the
    // message of a failed text comparison.
    QVariant result;
    bool done = false;
    browser.page()->runJavaScript(script, QWebEngineScript::ApplicationWorld, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, LoadTimeoutMs))
        return QStringLiteral("<no answer>");
    return result;
}

} // namespace

class TestEmbeddedBrowser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void addressBeforeAndAfterNavigation();
    void loadOutcome_data();
    void loadOutcome();
    void stopReportsNotOk();
    void newWindowOpensInSameBox_data();
    void newWindowOpensInSameBox();
    void keyboardTargetTakesTheFocus();
    void keyboardGoesOnlyToABoxOnScreen();
    void engineComesUpWithoutDisturbingTheWindow();

private:
    QString url(const char* path) const { return QString::fromLatin1(m_server->url(path)); }

    QWebEngineProfile* m_profile = nullptr;
    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<QWidget> m_window;
    EmbeddedBrowser* m_browser = nullptr;
};

void TestEmbeddedBrowser::initTestCase()
{
    m_profile = new QWebEngineProfile; // off the record
    // Without a cache, repeated loads reach the server, which the request counts below depend on.
    m_profile->setHttpCacheType(QWebEngineProfile::NoCache);
    m_server = std::make_unique<LoopbackServer>(&Route);
    QVERIFY(m_server->isListening());
}

void TestEmbeddedBrowser::cleanupTestCase()
{
    m_server.reset();
    delete m_profile;
}

void TestEmbeddedBrowser::init()
{
    // The server outlives the single tests, so its list is emptied here to make every count start
    // from zero.
    m_server->clearRequests();
    m_window = std::make_unique<QWidget>();
    m_window->resize(640, 480);
    m_browser = new EmbeddedBrowser(m_profile, m_window.get());
    m_browser->setGeometry(0, 0, 640, 480);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestEmbeddedBrowser::cleanup()
{
    m_window.reset();
    // The box is a child of the window and was deleted with it; the pointer would dangle
    // otherwise.
    m_browser = nullptr;
}

void TestEmbeddedBrowser::addressBeforeAndAfterNavigation()
{
    // Before the first navigation Address gives back the design address, or an empty string if
    // none was set. After a load it gives the full address of the page, with the scheme filled in.
    QCOMPARE(m_browser->Address(), QString());
    m_browser->setDesignAddress(QStringLiteral("http://backoffice.invalid/admin/"));
    QCOMPARE(m_browser->Address(), QStringLiteral("http://backoffice.invalid/admin/"));
    QCOMPARE(m_browser->StatusText(), QString());

    // An address without a scheme is read as http.
    QSignalSpy finished(m_browser, &EmbeddedBrowser::loadFinished);
    m_browser->Navigate(QString::fromLatin1(m_server->hostPort() + "/page"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, LoadTimeoutMs);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(m_browser->Address(), url("/page"));
    QCOMPARE(m_server->requests().constFirst().target, QByteArray("/page"));

    // Navigating to the own address loads the page again.
    m_browser->Navigate(m_browser->Address());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, LoadTimeoutMs);
    // Requests for other targets are left out of the count, so an extra fetch by the engine does
    // not disturb it.
    int pageRequests = 0;
    for (const LoopbackServer::Request& request : m_server->requests())
        pageRequests += request.target == "/page" ? 1 : 0;
    QCOMPARE(pageRequests, 2);
}

void TestEmbeddedBrowser::loadOutcome_data()
{
    QTest::addColumn<QString>("address"); // "{server}" stands for 127.0.0.1:PORT
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("text"); // readable page text, empty: not checked

    QTest::newRow("200 page") << QStringLiteral("http://{server}/page") << true
                              << QStringLiteral("first page");
    // The ok value tells whether a document arrived, not whether the HTTP status was a success: a
    // 404 with a body counts as loaded and its text is readable.
    QTest::newRow("404 page with a body")
        << QStringLiteral("http://{server}/missing") << true << QStringLiteral("nothing here");
    // The name in front of .localhost has to lead to the loopback server without any entry in a
    // hosts file. The address also lacks a scheme, as in the test above.
    QTest::newRow("*.localhost name")
        << QStringLiteral("shop7.localhost:{port}/page") << true << QStringLiteral("first page");
    QTest::newRow("connection refused")
        << QStringLiteral("http://127.0.0.1:{closed}/page") << false << QString();
}

void TestEmbeddedBrowser::loadOutcome()
{
    QFETCH(QString, address);
    QFETCH(bool, ok);
    QFETCH(QString, text);

    // A second server is started just to be given a port and is destroyed at the end of the block.
    // Nothing listens on that port afterwards, so connecting to it is refused.
    quint16 closedPort = 0;
    {
        LoopbackServer closed;
        closedPort = closed.port();
    }
    // QFETCH made a local copy, so the row's address can be filled in place. With port 40000,
    // "shop7.localhost:{port}/page" becomes "shop7.localhost:40000/page".
    address.replace(QStringLiteral("{server}"), QString::fromLatin1(m_server->hostPort()))
        .replace(QStringLiteral("{port}"), QString::number(m_server->port()))
        .replace(QStringLiteral("{closed}"), QString::number(closedPort));

    QSignalSpy finished(m_browser, &EmbeddedBrowser::loadFinished);
    m_browser->Navigate(address);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, LoadTimeoutMs);
    QCOMPARE(finished.at(0).at(0).toBool(), ok);
    if (!text.isEmpty())
        QCOMPARE(
            Evaluate(*m_browser, QStringLiteral("document.documentElement.innerText")).toString().trimmed(),
            text);
}

void TestEmbeddedBrowser::stopReportsNotOk()
{
    QSignalSpy finished(m_browser, &EmbeddedBrowser::loadFinished);
    m_browser->Navigate(url("/slow"));
    // Waiting until the server has seen the request makes sure that Stop interrupts a load under
    // way, not one that has yet to begin. The next check confirms that nothing has finished by
    // then.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requestCount(), 1, LoadTimeoutMs);
    QCOMPARE(finished.count(), 0);
    m_browser->Stop();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, LoadTimeoutMs);
    QCOMPARE(finished.at(0).at(0).toBool(), false);
}

void TestEmbeddedBrowser::newWindowOpensInSameBox_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("trigger"); // script run in the loaded page, empty: none

    QTest::newRow("link with target=_blank")
        << QByteArray("/blank-link") << QStringLiteral("document.getElementById('go').click()");
    QTest::newRow("window.open") << QByteArray("/window-open") << QString();
}

void TestEmbeddedBrowser::newWindowOpensInSameBox()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, trigger);

    // Taken after init has shown the window, so an equal count at the end means that no further
    // top-level window was left behind.
    const int topLevels = QApplication::topLevelWidgets().size();
    QSignalSpy finished(m_browser, &EmbeddedBrowser::loadFinished);
    m_browser->Navigate(QString::fromLatin1(m_server->url(path)));
    // With a trigger the first page must be loaded before its link can be clicked. Without one the
    // page opens the target by itself during its load, so the number of finished signals is not
    // fixed and none is waited for here.
    if (!trigger.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, LoadTimeoutMs);
        Evaluate(*m_browser, trigger);
    }

    QTRY_COMPARE_WITH_TIMEOUT(m_browser->Address(), url("/target"), LoadTimeoutMs);
    // The address may change before the new document is in place, so the last load result and the
    // text are polled together. The isEmpty test comes first because constLast needs at least one
    // entry.
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() && finished.constLast().at(0).toBool() &&
                                 Evaluate(*m_browser, QStringLiteral("document.body.innerText")).toString() ==
                                     QStringLiteral("target page"),
                             LoadTimeoutMs);
    QCOMPARE(QApplication::topLevelWidgets().size(), topLevels);
    int targetRequests = 0;
    for (const LoopbackServer::Request& request : m_server->requests())
        targetRequests += request.target == "/target" ? 1 : 0;
    // Exactly one fetch: the target is loaded straight into the box, and not once for a new window
    // and again for the box.
    QCOMPARE(targetRequests, 1);
}

void TestEmbeddedBrowser::keyboardTargetTakesTheFocus()
{
    // The window's focus starts in an ordinary field; then a box becomes the keyboard target.
    auto* field = new QLineEdit(m_window.get());
    auto* other = new EmbeddedBrowser(m_profile, m_window.get());
    field->setGeometry(0, 0, 640, 24);
    m_browser->setGeometry(0, 24, 320, 456);
    other->setGeometry(320, 24, 320, 456);
    field->show();
    other->show();
    field->setFocus();
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));

    QSignalSpy finished(m_browser, &EmbeddedBrowser::loadFinished);
    QSignalSpy otherFinished(other, &EmbeddedBrowser::loadFinished);
    m_browser->Navigate(url("/form"));
    other->Navigate(url("/page"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, LoadTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(otherFinished.count(), 1, LoadTimeoutMs);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));

    QVERIFY(m_browser->MakeKeyboardTarget());
    QTRY_VERIFY_WITH_TIMEOUT(m_browser->isAncestorOf(QApplication::focusWidget()), LoadTimeoutMs);
    // The engine moves its page focus along.
    QTRY_VERIFY_WITH_TIMEOUT(Evaluate(*m_browser, QStringLiteral("document.hasFocus()")).toBool(),
                             LoadTimeoutMs);

    // One box at most is the target: the next call replaces it.
    QVERIFY(other->MakeKeyboardTarget());
    QTRY_VERIFY_WITH_TIMEOUT(other->isAncestorOf(QApplication::focusWidget()), LoadTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(Evaluate(*other, QStringLiteral("document.hasFocus()")).toBool(), LoadTimeoutMs);
    delete other;
}

// A box mostly outside its window (the built-in browser at the window's design size shows a
// 40-pixel strip) does not take the keys the user types into the window; once the window is
// wide enough to show most of it, it does.
void TestEmbeddedBrowser::keyboardGoesOnlyToABoxOnScreen()
{
    auto* field = new QLineEdit(m_window.get());
    field->setGeometry(0, 0, 200, 24);
    field->show();
    m_browser->setGeometry(600, 24, 148, 456); // 40 of its 148 pixels inside the 640-wide window
    field->setFocus();
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));

    QVERIFY(!m_browser->IsSeenByUser());
    QVERIFY(!m_browser->MakeKeyboardTarget());
    QTest::qWait(100);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));

    m_window->resize(760, 480);
    QTRY_VERIFY(m_browser->IsSeenByUser());
    QVERIFY(m_browser->MakeKeyboardTarget());
    QTRY_VERIFY_WITH_TIMEOUT(m_browser->isAncestorOf(QApplication::focusWidget()), LoadTimeoutMs);

    m_window->hide();
    QVERIFY(!m_browser->IsSeenByUser());
}

// A box brings up its engine when it is first used, in a window that is already shown and has the
// keyboard: the window is neither made anew (it would blink) nor loses the keyboard.
void TestEmbeddedBrowser::engineComesUpWithoutDisturbingTheWindow()
{
    auto* field = new QLineEdit(m_window.get());
    field->setGeometry(0, 0, 200, 24);
    field->show();
    field->setFocus();
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    // Creating the box and showing its window did not start the engine. Navigate does, and
    // hasEngine is already true when it returns.
    QVERIFY(!m_browser->hasEngine());
    // The native handle changes if the window is created anew, so comparing it before and after
    // the load reveals that.
    const WId window = m_window->winId();

    QSignalSpy finished(m_browser, &EmbeddedBrowser::loadFinished);
    m_browser->Navigate(url("/page"));
    QVERIFY(m_browser->hasEngine());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, LoadTimeoutMs);
    QCOMPARE(m_window->winId(), window);
    QVERIFY(m_window->isActiveWindow());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
}

int main(int argc, char** argv)
{
    // WebEngine needs shared GL contexts decided before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestEmbeddedBrowser test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_embeddedbrowser_x11.moc"
