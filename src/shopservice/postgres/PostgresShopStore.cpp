#include "shopservice/postgres/PostgresShopStore.h"

// PostgresShopStore: its pool, sessions, deadlines and cancels, imports and deliveries. Its schema
// (PostgresSchema), its walk (PostgresWalk) and its back office's queries
// (PostgresBackOfficeQueries) are files of their own.

#include "shopservice/postgres/PostgresSchema.h"
#include "shopservice/postgres/PostgresBackOfficeQueries.h"
#include "shopservice/postgres/PostgresWalk.h"

#include "shopservice/store/ShopWalk.h"
#include "shopservice/base/StoreDeadline.h"

#include <libpq-fe.h>
#include <pqxx/pqxx>

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>

namespace pelvanto::shopservice {
namespace {

// Every instance takes this lock while it creates or upgrades the tables, so two starting at once
// do not collide on the catalog.
const long long SchemaLock = 0x50454c56414e544fLL;

struct Statement
{
    const char* name;
    const char* sql;
};

const Statement OtherStatements[] = {
    {"touch", "INSERT INTO installations(id, first_seen, last_seen) VALUES($1, $2, $2) "
              "ON CONFLICT(id) DO UPDATE SET last_seen = excluded.last_seen"},
    // A known shop is updated but keeps entered_at (it was entered, 录入, when first imported) and
    // its shuffle number; it takes the import's sequence number only when it changed in a way a
    // walk sees (its day, an order's columns, a filter's), so that positions look at it again.
    {"upsert_shop",
     "INSERT INTO shops(shop_id, nick, shop_name, certified_date, open_time, open_date, online, item_count, "
     "baby_id, guaranteed, guarantee_text, credit, entered_at, rank, seq, shuffle) "
     "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
     "floor(random() * 2147483648)::bigint) ON CONFLICT(shop_id) DO UPDATE SET "
     "seq = CASE WHEN (shops.open_date, shops.certified_date, shops.open_time, shops.rank, shops.online, "
     "shops.item_count > 0, shops.guaranteed) IS DISTINCT FROM (excluded.open_date, excluded.certified_date, "
     "excluded.open_time, excluded.rank, excluded.online, excluded.item_count > 0, excluded.guaranteed) "
     "THEN excluded.seq ELSE shops.seq END, "
     "nick = excluded.nick, shop_name = excluded.shop_name, certified_date = excluded.certified_date, "
     "open_time = excluded.open_time, open_date = excluded.open_date, online = excluded.online, "
     "item_count = excluded.item_count, baby_id = excluded.baby_id, guaranteed = excluded.guaranteed, "
     "guarantee_text = excluded.guarantee_text, credit = excluded.credit, rank = excluded.rank"},
    // Imports take turns on this row: a fetch that reads a sequence number sees every shop up to it.
    {"take_seq", "UPDATE meta SET value = (value::bigint + $1::bigint)::text WHERE key = 'shop_seq' "
                 "RETURNING value::bigint"},
    {"touch_day",
     "INSERT INTO shop_days(day, last_seq) VALUES($1, $2) "
     "ON CONFLICT(day) DO UPDATE SET last_seq = GREATEST(shop_days.last_seq, excluded.last_seq)"},
    {"get_meta", "SELECT value FROM meta WHERE key = $1"},
    {"set_meta",
     "INSERT INTO meta(key, value) VALUES($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
    // A write whose commit waits for whatever every commit waits for (the disk, a synchronous
    // standby): the health check's probe.
    {"write_probe", "INSERT INTO meta(key, value) VALUES('write_probe', clock_timestamp()::text) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
};

std::string MetaValue(pqxx::transaction_base& t, const std::string& key)
{
    const pqxx::result r = t.exec_prepared("get_meta", key);
    return r.empty() ? std::string() : r[0][0].as<std::string>();
}

// How long a cancelled statement's server has to answer before its connection is cut: within the
// time a request's answer is given to be written (HttpListener's margin), so that a server that
// hangs costs no answer its deadline. The cancel still reaches it later, if it ever answers.
constexpr std::chrono::milliseconds CutAfterCancel{100};

} // namespace

// The libpq connection under a transaction: libpqxx hands it to large objects alone.
struct RawConnection : pqxx::largeobject
{
    using pqxx::largeobject::raw_connection;
};

// What PQcancel needs of a session (its server's address, its process and secret key), fixed
// once it is connected: a cancel then never touches the connection the worker is using, and may
// outlast it when the server is slow to answer.
std::shared_ptr<PGcancel> CancelKey(pqxx::connection& c)
{
    pqxx::work t(c);
    PGconn* raw = RawConnection::raw_connection(t);
    return std::shared_ptr<PGcancel>(raw ? PQgetCancel(raw) : nullptr, [](PGcancel* key) {
        if (key)
            PQfreeCancel(key);
    });
}

struct PostgresShopStore::Connection
{
    explicit Connection(const std::string& connectionString) : connection(connectionString) {}
    pqxx::connection connection;
    std::shared_ptr<PGcancel> cancelKey; // null when libpq could not make one
};

struct PostgresShopStore::Watch
{
    std::shared_ptr<PGcancel> cancelKey;
    int socket;
    std::chrono::steady_clock::time_point cancelAt;
    bool cancelled = false; // guarded by the store's watch mutex
    bool cut = false;
};

// Runs work on a borrowed connection; errors (the database gone, a time-out, a refused statement)
// become the error text, and a connection that failed is not used again. Under a StoreDeadline the
// wait for a connection ends by the deadline and the work is cancelled at it; writes take a
// writer's place first. What the deadline cut short, and a commit whose outcome the connection did
// not tell, is noted on the deadline's scope.
class PostgresShopStore::Session
{
public:
    template <typename Work>
    static bool Run(PostgresShopStore& store, std::string& error, Work&& work, bool writes = false)
    {
        const auto deadline = StoreDeadline::Current();
        if (StoreDeadline::Passed()) {
            // Its time went by while it waited for a worker: nothing is begun.
            error = "PostgreSQL: not begun before the deadline";
            StoreDeadline::NoteOvertime(false);
            return false;
        }
        const auto until =
            deadline.value_or(std::chrono::steady_clock::now() + store.m_options.connectionWait);
        WriterPlace place(store, writes, until);
        if (writes && !place.held()) {
            error = "PostgreSQL: every writer's connection is busy";
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                StoreDeadline::NoteOvertime(false);
            return false;
        }
        auto lease = deadline ? store.m_pool.borrow(until) : store.m_pool.borrow();
        if (!lease.get()) {
            error =
                lease.timedOut() ? "PostgreSQL: no connection free in time" : "PostgreSQL: cannot connect";
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                StoreDeadline::NoteOvertime(false);
            return false;
        }
        pqxx::connection& c = lease.get()->connection;
        std::optional<Watch> watch;
        if (deadline) {
            watch.emplace(Watch{lease.get()->cancelKey, c.sock(), *deadline});
            store.watch(*watch);
        }
        // Whether the watch cancelled the work; it is no longer watched once this is asked.
        auto cancelled = [&] {
            if (!watch)
                return false;
            store.unwatch(*watch);
            return watch->cancelled;
        };
        try {
            work(c);
            if (cancelled()) {
                // The cancel may have come after the last statement, or cut a commit's wait for its
                // standby short: then the commit stands here, unconfirmed.
                lease.markBroken();
                if (writes) {
                    error = "PostgreSQL: the deadline passed while the commit waited; it is unconfirmed";
                    StoreDeadline::NoteOvertime(true);
                    return false;
                }
            }
            return true;
        } catch (const std::exception& e) {
            const bool wasCancelled = cancelled();
            // A commit whose answer never came (the connection broke meanwhile) may have happened.
            const bool inDoubt = dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr;
            error = std::string("PostgreSQL: ") + e.what();
            while (!error.empty() && error.back() == '\n')
                error.pop_back();
            if (wasCancelled) {
                error += " (past the deadline)";
                StoreDeadline::NoteOvertime(inDoubt);
            } else if (inDoubt) {
                StoreDeadline::NoteUnknownOutcome();
            }
            if (wasCancelled || !c.is_open())
                lease.markBroken();
            return false;
        }
    }

    // Run for work that writes: it takes a writer's place first.
    template <typename Work> static bool Write(PostgresShopStore& store, std::string& error, Work&& work)
    {
        return Run(store, error, std::forward<Work>(work), true);
    }

private:
    // A write's place among those the pool lends to writes.
    class WriterPlace
    {
    public:
        WriterPlace(PostgresShopStore& store, bool writes, std::chrono::steady_clock::time_point until)
            : m_store(store)
        {
            if (!writes)
                return;
            const int places =
                std::max(1, store.m_options.connections - std::max(1, store.m_options.connections / 4));
            std::unique_lock lock(store.m_writersMutex);
            m_held = store.m_writerLeft.wait_until(lock, until, [&] { return store.m_writers < places; });
            if (m_held)
                ++store.m_writers;
        }
        ~WriterPlace()
        {
            if (!m_held)
                return;
            {
                std::lock_guard lock(m_store.m_writersMutex);
                --m_store.m_writers;
            }
            m_store.m_writerLeft.notify_one();
        }
        bool held() const { return m_held; }

    private:
        PostgresShopStore& m_store;
        bool m_held = false;
    };
};

void PostgresShopStore::watch(Watch& w)
{
    {
        std::lock_guard lock(m_watchMutex);
        if (!m_watcher.joinable())
            m_watcher = std::thread([this] { watchLoop(); });
        m_watched.emplace(w.cancelAt, &w);
    }
    m_watchChanged.notify_one();
}

void PostgresShopStore::unwatch(Watch& w)
{
    // Under the mutex: the watcher never cancels a connection that has been given back.
    std::lock_guard lock(m_watchMutex);
    for (auto it = m_watched.begin(); it != m_watched.end(); ++it) {
        if (it->second == &w) {
            m_watched.erase(it);
            break;
        }
    }
}

void PostgresShopStore::watchLoop()
{
    std::unique_lock lock(m_watchMutex);
    while (!m_watchEnd) {
        if (m_watched.empty()) {
            m_watchChanged.wait(lock);
            continue;
        }
        const auto next = m_watched.begin()->first;
        if (std::chrono::steady_clock::now() < next) {
            m_watchChanged.wait_until(lock, next);
            continue;
        }
        Watch* w = m_watched.begin()->second;
        m_watched.erase(m_watched.begin());
        if (!w->cancelled) {
            // PQcancel: the server ends the statement (or a commit's wait for its standby). It
            // waits for the server's word, which a hung server never gives: on a thread of its own.
            w->cancelled = true;
            if (w->cancelKey) {
                std::thread([key = w->cancelKey] {
                    char error[256];
                    PQcancel(key.get(), error, sizeof error);
                }).detach();
            }
            m_watched.emplace(std::chrono::steady_clock::now() + CutAfterCancel, w);
        } else if (!w->cut) {
            // No answer to the cancel: the server or the way to it is gone. Cutting the socket ends
            // the worker's wait for it at once.
            w->cut = true;
            ::shutdown(w->socket, SHUT_RDWR);
        }
    }
}
PostgresShopStore::PostgresShopStore(std::string connectionString, Options options)
    : m_connectionString(std::move(connectionString)), m_options(options),
      m_pool(options.connections, options.connectionWait, [this]() -> std::unique_ptr<Connection> {
          const auto deadline = StoreDeadline::Current();
          if (!deadline)
              return ConnectOrNull(m_connectionString, m_options);
          // Connecting to a server that hangs takes the connect time-out, past the deadline: the
          // connection is made on a thread of its own (which may outlive the store), and one made
          // too late is dropped.
          auto made = std::make_shared<std::packaged_task<std::unique_ptr<Connection>()>>(
              [connectionString = m_connectionString, options = m_options] {
                  return ConnectOrNull(connectionString, options);
              });
          auto connection = made->get_future();
          std::thread([made] { (*made)(); }).detach();
          if (connection.wait_until(*deadline) != std::future_status::ready)
              return nullptr;
          return connection.get();
      })
{
}

std::unique_ptr<PostgresShopStore::Connection>
PostgresShopStore::ConnectOrNull(const std::string& connectionString, const Options& options)
{
    try {
        return Connect(connectionString, options);
    } catch (const std::exception&) {
        return nullptr;
    }
}

PostgresShopStore::~PostgresShopStore()
{
    {
        std::lock_guard lock(m_watchMutex);
        m_watchEnd = true;
    }
    m_watchChanged.notify_all();
    if (m_watcher.joinable())
        m_watcher.join();
}

std::unique_ptr<PostgresShopStore::Connection> PostgresShopStore::Connect(const std::string& connectionString,
                                                                          const Options& options)
{
    auto c = std::make_unique<Connection>(connectionString);
    // A connection that broke is dropped, never reopened behind the worker's back: libpqxx would
    // connect again inside the next statement, and to a server that hangs that takes the connect
    // time-out, past any deadline.
    c->connection.inhibit_reactivation(true);
    {
        pqxx::nontransaction n(c->connection);
        for (const auto& [name, value] : SessionSettings(options))
            n.exec_params("SELECT set_config($1, $2, false)", name, value);
    }
    for (const auto& [name, sql] : PostgresWalkStatements())
        c->connection.prepare(name, sql);
    for (const Statement& s : OtherStatements)
        c->connection.prepare(s.name, s.sql);
    c->cancelKey = CancelKey(c->connection);
    return c;
}

int PostgresShopStore::ClaimLock(const std::string& installationId, long long teamId)
{
    return ClaimLockScope(installationId, teamId);
}

std::vector<std::pair<std::string, std::string>> PostgresShopStore::SessionSettings(const Options& options)
{
    std::vector<std::pair<std::string, std::string>> settings{
        // A fetch's statements are short: never worth compiling.
        {"jit", "off"},
        // A walk stops after the few shops it wants, which the planner cannot know: left to itself
        // it would rather read the rest of the day (a bitmap scan, the whole table) and sort it.
        // Only the order's index, walked in its order, keeps a fetch's cost to what it returns.
        {"enable_seqscan", "off"},
        {"enable_bitmapscan", "off"},
        {"enable_sort", "off"},
        {"enable_hashjoin", "off"},
        {"enable_mergejoin", "off"},
        {"enable_material", "off"},
        {"plan_cache_mode", "force_generic_plan"},
    };
    // No statement runs, or waits for a lock, without end (unless the server's own settings say so).
    if (options.statementTimeout.count() > 0)
        settings.emplace_back("statement_timeout", std::to_string(options.statementTimeout.count()));
    if (options.lockTimeout.count() > 0)
        settings.emplace_back("lock_timeout", std::to_string(options.lockTimeout.count()));
    return settings;
}

std::vector<std::pair<std::string, std::string>> PostgresShopStore::FetchStatements()
{
    return PostgresWalkStatements();
}

bool PostgresShopStore::open(std::string& error)
{
    try {
        pqxx::connection c(m_connectionString);
        pqxx::work t(c);
        t.exec_params("SELECT pg_advisory_xact_lock($1::bigint)", SchemaLock);
        CreateOrUpgradeTables(t);
        t.commit();
    } catch (const std::exception& e) {
        error = std::string("PostgreSQL: ") + e.what();
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        return false;
    }
    auto lease = m_pool.borrow();
    if (!lease.get()) {
        error = "PostgreSQL: cannot connect";
        return false;
    }
    return true;
}

bool PostgresShopStore::healthy(std::string& error)
{
    return Session::Run(*this, error, [](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        t.exec1("SELECT 1");
    });
}

bool PostgresShopStore::probeWrite(std::string& error)
{
    return Session::Write(*this, error, [](pqxx::connection& c) {
        pqxx::work t(c);
        t.exec_prepared("write_probe");
        t.commit();
    });
}

int PostgresShopStore::importShops(const std::vector<Shop>& shops, std::string& error)
{
    int written = 0;
    for (std::size_t begin = 0; begin < shops.size(); begin += ImportBatch) {
        const std::size_t end = std::min(shops.size(), begin + ImportBatch);
        const bool ok = Session::Write(*this, error, [&](pqxx::connection& c) {
            pqxx::work t(c);
            const long long last = t.exec_prepared1("take_seq", (long long)(end - begin))[0].as<long long>();
            long long seq = last - (long long)(end - begin);
            std::map<std::string, long long> days;
            for (std::size_t i = begin; i < end; ++i) {
                const Shop& s = shops[i];
                ++seq;
                t.exec_prepared("upsert_shop", s.shopId, s.nick, s.shopName, s.certifiedDate, s.openTime,
                                s.openDate(), int(s.online), s.itemCount, s.babyId, int(s.guaranteed),
                                s.guaranteeText, s.credit, s.enteredAt, s.rank, seq);
                days[s.openDate()] = seq;
            }
            for (const auto& [day, daySeq] : days)
                t.exec_prepared("touch_day", day, daySeq);
            t.commit();
        });
        if (!ok)
            return written;
        written += int(end - begin);
    }
    return written;
}

long long PostgresShopStore::shopCount()
{
    long long count = 0;
    std::string error;
    Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        count = t.exec1("SELECT COUNT(*) FROM shops")[0].as<long long>();
    });
    return count;
}

std::string PostgresShopStore::lastDemoDay()
{
    std::string day, error;
    Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        day = MetaValue(t, "last_demo_day");
    });
    return day;
}

void PostgresShopStore::setLastDemoDay(const std::string& day)
{
    std::string error;
    Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        t.exec_prepared("set_meta", std::string("last_demo_day"), day);
        t.commit();
    });
}

bool PostgresShopStore::knowsInstallation(const std::string& installationId)
{
    bool known = true; // when the store cannot tell
    std::string error;
    Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        known = !t.exec_params("SELECT 1 FROM installations WHERE id = $1", installationId).empty();
    });
    return known;
}

void PostgresShopStore::touchInstallation(const std::string& installationId, const std::string& now)
{
    std::string error;
    Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        t.exec_prepared("touch", installationId, now);
        t.commit();
    });
}

std::string PostgresShopStore::takeMessage(const std::string& installationId)
{
    std::string text, error;
    const bool ok = Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        text = MetaValue(t, "message");
        if (text.empty())
            return;
        const long long version = std::atoll(MetaValue(t, "message_version").c_str());
        // Marks the message seen only where an older version was seen: one handshake shows it.
        const pqxx::result r = t.exec_params(
            "UPDATE installations SET message_seen = $2 WHERE id = $1 AND message_seen < $2 RETURNING id",
            installationId, version);
        t.commit();
        if (r.empty())
            text.clear();
    });
    return ok ? text : std::string();
}

std::vector<Shop> PostgresShopStore::deliverShops(const std::string& installationId,
                                                  const FetchFilter& filter, const std::string& today,
                                                  const std::string& now, std::string& error)
{
    std::vector<Shop> chosen;
    const bool ok = Session::Write(*this, error, [&](pqxx::connection& c) {
        pqxx::work t(c);
        const pqxx::row begin = t.exec_prepared1("walk_begin", installationId);
        const long long teamId = begin[0].as<long long>();
        const bool teamWalk = filter.team && teamId != 0;
        const std::string consumer = WalkConsumer(installationId, teamId, teamWalk);
        WalkRequest request = FetchWalkRequest(filter, today);
        request.lastSeq = begin[1].as<long long>();
        request.rotation = WalkRotation(consumer);
        chosen = WalkAndRecord(t, installationId, teamId, teamWalk, filter, consumer, request, now);
        t.exec_prepared("walk_count", installationId, now, (long long)chosen.size(), now.substr(0, 10));
        t.commit();
    });
    if (!ok)
        chosen.clear();
    return chosen;
}

std::vector<Team> PostgresShopStore::teams()
{
    std::vector<Team> result;
    std::string error;
    Session::Run(*this, error, [&](pqxx::connection& c) { result = ListTeams(c); });
    return result;
}

bool PostgresShopStore::createTeam(const std::string& name, std::string& error)
{
    bool exists = false;
    const bool ok = Session::Write(*this, error, [&](pqxx::connection& c) { exists = !InsertTeam(c, name); });
    if (exists)
        error = TeamNameTaken;
    return ok && !exists;
}

bool PostgresShopStore::deleteTeam(long long teamId)
{
    std::string error;
    return Session::Write(*this, error, [&](pqxx::connection& c) { RemoveTeam(c, teamId); });
}

bool PostgresShopStore::assignInstallation(const std::string& installationId, long long teamId)
{
    bool assigned = false;
    std::string error;
    Session::Write(*this, error,
                   [&](pqxx::connection& c) { assigned = AssignToTeam(c, installationId, teamId); });
    return assigned;
}

InstallationPage PostgresShopStore::installations(const std::string& search, std::int64_t offset, int limit)
{
    InstallationPage page;
    std::string error;
    const bool ok = Session::Run(*this, error,
                                 [&](pqxx::connection& c) { page = InstallationsMatching(c, search, offset, limit); });
    if (!ok)
        page = {};
    return page;
}

std::vector<DailyDeliveries> PostgresShopStore::deliveriesPerDay(const std::string& fromDay)
{
    std::vector<DailyDeliveries> result;
    std::string error;
    Session::Run(*this, error, [&](pqxx::connection& c) { result = DeliveriesSince(c, fromDay); });
    return result;
}

std::string PostgresShopStore::message()
{
    std::string text, error;
    Session::Run(*this, error, [&](pqxx::connection& c) {
        pqxx::read_transaction t(c);
        text = MetaValue(t, "message");
    });
    return text;
}

bool PostgresShopStore::setMessage(const std::string& text)
{
    std::string error;
    return Session::Write(*this, error, [&](pqxx::connection& c) { StoreMessage(c, text); });
}

} // namespace pelvanto::shopservice
