// The browser boxes speak Chinese as the program does: their error pages and menus, and the
// language they ask pages for. The translations are installed before the web engine starts, as
// the program does.

#include "browser/BrowserProfile.h"
#include "support/LoopbackServer.h"
#include "ui/Translations.h"

#include <QApplication>
#include <QAction>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

using pelvanto::test::LoopbackServer;

namespace {

constexpr int WaitMs = 30000;

// The page's text, or empty when it did not come in time.
QString PageText(QWebEnginePage& page)
{
    QString text;
    bool done = false;
    page.toPlainText([&](const QString& result) {
        text = result;
        done = true;
    });
    QTest::qWaitFor([&done] { return done; }, WaitMs);
    return text;
}

} // namespace

class BrowserLanguageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(pelvanto::ui::InstallChineseTranslations(*QCoreApplication::instance()));
        m_profile = pelvanto::browser::MakeSharedProfile({});
    }
    void cleanupTestCase() { m_profile.reset(); }

    // Pages are asked for in Chinese.
    void pagesAreAskedForInChinese()
    {
        LoopbackServer server([](const LoopbackServer::Request&) {
            LoopbackServer::Reply reply;
            reply.headerLines = {"Content-Type: text/html; charset=utf-8"};
            reply.body = "<html><body>页面</body></html>";
            return reply;
        });
        QWebEngineView view;
        auto* page = new QWebEnginePage(m_profile.get(), &view);
        view.setPage(page);
        QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
        page->load(QUrl(QString::fromLatin1(server.url("/"))));
        QVERIFY(loaded.wait(WaitMs));
        QVERIFY(server.requestCount() >= 1);
        QCOMPARE(server.requests().at(0).header("Accept-Language"), QByteArray("zh-CN"));
    }

    // Offline: the engine's own error page and the box's menu read Chinese.
    void errorPageAndMenuReadChinese()
    {
        quint16 closedPort = 0;
        {
            LoopbackServer gone;
            closedPort = gone.port();
        }
        QWebEngineView view;
        auto* page = new QWebEnginePage(m_profile.get(), &view);
        view.setPage(page);
        view.resize(800, 600);
        view.show();
        QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
        page->load(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort)));
        QVERIFY(loaded.wait(WaitMs));
        QCOMPARE(loaded.at(0).at(0).toBool(), false);
        const QString text = PageText(*page);
        QVERIFY2(text.contains(QStringLiteral("无法访问此网站")), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("This site can")), qPrintable(text));

        // The box's menu is made of the page's actions.
        QStringList texts;
        for (const QWebEnginePage::WebAction action :
             {QWebEnginePage::Back, QWebEnginePage::Forward, QWebEnginePage::Reload, QWebEnginePage::Copy,
              QWebEnginePage::SavePage, QWebEnginePage::ViewSource})
            texts.append(page->action(action)->text());
        for (const QString& english : {QStringLiteral("Back"), QStringLiteral("Forward"), QStringLiteral("Reload"),
                                       QStringLiteral("Copy"), QStringLiteral("Save page"),
                                       QStringLiteral("View page source")})
            QVERIFY2(!texts.contains(english), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(texts.contains(QStringLiteral("复制")) || texts.join(QString()).contains(QStringLiteral("重新")),
                 qPrintable(texts.join(QLatin1Char('|'))));
    }

private:
    std::unique_ptr<QWebEngineProfile> m_profile;
};

QTEST_MAIN(BrowserLanguageTest)
#include "test_browserlanguage_x11.moc"
