#include "service/FetchWorker.h"

#include "platform/SystemClock.h"
#include "service/HttpRequest.h"
#include "service/JsonDocument.h"
#include "service/ServiceHandshake.h"
#include "service/ServiceLog.h"
#include "service/ServiceReply.h"
#include "text/TextCodec.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"

#include <QRandomGenerator>

#include <optional>

namespace pelvanto::service {

FetchWorker::FetchWorker(FetchSnapshot snapshot, ServiceConfig config, store::StoreQueue& store,
                         platform::SystemClock& clock, FetchSink& sink)
    : m_snapshot(std::move(snapshot)), m_config(std::move(config)), m_store(store), m_clock(clock),
      m_sink(sink)
{
    m_onlineFilterCode = OnlineFilterCodeFor(m_snapshot.onlineChecked, m_snapshot.offlineChecked);
    m_sortCode = m_snapshot.randomDays ? 5 : m_snapshot.sortCode;
}

QString FetchWorker::urlFor(int hostIndex) const
{
    return BuildFetchUrl(m_snapshot, m_sortCode, m_onlineFilterCode,
                         m_snapshot.serviceHostNames.value(hostIndex));
}

FetchOutcome FetchWorker::run()
{
    using Kind = FetchOutcome::Kind;
    // The kind starts as Cancelled, so the early return after the exchange needs no assignment of
    // its own.
    FetchOutcome outcome;
    m_sink.fetchCodes(m_sortCode, m_onlineFilterCode);
    // Without a host name nothing can stand in for "domain": no request, nothing changes.
    if (m_snapshot.serviceHostNames.isEmpty()) {
        qCWarning(lcService) << "Fetch not sent: the handshake named no service host";
        outcome.kind = Kind::NoReply;
        return outcome;
    }
    // bounded(n) draws from 0 to n - 1, which needs at least one name; the check above guarantees
    // that.
    const int hostIndex =
        int(QRandomGenerator::global()->bounded(qint64(m_snapshot.serviceHostNames.size())));
    HttpExchange exchange;
    exchange.connectTimeoutMs = m_config.connectTimeoutMs;
    exchange.totalTimeoutMs = m_config.totalTimeoutMs;
    exchange.maxBodyBytes = m_config.maxReplyBytes;
    exchange.caInfoPath = m_config.caInfoPath;
    // The exchange polls this flag while it transfers, so cancel() from another thread ends a
    // request already under way.
    exchange.abort = &m_cancelled;
    exchange.recodeUtf8 = false; // the reply is UTF-8 whatever it announces; decoded once later
    const QByteArray body = HttpRequest(text::UnicodeToGbk(urlFor(hostIndex)), exchange);
    if (m_cancelled)
        return outcome;
    if (!exchange.completed)
        outcome.kind = exchange.oversize ? Kind::Unreadable : Kind::NoReply;
    else if (exchange.status >= 400)
        outcome.kind = Kind::HttpError;
    else
        outcome.kind = Kind::Answered; // until the body says otherwise
    outcome.httpStatus = exchange.status;
    // Runs after a failed exchange too: the body is then empty and yields no shops, but the
    // age-out at the end still takes place.
    processReply(body, outcome);
    if (m_cancelled)
        outcome.kind = Kind::Cancelled;
    return outcome;
}

void FetchWorker::processReply(const QByteArray& body, FetchOutcome& outcome)
{
    JsonDocument document;
    const bool parsed = document.Parse(FetchReplyText(body));
    if (!parsed && !body.isEmpty())
        qCWarning(lcService) << "Fetch reply is not JSON:" << body.size() << "bytes";
    if (outcome.kind == FetchOutcome::Kind::Answered && !document.IsArray(QStringLiteral("data")))
        outcome.kind = FetchOutcome::Kind::Unreadable;
    const int count = document.Count(QStringLiteral("data"));
    QString message;
    for (int i = 0; i < count && !m_cancelled; ++i) {
        const QString p = QStringLiteral("data[") + text::NumberText(double(i)) + QStringLiteral("].");
        auto read = [&](const char* member) { return document.ReadText(p + QLatin1String(member)); };

        const QString shopId = read("shop_id");
        // Asked once per element: nothing else stores this shop between the row and the store
        // below. A shop still waiting to be written counts as stored; the queue is asked first,
        // so that a shop written meanwhile is found in the store.
        std::optional<bool> stored;
        auto isStored = [&] {
            if (!stored)
                stored = m_store.isShopPending(shopId) || m_store.store().IsShopStored(shopId);
            return *stored;
        };
        if (!shopId.isEmpty()) {
            ++outcome.received;
            if (m_snapshot.dedupeWithLocal && isStored()) {
                ++outcome.alreadyStored;
            } else {
                ++outcome.added;
                lists::FetchedShop shop;
                shop.shopId = shopId;
                shop.account = read("shop_user_nick");
                shop.status = read("status");
                shop.certifiedDate = read("shop_add_date");
                shop.openedTime = read("shop_add_time");
                shop.shopName = read("shop_name");
                shop.protection = read("xiaobao");
                shop.items = read("baby");
                shop.credit = read("xinyu");
                shop.itemId = read("babyid");
                m_sink.addShop(shop);
            }
        }
        m_sink.serviceInfo(read("software"), read("shoper"));
        if (message.isEmpty())
            message = read("msg");
        const QString info = read("info");
        const QDateTime nowTime = ParseServiceDateTime(read("now_time"));
        const bool refused = info == QLatin1String("Invalid signature");
        if (refused && m_sink.askInvalidSignature(message))
            m_clock.setLocalTime(nowTime); // an unreadable time or a refusal is ignored
        if (!refused && !shopId.isEmpty() && m_snapshot.saveToLocal && !isStored()) {
            // The first shop that finds the file locked waits out the busy time once; those after
            // it join it in line at once.
            const auto written = m_store.writeAndWait(
                store::StoreWrite::StoreShop(shopId, read("babyid"), read("shop_user_nick"),
                                             read("shop_add_date"), read("shop_add_time"), m_clock.now()),
                &m_cancelled);
            if (written == store::WriteOutcome::Written)
                ++outcome.stored;
            else if (written == store::WriteOutcome::LockedOut)
                ++outcome.waitingToStore;
        }
    }
    if (m_cancelled)
        return;
    if (outcome.waitingToStore > 0)
        qCWarning(lcService) << "The store is locked by another program:" << outcome.waitingToStore
                             << "shops wait to be stored";
    // After the shops, in the same line: a cut-off that waits is still right when it goes through.
    const QDate cutoff = AgeOutCutoff(m_snapshot.localDataPolicy, m_snapshot.ageDaysText, m_snapshot.today);
    if (cutoff.isValid())
        m_store.writeAndWait(store::StoreWrite::DeleteAddedBefore(cutoff), &m_cancelled);
}

} // namespace pelvanto::service
