#include "browser/ShopPageReader.h"

#include "browser/BrowserDocument.h"
#include "browser/EmbeddedBrowser.h"
#include "browser/scraping/BrowserLog.h"

namespace pelvanto::browser {

ShopPageReader::ShopPageReader(EmbeddedBrowser& box, QString tmallDomain, Handler handler,
                               FailureHandler onFailure, QObject* parent)
    : QObject(parent), m_box(box), m_tmallDomain(std::move(tmallDomain)), m_handler(std::move(handler)),
      m_onFailure(std::move(onFailure))
{
    m_matcher.setMaxThreadCount(1);
    m_reread.setSingleShot(true);
    m_readLimit.setSingleShot(true);
    m_readLimit.setInterval(DefaultReadTimeLimitMs);
    connect(&m_reread, &QTimer::timeout, this, &ShopPageReader::read);
    connect(&m_readLimit, &QTimer::timeout, this, [this] {
        qCWarning(scraping::lcBrowser) << "page read dropped: no facts within the time limit";
        finishRead();
        // A busy page may answer the next read in time.
        if (!m_pageDone)
            scheduleReread();
    });
    connect(&m_box, &EmbeddedBrowser::loadStarted, this, &ShopPageReader::onLoadStarted);
    connect(&m_box, &EmbeddedBrowser::loadFinished, this, &ShopPageReader::onLoadFinished);
}

ShopPageReader::~ShopPageReader()
{
    // A match in progress posts to this object; it must end before the object does.
    m_matcher.clear();
    // clear() drops only matches that have not started, so a running one is waited for.
    m_matcher.waitForDone();
}

void ShopPageReader::onLoadStarted()
{
    ++m_page;
    m_loading = true;
    m_pageDone = false;
    m_reread.stop();
}

void ShopPageReader::onLoadFinished(bool ok)
{
    m_loading = false;
    if (!ok && m_onFailure)
        m_onFailure(m_box.FinishedAddress());
    m_rereadsDone = 0;
    m_reread.stop();
    read();
}

void ShopPageReader::read()
{
    // Several requests during one read collapse into a single queued read.
    if (m_readId != 0) {
        m_readQueued = true;
        return;
    }
    m_readId = ++m_nextReadId;
    m_readPage = m_page;
    m_readLimit.start();
    BrowserDocument document;
    document.AttachToWindow(&m_box);
    const quint64 readId = m_readId;
    document.ReadTextProperty(QStringLiteral("innerText"), this,
                              [this, readId](const QString& text) { onTextRead(readId, text); });
    document.Release();
}

void ShopPageReader::onTextRead(quint64 readId, const QString& text)
{
    if (readId != m_readId)
        return;
    // The reader outlives the task (its destructor waits for it); the posted result is dropped
    // with the reader.
    m_matcher.start([this, readId, text, tmallDomain = m_tmallDomain] {
        const scraping::ShopPageFacts facts = scraping::ReadShopPageFacts(text, tmallDomain);
        m_uiThread.post([this, readId, facts] { onFactsRead(readId, facts); });
    });
}

void ShopPageReader::onFactsRead(quint64 readId, const scraping::ShopPageFacts& facts)
{
    if (readId != m_readId)
        return;
    const bool samePage = m_readPage == m_page;
    finishRead();
    if (!samePage || m_pageDone)
        return;
    m_pageDone = m_handler(facts);
    if (!m_pageDone)
        scheduleReread();
}

void ShopPageReader::finishRead()
{
    m_readId = 0;
    m_readLimit.stop();
    if (m_readQueued) {
        m_readQueued = false;
        read();
    }
}

void ShopPageReader::scheduleReread()
{
    // A read in flight schedules the next one itself when it ends unfinished.
    if (m_reread.isActive() || m_readId != 0 || m_rereadsDone >= m_rereadDelays.size())
        return;
    // Delays count from the load, the timer from now: 500, 1000, 2000, 4000 become waits of 500,
    // 500, 1000, 2000, with the time spent reading on top. qMax covers lists that are not
    // ascending.
    const int previous = m_rereadsDone == 0 ? 0 : m_rereadDelays.at(m_rereadsDone - 1);
    m_reread.start(qMax(0, m_rereadDelays.at(m_rereadsDone) - previous));
    ++m_rereadsDone;
}

} // namespace pelvanto::browser
