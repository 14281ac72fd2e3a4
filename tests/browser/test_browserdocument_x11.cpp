/*
 * Checks how text is read out of a loaded web page through BrowserDocument, against a loopback
 * server that returns fixed pages. For each test function and data row a fresh window with one
 * browser box is built on a shared profile. The data-driven test loads a page into that box, waits
 * for loadFinished and then reads one property through the read helper. The helper turns the
 * callback answer into a return value by running the event loop, so an answer that never came
 * stays distinguishable from an empty text.
 */
#include "browser/BrowserDocument.h"
#include "browser/EmbeddedBrowser.h"
#include "support/LoopbackServer.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <memory>
#include <optional>

using namespace pelvanto;
using browser::BrowserDocument;
using browser::EmbeddedBrowser;
using test::LoopbackServer;

namespace {

constexpr int WaitMs = 30000;

// Lines long enough that the text spans several slices of a read.
QString LongLines()
{
    // Each line has 13 UTF-16 units, line feed included, so the text is 30000 * 13 = 390000 units
    // long. With CR LF line ends, as the test expects them back, it becomes 420000.
    QString text;
    for (int i = 0; i < 30000; ++i)
        text += QStringLiteral("第%1行 line\n").arg(i, 5, 10, QLatin1Char('0'));
    return text;
}

// The bodies are written so that the expected texts in pageText_data follow from them; changing
// one means changing the matching row. The /hijack page replaces the innerText getter in the
// page's own script world, so a read that went through that getter would return HIJACKED.
LoopbackServer::Reply Route(const LoopbackServer::Request& request)
{
    LoopbackServer::Reply reply;
    reply.headerLines = {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store"};
    const QByteArray& path = request.target;
    if (path == "/paragraphs")
        reply.body = "<html><head><title>T</title></head><body><p>第一段</p><p>second</p></body></html>";
    else if (path == "/lines")
        reply.body = "<html><body>a<br>b<div>c</div></body></html>";
    else if (path == "/hijack")
        reply.body =
            "<html><body><p>real text</p><script>Object.defineProperty(HTMLElement.prototype, 'innerText',"
            "{get: function(){return 'HIJACKED';}});</script></body></html>";
    else if (path == "/long")
        reply.body =
            "<html><body><div style='white-space:pre'>" + LongLines().toUtf8() + "</div></body></html>";
    else
        reply.status = 404;
    return reply;
}

} // namespace

class TestBrowserDocument : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void noDocumentReadsEmpty();
    void pageText_data();
    void pageText();

private:
    std::optional<QString> read(const QString& property);

    QWebEngineProfile* m_profile = nullptr;
    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<QWidget> m_window;
    EmbeddedBrowser* m_box = nullptr;
};

void TestBrowserDocument::initTestCase()
{
    m_profile = new QWebEngineProfile;
    m_server = std::make_unique<LoopbackServer>(&Route);
}

void TestBrowserDocument::cleanupTestCase()
{
    // The windows are already gone here, because cleanup runs after every test. That matters for
    // the profile, which has to outlive the pages built on it.
    m_server.reset();
    delete m_profile;
}

void TestBrowserDocument::init()
{
    m_window = std::make_unique<QWidget>();
    m_window->resize(640, 480);
    m_box = new EmbeddedBrowser(m_profile, m_window.get());
    m_box->setGeometry(0, 0, 640, 480);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestBrowserDocument::cleanup()
{
    m_window.reset();
}

// Returns nullopt if no answer came within WaitMs, and an engaged optional, possibly holding an
// empty string, if one did. The result of AttachToWindow is ignored, so the helper also serves the
// case where there is no document.
std::optional<QString> TestBrowserDocument::read(const QString& property)
{
    BrowserDocument document;
    document.AttachToWindow(m_box);
    std::optional<QString> text;
    document.ReadTextProperty(property, m_window.get(), [&text](const QString& value) { text = value; });
    // Released before the wait starts: the tests thereby require that a read already begun still
    // delivers its answer.
    document.Release();
    QTest::qWaitFor([&text] { return text.has_value(); }, WaitMs);
    return text;
}

void TestBrowserDocument::noDocumentReadsEmpty()
{
    BrowserDocument document;
    QVERIFY(!document.AttachToWindow(m_box));
    QVERIFY(!document.AttachToWindow(nullptr));
    // The expected value is an engaged optional around an empty string. A missing callback would
    // give nullopt and not compare equal.
    QCOMPARE(read(QStringLiteral("innerText")), std::optional<QString>(QString()));
}

void TestBrowserDocument::pageText_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("property");
    QTest::addColumn<bool>("scripts"); // page scripts enabled
    QTest::addColumn<QString>("text");

    QTest::newRow("paragraphs with an empty line between")
        << QByteArray("/paragraphs") << "innerText" << true << QStringLiteral("第一段\r\n\r\nsecond");
    QTest::newRow("line breaks and blocks") << QByteArray("/lines") << "innerText" << true << "a\r\nb\r\nc";
    QTest::newRow("page script fakes innerText")
        << QByteArray("/hijack") << "innerText" << true << "real text";
    QTest::newRow("page scripts switched off")
        << QByteArray("/paragraphs") << "innerText" << false << QStringLiteral("第一段\r\n\r\nsecond");
    QTest::newRow("text over several slices")
        << QByteArray("/long") << "innerText" << true
        << LongLines().replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    QTest::newRow("outerHTML of the root element keeps its line feeds")
        << QByteArray("/lines") << "outerHTML" << true
        << "<html><head></head><body>a<br>b<div>c</div></body></html>";
    QTest::newRow("a property of the document") << QByteArray("/paragraphs") << "title" << true << "T";
    QTest::newRow("a property that is not a text") << QByteArray("/paragraphs") << "body" << true << "";
}

void TestBrowserDocument::pageText()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, property);
    QFETCH(bool, scripts);
    QFETCH(QString, text);

    // Set before Navigate so that the page is loaded under this setting. The box is new for each
    // row, so the value does not carry over to the next one.
    m_box->page()->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, scripts);
    QSignalSpy finished(m_box, &EmbeddedBrowser::loadFinished);
    m_box->Navigate(QString::fromLatin1(m_server->url(path)));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WaitMs);
    // This second document exists to check that attaching works once a page is loaded; read makes
    // its own and does not report that.
    BrowserDocument document;
    QVERIFY(document.AttachToWindow(m_box));
    const std::optional<QString> value = read(property);
    QVERIFY(value.has_value());
    // Sizes go first, so a wrong length in the long text is reported as two numbers instead of two
    // huge strings.
    QCOMPARE(value->size(), text.size());
    QCOMPARE(*value, text);
}

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestBrowserDocument test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_browserdocument_x11.moc"
