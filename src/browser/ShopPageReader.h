#pragma once

#include "browser/scraping/ShopPageFacts.h"
#include "core/ThreadMailbox.h"

#include <QList>
#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <functional>

namespace pelvanto::browser {

class EmbeddedBrowser;

// Reads the shop facts of the page a browser box shows, each time the box finishes a load and
// again a few times afterwards while the page has not been dealt with, and hands them to a
// handler on the UI thread.
//
// The re-reads stand in for the several load-finished notifications per page that the scraping
// rules expect: QtWebEngine reports one finished load per navigation, while marketplace pages
// bring their frames and facts in later by script.
//
// The page text is matched on a worker thread: the UI thread only starts the read and applies
// the result, and never waits on a page, however hostile. A read that has not produced its facts
// within the read time limit is dropped (the page fills nothing from it), as is one whose page was
// replaced meanwhile.
class ShopPageReader : public QObject
{
    Q_OBJECT

public:
    // Called with each read's facts; returns true when the page is done with (no more re-reads).
    using Handler = std::function<bool(const scraping::ShopPageFacts& facts)>;
    // Called when a load failed (connection, stop, ...) with the address it was for.
    using FailureHandler = std::function<void(const QUrl& address)>;

    static constexpr int DefaultReadTimeLimitMs = 10000;

    // box must outlive the reader. tmallDomain: TmallDomainName.
    ShopPageReader(EmbeddedBrowser& box, QString tmallDomain, Handler handler, FailureHandler onFailure,
                   QObject* parent = nullptr);
    ~ShopPageReader() override;

    // Delays, counted from a finished load, of the re-reads made while the page is not done with.
    void setRereadDelays(QList<int> delaysMs) { m_rereadDelays = std::move(delaysMs); }
    void setReadTimeLimit(int ms) { m_readLimit.setInterval(ms); }

    // Starts a read of the current page now (one runs at a time; a request during a read queues one).
    void read();

    // No load under way, no read in flight or queued, no re-read due: nothing reaches the
    // handler before the box's next load or the next read().
    bool isIdle() const { return !m_loading && m_readId == 0 && !m_readQueued && !m_reread.isActive(); }

private:
    void onLoadStarted();
    void onLoadFinished(bool ok);
    void onTextRead(quint64 readId, const QString& text);
    void onFactsRead(quint64 readId, const scraping::ShopPageFacts& facts);
    void finishRead();
    void scheduleReread();

    EmbeddedBrowser& m_box;
    QString m_tmallDomain;
    Handler m_handler;
    FailureHandler m_onFailure;
    QList<int> m_rereadDelays{500, 1000, 2000, 4000};
    QTimer m_reread;
    QTimer m_readLimit;
    int m_rereadsDone = 0;
    quint64 m_readId = 0; // the read in flight (0: none)
    quint64 m_nextReadId = 0;
    quint64 m_page = 0; // counts navigations; a read belongs to the page it started on
    quint64 m_readPage = 0;
    bool m_readQueued = false;
    bool m_pageDone = false;
    bool m_loading = false;
    // The matcher's results reach the UI thread through here.
    ThreadMailbox m_uiThread;
    // Matching runs here, one page at a time; the reader waits for it only when destroyed.
    QThreadPool m_matcher;
};

} // namespace pelvanto::browser
