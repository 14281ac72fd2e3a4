// Page-scraping benchmark, run under an X server (xvfb-run) with QTWEBENGINE_DISABLE_SANDBOX=1
// when running as root. Prints, measured within this one run:
//  1. the time to fill 20 rows through the "查询店铺" chain as a ratio of 20 bare page loads;
//  2. the longest time the UI thread was blocked while a 5 MB hostile page was loaded and read
//     in a browser box, next to the time the read took;
//  3. the cost of the bounded pattern search against Boost on the whole text, on a hostile text
//     small enough for the latter to finish.
#include "browser/BrowserScraping.h"
#include "browser/EmbeddedBrowser.h"
#include "browser/ShopPageReader.h"
#include "browser/scraping/LazyPattern.h"
#include "browser/scraping/ShopPageFacts.h"
#include "core/ProgramState.h"
#include "support/LoopbackServer.h"
#include "support/ShopPages.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QWebEngineProfile>

#include <boost/regex.hpp>

#include <cstdio>

using namespace pelvanto;
using namespace pelvanto::test::shoppages;
using browser::EmbeddedBrowser;
using test::LoopbackServer;

namespace {

constexpr int Rows = 20;
constexpr int HostileBytes = 5 * 1024 * 1024;
constexpr int WaitMs = 120000;

LoopbackServer::Reply Route(const LoopbackServer::Request& request)
{
    const int shop = ShopNumber(request);
    if (shop == 0) {
        static const QByteArray hostile = Preformatted(HostileText(HostileBytes));
        return Html(hostile);
    }
    return Html(Preformatted(PersonalText(QStringLiteral("keeper%1").arg(shop),
                                          QStringLiteral("店%1").arg(shop), shop, true, true)));
}

// Records the longest gap between ticks of a 1 ms timer on the UI thread.
class BlockMeter
{
public:
    BlockMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 gap = m_clock.restart();
            m_longest = qMax(m_longest, gap);
        });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        return m_longest;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

QString Address(const LoopbackServer& server, int shop)
{
    return QStringLiteral("shop%1.localhost:%2/search.htm").arg(shop).arg(server.port());
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    LoopbackServer server(&Route);
    auto* profile = new QWebEngineProfile;
    profile->setHttpCacheType(QWebEngineProfile::NoCache);
    {
        QWidget window;
        window.resize(800, 600);
        auto* side = new EmbeddedBrowser(profile, &window);
        side->setGeometry(0, 0, 238, 584);
        auto* lookup = new EmbeddedBrowser(profile, &window);
        lookup->setGeometry(300, 306, 119, 142);
        window.show();
        QTest::qWaitForWindowExposed(&window);

        ProgramState state;
        lists::ReportListModel list(lists::ReportListModel::ShopListColumns());
        int reads = 0;
        browser::BrowserScraping scraping(
            state, list,
            contact::MarketplaceConfig{QStringLiteral("localhost:%1").arg(server.port()), QString(),
                                       QStringLiteral("tmall.com")},
            *lookup, *side, [&reads] { ++reads; });

        // 1. Twenty rows through the chain against twenty bare loads of the same pages.
        for (int shop = 1; shop <= Rows; ++shop) {
            const int row = list.addRow();
            list.setCell(row, lists::ShopColumn::Account, QStringLiteral("keeper%1").arg(shop));
            list.setCell(row, lists::ShopColumn::ShopId, QString::number(shop));
        }
        QElapsedTimer clock;
        int finished = 0;
        QObject::connect(lookup, &EmbeddedBrowser::loadFinished, [&finished] { ++finished; });
        clock.start();
        for (int shop = 1; shop <= Rows; ++shop) {
            const int before = finished;
            lookup->Navigate(Address(server, shop));
            QTest::qWaitFor([&] { return finished > before; }, WaitMs);
        }
        const qint64 bareMs = clock.elapsed();
        clock.start();
        scraping.QueryShopsClicked();
        QTest::qWaitFor([&] { return state.BusyFlag() == 0; }, WaitMs);
        const qint64 chainMs = clock.elapsed();
        int filled = 0;
        for (int row = 0; row < Rows; ++row) {
            if (list.cell(row, lists::ShopColumn::Protection).isEmpty())
                std::printf("row %d not filled\n", row);
            else
                ++filled;
        }
        std::printf("%d rows through the chain: %lld ms, %d filled; %d bare loads: %lld ms; ratio %.2f\n",
                    Rows, static_cast<long long>(chainMs), filled, Rows, static_cast<long long>(bareMs),
                    static_cast<double>(chainMs) / qMax<qint64>(1, bareMs));
        // 2. A hostile page in the built-in browser.
        BlockMeter meter;
        // What the machine itself does to the meter: the same measurement with nothing to do.
        meter.start();
        QTest::qWait(5000);
        const qint64 idleBlock = meter.stop();
        qint64 loadMs = -1;
        qint64 loadBlock = 0;
        QObject::connect(side, &EmbeddedBrowser::loadFinished, [&] {
            if (loadMs >= 0)
                return;
            loadMs = clock.elapsed();
            loadBlock = meter.stop();
            meter.start();
        });
        const int readsBefore = reads;
        meter.start();
        clock.start();
        side->Navigate(Address(server, 0));
        const bool read = QTest::qWaitFor([&] { return reads > readsBefore; }, WaitMs);
        const qint64 readMs = clock.elapsed();
        const qint64 readBlock = meter.stop();
        std::printf(
            "hostile page, %d bytes of page text: loaded in %lld ms, read and matched %lld ms later%s\n",
            HostileBytes, static_cast<long long>(loadMs), static_cast<long long>(readMs - loadMs),
            read ? "" : " (NOT READ)");
        std::printf(
            "longest UI-thread block (1 ms timer gap): %lld ms while reading the page, %lld ms while the "
            "engine loaded it, %lld ms over 5 s of idling\n",
            static_cast<long long>(readBlock), static_cast<long long>(loadBlock),
            static_cast<long long>(idleBlock));
        side->Stop();

        // 3. The bounded search against Boost on the whole text.
        const QString small = HostileText(48 * 1024);
        const QString big = HostileText(HostileBytes);
        const browser::scraping::LazyPattern count(QStringLiteral("搜索到 (.*?) 个符合条件"));
        clock.start();
        count.FirstGroup(small);
        const qint64 boundedSmallNs = clock.nsecsElapsed();
        clock.start();
        const std::string bytes = small.toStdString();
        boost::smatch match;
        bool wholeFound = false;
        try {
            wholeFound = boost::regex_search(bytes, match, boost::regex("搜索到 (.*?) 个符合条件"));
        } catch (const std::exception&) {
        }
        const qint64 wholeSmallNs = clock.nsecsElapsed();
        clock.start();
        const browser::scraping::ShopPageFacts facts = browser::scraping::ReadShopPageFacts(big, QStringLiteral("tmall.com"));
        const qint64 bigNs = clock.nsecsElapsed();
        std::printf(
            "count pattern on a %d-byte hostile text: bounded %.3f ms, Boost on the whole text %.1f ms "
            "(ratio %.0f, match %d)\n",
            48 * 1024, boundedSmallNs / 1e6, wholeSmallNs / 1e6,
            static_cast<double>(wholeSmallNs) / qMax<qint64>(1, boundedSmallNs), wholeFound ? 1 : 0);
        std::printf("all rules on the %d-byte hostile text (worker thread): %.1f ms, facts found %d\n",
                    HostileBytes, bigNs / 1e6, facts.allFound() ? 1 : 0);
    }
    delete profile;
    return 0;
}
