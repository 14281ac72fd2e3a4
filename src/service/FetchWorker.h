#pragma once

#include "service/FetchRequest.h"
#include "service/ServiceConfig.h"
#include "lists/FetchedShop.h"

#include <QStringList>

#include <atomic>

namespace pelvanto::platform {
class SystemClock;
}
namespace pelvanto::store {
class StoreQueue;
}

namespace pelvanto::service {

// Where a running fetch delivers what it finds. Called on the worker thread, in reply order; an
// implementation for the window posts each call to the UI thread in the same order.
class FetchSink
{
public:
    virtual ~FetchSink() = default;
    // The fetch writes the sort code 5 after a random-days fetch, and the online code of each fetch.
    virtual void fetchCodes(int sortCode, int onlineFilterCode) = 0;
    // A new shop for the shop list, in reply order.
    virtual void addShop(const lists::FetchedShop& shop) = 0;
    // The software name and shoper value of one reply element (possibly empty).
    virtual void serviceInfo(const QString& softwareName, const QString& shoperValue) = 0;
    // The service refused the signature: shows message with Yes and No under "系统异常" and
    // returns true for Yes. Blocks the worker until the user answers.
    virtual bool askInvalidSignature(const QString& message) = 0;
};

// What one fetch came to, for the user: whether the service answered, and with how many shops.
struct FetchOutcome
{
    enum class Kind
    {
        Cancelled,  // the program is closing; nothing to tell
        NoReply,    // no request could be sent, or no whole reply came (refused, time-out, closed)
        HttpError,  // the reply's status was 400 or more (httpStatus)
        Unreadable, // the reply was not a JSON object with a "data" array, or too large to take
        Answered,   // the reply was read; the counts below hold
    };
    Kind kind = Kind::Cancelled;
    int httpStatus = 0;
    int received = 0;      // elements with a shop id
    int added = 0;         // of those, shown as new rows
    int alreadyStored = 0; // of those, skipped because the local store holds them (or will)
    int stored = 0;        // new shops written to the local store
    int waitingToStore = 0; // new shops another program's lock keeps out for now: they wait
};

// One fetch of new shops, run on its own thread: builds the request from the snapshot, sends it,
// adds a row per new shop, keeps new shops in the local store and ages out old ones. The "获取店铺"
// button stays disabled from before run() until the caller sees run() return.
//
// The shops are written through the store's queue like every other write: a shop that another
// program's lock keeps out waits there (and in the pending-writes journal) until it can be
// written, since the service does not hand the same shop to this installation twice. A shop
// still waiting counts as known to de-duplication.
class FetchWorker
{
public:
    FetchWorker(FetchSnapshot snapshot, ServiceConfig config, store::StoreQueue& store,
                platform::SystemClock& clock, FetchSink& sink);

    // Set from any thread to end the exchange early (the program is closing); run() then returns
    // soon without touching the sink again.
    void cancel() { m_cancelled = true; }

    // Whatever the reply, the specified processing runs (a faulty reply simply has no shops);
    // the outcome only tells what happened.
    FetchOutcome run();

    // The URL the fetch sends (for the host drawn at hostIndex); exposed for tests.
    QString urlFor(int hostIndex) const;

private:
    // Fills the counts of outcome; sets its kind to Unreadable when body is not a reply.
    void processReply(const QByteArray& body, FetchOutcome& outcome);

    FetchSnapshot m_snapshot;
    ServiceConfig m_config;
    store::StoreQueue& m_store;
    platform::SystemClock& m_clock;
    FetchSink& m_sink;
    int m_sortCode = 0;
    int m_onlineFilterCode = 3;
    std::atomic<bool> m_cancelled{false};
};

} // namespace pelvanto::service
