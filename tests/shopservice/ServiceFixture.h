#pragma once

#include "shopservice/base/Dates.h"
#include "shopservice/protocol/ShopService.h"
#include "shopservice/base/Signature.h"
#include "shopservice/sqlite/SqliteShopStore.h"
#include "shopservice/StoreFactory.h"
#include "shopservice/base/TimeZone.h"

#ifdef PELVANTO_TEST_POSTGRES
#include "PostgresServer.h"
#endif

#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelvanto::test {

// The zone the service keeps by default: "today" of a test is the service's today, whatever the
// zone of the machine running the test.
inline const shopservice::TimeZone& ServiceZone()
{
    static const auto zone = shopservice::TimeZone::Find(shopservice::ServiceSettings::Defaults().timeZone);
    return *zone;
}

// A shop opened daysAgo days before today at the given hour.
inline shopservice::Shop MakeShop(long long id, int daysAgo, int hour = 10)
{
    shopservice::Shop shop;
    shop.shopId = id;
    shop.nick = "店主" + std::to_string(id);
    shop.shopName = "测试小店" + std::to_string(id);
    const std::string day = shopservice::IsoDate(ServiceZone().today() - std::chrono::days(daysAgo));
    char time[16];
    std::snprintf(time, sizeof time, " %02d:00:00", hour);
    shop.openTime = day + time;
    shop.certifiedDate = day;
    shop.enteredAt = day + time;
    shop.guaranteeText = "未消保";
    shop.credit = "0";
    return shop;
}

// The service on a free loopback port, serving from a fresh SQLite file, until the fixture ends.
class RunningService
{
public:
    explicit RunningService(const std::vector<shopservice::Shop>& shops = {},
                            shopservice::ServiceSettings settings = shopservice::ServiceSettings::Defaults())
        : m_settings(settings)
    {
        m_settings.accessLog = false;
        std::string error;
#ifdef PELVANTO_TEST_POSTGRES
        // The same tests on PostgreSQL: each fixture gets a schema of its own.
        auto& server = PostgresServer::Instance();
        QVERIFY2(server.ok(), server.error().c_str());
        m_database = server.freshStore();
        QVERIFY(!m_database.empty());
#else
        m_database = m_dir.filePath("shops.db").toStdString();
#endif
        m_store = shopservice::OpenStore(m_database, error);
        QVERIFY2(m_store, error.c_str());
        if (!shops.empty())
            QCOMPARE(m_store->importShops(shops, error), int(shops.size()));
        m_service = std::make_unique<shopservice::ShopService>(*m_store, m_settings, nullptr);
        QVERIFY2(m_service->bind("127.0.0.1", 0, error), error.c_str());
        m_thread = std::thread([this] { m_service->run(); });
    }
    ~RunningService()
    {
        if (m_service)
            m_service->stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    int port() const
    {
        return m_service->port();
    }
    shopservice::ShopStore& store()
    {
        return *m_store;
    }
    // What --database would name: a second instance opens the same store with it.
    const std::string& database() const
    {
        return m_database;
    }
    std::string dir() const
    {
        return m_dir.path().toStdString();
    }

    // "ym=...&sign=...&singkey=..." for the installation, signed offsetSeconds from now.
    std::string signedKeys(const std::string& installation, long long offsetSeconds = 0) const
    {
        const auto s = shopservice::ComputeSignature(std::int64_t(std::time(nullptr)) + offsetSeconds,
                                                     installation, m_settings.signature);
        return "ym=" + installation + "&sign=" + s.sign + "&singkey=" + s.stamp;
    }

    struct Reply
    {
        int status = 0;      // 0: no answer at all
        std::string failure; // with status 0: why the client got no answer
        std::string body;
        nlohmann::json json; // discarded when the body is not JSON
        std::string header(const char* name) const
        {
            const auto found = headers.find(name);
            return found == headers.end() ? std::string() : found->second;
        }
        httplib::Headers headers;
    };

    Reply get(const std::string& target, const httplib::Headers& headers = {}) const
    {
        httplib::Client client("127.0.0.1", port());
        client.set_read_timeout(20, 0);
        Reply reply;
        if (auto r = client.Get(target, headers)) {
            reply.status = r->status;
            reply.body = r->body;
            reply.headers = r->headers;
            reply.json = nlohmann::json::parse(r->body, nullptr, false);
        } else {
            reply.failure = httplib::to_string(r.error());
        }
        return reply;
    }

    // A fetch in the order the program writes its keys; extra is put before the signature.
    Reply fetch(const std::string& installation, const std::string& filterKeys) const
    {
        return get(std::string(shopservice::ShopService::FetchPath()) + "?" + filterKeys + "&" +
                   signedKeys(installation) + "&shoper=pelvanto");
    }

    // The shop ids of a fetch reply, in reply order.
    static std::vector<long long> ShopIds(const Reply& reply)
    {
        std::vector<long long> ids;
        if (!reply.json.is_object() || !reply.json["data"].is_array())
            return ids;
        for (const auto& e : reply.json["data"]) {
            if (e.contains("shop_id"))
                ids.push_back(e["shop_id"].get<long long>());
        }
        return ids;
    }

private:
    QTemporaryDir m_dir;
    shopservice::ServiceSettings m_settings;
    std::string m_database;
    std::unique_ptr<shopservice::ShopStore> m_store;
    std::unique_ptr<shopservice::ShopService> m_service;
    std::thread m_thread;
};

// The filter keys the program sends, with the fields a test varies.
inline std::string FilterKeys(const std::string& date, int online = 3, int sort = 1, int days = 3,
                              const std::string& max = "20", int lock = 0, int team = 0, int items = 3,
                              int guarantee = 3)
{
    return "date=" + date + "&l=" + std::to_string(online) + "&system=" + std::to_string(sort) +
           "&tianshu=" + std::to_string(days) + "&max=" + max + "&lock=" + std::to_string(lock) +
           "&team=" + std::to_string(team) + "&bb=" + std::to_string(items) +
           "&xb=" + std::to_string(guarantee);
}

// Today minus n days as the program writes dates: no leading zeros.
inline std::string ProgramDate(int daysAgo)
{
    const std::chrono::year_month_day ymd{ServiceZone().today() - std::chrono::days(daysAgo)};
    return std::to_string(int(ymd.year())) + "-" + std::to_string(unsigned(ymd.month())) + "-" +
           std::to_string(unsigned(ymd.day()));
}

} // namespace pelvanto::test
