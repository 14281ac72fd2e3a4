#pragma once

#include "PostgresServer.h"
#include "ServiceFixture.h"
#include "support/ReachableCopy.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <pqxx/pqxx>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

namespace pelvanto::test {

// A settings file for the service in dir; its path, or empty when it could not be written.
inline QString WriteServiceConfig(const QTemporaryDir& dir, const char* text)
{
    QFile file(dir.filePath(QStringLiteral("service.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != qint64(std::strlen(text)))
        return {};
    return file.fileName();
}

// pelvanto-service as a child process on a free loopback port, serving the given database.
class ServiceChild
{
public:
    // fileLimit > 0 sets the descriptors the service may open (soft and hard limit); user >= 0
    // runs it as that user (the test runs as root), for whom file permissions count; environment
    // holds NAME=VALUE entries added to the test's own.
    explicit ServiceChild(const std::string& database, const QStringList& extra = {}, int fileLimit = 0,
                          int user = -1, const QStringList& environment = {})
    {
        if (!environment.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const QString& entry : environment)
                env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
            m_process.setProcessEnvironment(env);
        }
        m_process.setChildProcessModifier([fileLimit, user] {
            if (fileLimit > 0) {
                const rlimit limit{rlim_t(fileLimit), rlim_t(fileLimit)};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            if (user >= 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(user)) != 0 || ::setuid(uid_t(user)) != 0))
                ::_exit(127);
            // A test that crashes or is killed takes its service along (set after the user
            // change, which clears it).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardErrorFile(m_errors.filePath(QStringLiteral("stderr")));
        const QString executable = user >= 0 ? m_reachable.copy(QStringLiteral(PELVANTO_SERVICE_EXECUTABLE),
                                                                QStringLiteral("pelvanto-service"))
                                         : QStringLiteral(PELVANTO_SERVICE_EXECUTABLE);
        if (executable.isEmpty())
            return;
        m_process.start(
            executable,
            QStringList{"--listen", "127.0.0.1:0", "--database", QString::fromStdString(database)} + extra);
        if (!m_process.waitForStarted(10000))
            return;
        // The address lines, the back office's own after the main one's when it has one.
        const bool admin = extra.contains(QStringLiteral("--admin-listen"));
        const QRegularExpression address(QStringLiteral("^pelvanto-service (back office )?listening on "
                                                        "\\S+:(\\d+)$"));
        for (int i = 0; i < 300 && (m_port == 0 || (admin && m_adminPort == 0)); ++i) {
            if (!m_process.canReadLine()) {
                m_process.waitForReadyRead(100);
                continue;
            }
            const auto match = address.match(QString::fromUtf8(m_process.readLine()).trimmed());
            if (!match.hasMatch())
                break;
            (match.captured(1).isEmpty() ? m_port : m_adminPort) = match.captured(2).toInt();
        }
    }
    ~ServiceChild()
    {
        // A service that ended by itself failed (a sanitizer report, a crash): what it wrote
        // explains the test's failure.
        const bool ended = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(0);
        if (m_port > 0 && !m_killed && ended &&
            (m_process.exitStatus() == QProcess::CrashExit || m_process.exitCode() != 0)) {
            QFile errors(m_errors.filePath(QStringLiteral("stderr")));
            if (errors.open(QIODevice::ReadOnly)) {
                if (errors.size() > 8192)
                    errors.seek(errors.size() - 8192);
                qWarning("pelvanto-service ended by itself (exit %d):\n%s", m_process.exitCode(),
                         errors.readAll().constData());
            }
        }
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    int port() const { return m_port; }
    int adminPort() const { return m_adminPort; }
    // What the service wrote on standard error so far (its log).
    QByteArray errors() const
    {
        QFile file(m_errors.filePath(QStringLiteral("stderr")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    pid_t pid() const { return pid_t(m_process.processId()); }
    // Sends SIGTERM; true when the service ended (normally, with status 0) within the time.
    bool terminate(std::chrono::milliseconds within)
    {
        ::kill(pid(), SIGTERM);
        const bool ended = m_process.waitForFinished(int(within.count()));
        m_killed = ended;
        return ended && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    // Waits for the service to end by itself; its exit status, -1 when it crashed or still runs.
    int exitStatus(std::chrono::milliseconds within)
    {
        if (!m_process.waitForFinished(int(within.count())) && m_process.state() != QProcess::NotRunning)
            return -1;
        m_killed = true; // expected: the test reads what it wrote
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    void signal(int number) { ::kill(pid(), number); }
    bool running() const { return m_process.state() == QProcess::Running; }
    void kill()
    {
        m_killed = true;
        ::kill(pid(), SIGKILL);
        m_process.waitForFinished(10000);
    }
    // A line of /proc/PID/status, such as "Threads", as a number; -1 when unreadable.
    long long status(const std::string& key) const
    {
        std::ifstream file("/proc/" + std::to_string(pid()) + "/status");
        std::string line;
        while (std::getline(file, line)) {
            if (line.rfind(key + ":", 0) == 0)
                return std::atoll(line.c_str() + key.size() + 1);
        }
        return -1;
    }
    // The processor time the service has used so far, in clock ticks; -1 when unreadable.
    long long cpuTicks() const
    {
        std::ifstream file("/proc/" + std::to_string(pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Fields after the command name (which may hold spaces): state is the third, utime the 14th.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::atoll(field.c_str());
            if (i == 15)
                stime = std::atoll(field.c_str());
        }
        return utime + stime;
    }
    // Waits until the service has been idle (no processor time used) for a few ticks in a row,
    // at most for the given time; true when it came to rest.
    bool waitUntilIdle(std::chrono::seconds atMost) const
    {
        const auto until = std::chrono::steady_clock::now() + atMost;
        long long last = cpuTicks();
        int quiet = 0;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const long long now = cpuTicks();
            quiet = now - last <= 2 ? quiet + 1 : 0;
            last = now;
            if (quiet >= 3)
                return true;
        }
        return false;
    }
    // The descriptors the service holds open.
    int openFiles() const
    {
        std::error_code ec;
        int count = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++count;
        return count;
    }

private:
    QTemporaryDir m_errors;
    ReachableCopy m_reachable; // declared before the process, so the process ends first
    QProcess m_process;
    int m_port = 0;
    int m_adminPort = 0;
    bool m_killed = false;
};

// The rows of a query (no parameters) as texts, read straight from the SQLite file or PostgreSQL.
inline std::vector<std::vector<std::string>> StoreRows(const std::string& database, const std::string& sql)
{
    std::vector<std::vector<std::string>> rows;
    if (database.rfind("postgresql://", 0) == 0) {
        pqxx::connection c(database);
        pqxx::read_transaction t(c);
        for (const auto& row : t.exec(sql)) {
            rows.emplace_back();
            for (const auto& field : row)
                rows.back().push_back(field.is_null() ? std::string() : field.as<std::string>());
        }
        return rows;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
        while (q && sqlite3_step(q) == SQLITE_ROW) {
            rows.emplace_back();
            for (int i = 0; i < sqlite3_column_count(q); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q, i));
                rows.back().push_back(text ? text : "");
            }
        }
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return rows;
}

// A store of its own for one test: an SQLite file in dir, or a fresh schema on the private
// PostgreSQL server (empty when that server is not there).
inline std::string DatabaseFor(bool postgres, const QTemporaryDir& dir, const std::string& file = "shops.db")
{
    if (!postgres)
        return dir.filePath(QString::fromStdString(file)).toStdString();
    auto& server = PostgresServer::Instance();
    return server.ok() ? server.freshStore() : std::string();
}

// The rows of a test that runs on both stores (a column "postgres").
inline void BothStores()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
}

// count shops (ids 1..count) opened over the last days days, at every hour.
inline std::vector<shopservice::Shop> SpreadShops(int count, int days)
{
    std::vector<shopservice::Shop> shops;
    for (int i = 1; i <= count; ++i)
        shops.push_back(MakeShop(i, i % days, i % 24));
    return shops;
}

// A store for one test (as DatabaseFor) holding the shops; empty when it could not be made.
inline std::string StoreWith(bool postgres, const QTemporaryDir& dir,
                             const std::vector<shopservice::Shop>& shops)
{
    const std::string database = DatabaseFor(postgres, dir);
    if (database.empty())
        return {};
    std::string error;
    auto store = shopservice::OpenStore(database, error);
    if (!store || store->importShops(shops, error) != int(shops.size()))
        return {};
    return database;
}

// Runs the service executable to its end (commands, or a serve that refuses to start); its exit
// status, -1 when it crashed or did not end within a minute.
inline int RunService(const QStringList& arguments, QByteArray* out = nullptr, QByteArray* err = nullptr,
                      const QStringList& environment = {})
{
    QProcess p;
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& entry : environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        p.setProcessEnvironment(env);
    }
    p.start(QStringLiteral(PELVANTO_SERVICE_EXECUTABLE), arguments);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(10000);
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Every (installation, shop) pair the store holds as delivered, read straight from the database.
inline std::set<std::pair<std::string, long long>> RecordedDeliveries(const std::string& database)
{
    std::set<std::pair<std::string, long long>> result;
    if (database.rfind("postgresql://", 0) == 0) {
        pqxx::connection c(database);
        pqxx::read_transaction t(c);
        for (const auto& row : t.exec("SELECT installation_id, shop_id FROM deliveries"))
            result.emplace(row[0].as<std::string>(), row[1].as<long long>());
        return result;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT installation_id, shop_id FROM deliveries", -1, &q, nullptr);
        while (q && sqlite3_step(q) == SQLITE_ROW)
            result.emplace(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                           sqlite3_column_int64(q, 1));
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return result;
}

// "ok" when SQLite finds the file sound.
inline std::string SqliteIntegrity(const std::string& path)
{
    std::string verdict;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr);
        while (q && sqlite3_step(q) == SQLITE_ROW)
            verdict += reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        sqlite3_finalize(q);
    }
    if (verdict.empty())
        verdict = sqlite3_errmsg(db);
    sqlite3_close(db);
    return verdict;
}

// A consistent copy of a live SQLite store in one file, as "sqlite3 DB .backup" makes it.
inline bool SqliteBackup(const std::string& path, const std::string& to)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_stmt* q = nullptr;
        ok = sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &q, nullptr) == SQLITE_OK &&
             sqlite3_bind_text(q, 1, to.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_step(q) == SQLITE_DONE;
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return ok;
}

// A connection to the service on loopback from the given source address (127.0.0.0/8: each is
// a client of its own to the service); -1 when it failed.
inline int ConnectFrom(int port, const std::string& source)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(std::uint16_t(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return s;
    ::close(s);
    return -1;
}

// Everything the peer sends until it closes (or 60 s pass); closes the socket.
inline std::string ReadToEnd(int s)
{
    timeval wait{60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, std::size_t(n));
    ::close(s);
    return answer;
}

// One request written as it stands (with "Connection: close"), from the source address; the
// whole answer as received.
inline std::string RawRequest(int port, const std::string& request, const char* source = "127.0.0.1")
{
    const int s = ConnectFrom(port, source);
    if (s < 0)
        return {};
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        ::close(s);
        return {};
    }
    return ReadToEnd(s);
}

// The body of a raw answer (after its head), parsed as JSON; discarded when it is none.
inline nlohmann::json AnswerJson(const std::string& answer)
{
    const auto body = answer.find("\r\n\r\n");
    return nlohmann::json::parse(body == std::string::npos ? std::string() : answer.substr(body + 4), nullptr,
                                 false);
}

// A request target signed now for the installation, keys in the program's order.
inline std::string SignedTarget(const char* path, const std::string& installation,
                                const std::string& filterKeys = {})
{
    const auto s = shopservice::ComputeSignature(std::time(nullptr), installation,
                                                 shopservice::ServiceSettings::Defaults().signature);
    return std::string(path) + "?" + (filterKeys.empty() ? "" : filterKeys + "&") + "ym=" + installation +
           "&sign=" + s.sign + "&singkey=" + s.stamp + "&shoper=pelvanto";
}

// A request on a connection of its own; method is any HTTP method, body goes with POST-like ones.
inline RunningService::Reply Exchange(int port, const std::string& method, const std::string& target,
                                      int readTimeoutSeconds = 30, const httplib::Headers& headers = {},
                                      const std::string& body = {})
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(readTimeoutSeconds, 0);
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = headers;
    request.body = body;
    if (!body.empty())
        request.set_header("Content-Type", "application/x-www-form-urlencoded");
    RunningService::Reply reply;
    if (auto r = client.send(request)) {
        reply.status = r->status;
        reply.body = r->body;
        reply.headers = r->headers;
        reply.json = nlohmann::json::parse(r->body, nullptr, false);
    } else {
        reply.failure = httplib::to_string(r.error());
    }
    return reply;
}

// One signed fetch on a connection of its own, as the program sends it.
inline RunningService::Reply SignedFetch(int port, const std::string& installation,
                                         const std::string& filterKeys, int readTimeoutSeconds = 30)
{
    return Exchange(port, "GET",
                    SignedTarget(shopservice::ShopService::FetchPath(), installation, filterKeys),
                    readTimeoutSeconds);
}

// The program's handshake on a connection of its own.
inline RunningService::Reply SignedHandshake(int port, const std::string& installation)
{
    return Exchange(port, "GET", SignedTarget(shopservice::ShopService::HandshakePath(), installation));
}

// A team of members installation ids (prefix + number), created in the store with its members.
inline std::vector<std::string> MakeTeam(shopservice::ShopStore& store, const std::string& name, int members,
                                         unsigned prefix)
{
    std::vector<std::string> ids;
    std::string error;
    if (!store.createTeam(name, error))
        return ids;
    long long teamId = 0;
    for (const auto& t : store.teams())
        teamId = t.name == name ? t.id : teamId;
    for (int m = 0; m < members; ++m) {
        char id[17];
        std::snprintf(id, sizeof id, "%08x%08x", prefix, unsigned(m));
        store.touchInstallation(id, ServiceZone().nowText());
        if (store.assignInstallation(id, teamId))
            ids.push_back(id);
    }
    return ids;
}

} // namespace pelvanto::test
