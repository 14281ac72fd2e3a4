#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace pelvanto::test {

// A loopback port nothing listens on now (0 when none could be had), for a server a test starts.
inline int FreeLoopbackPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

// A private PostgreSQL server (Debian's postgresql) for one test program: a fresh cluster in a
// temporary directory, listening on a free loopback port, started on first use and stopped when
// the program ends. PostgreSQL refuses to run as root, so as root it runs as the postgres user.
class PostgresServer
{
public:
    static PostgresServer& Instance()
    {
        static PostgresServer server(false);
        return server;
    }
    // For benchmarks: a server that flushes its commits to disk as a deployment does, with room
    // for two service instances' pools and a history of millions of rows in memory.
    static PostgresServer& Durable()
    {
        static PostgresServer server(true);
        return server;
    }

    // A primary of the test's own, not shared with other tests: one to stop, kill or replicate.
    static std::unique_ptr<PostgresServer> Own()
    {
        return std::unique_ptr<PostgresServer>(new PostgresServer(false));
    }
    // A streaming standby of primary, copied from it with pg_basebackup, that connects as
    // application name (what synchronous_standby_names names). Started; not promoted.
    static std::unique_ptr<PostgresServer> StandbyOf(const PostgresServer& primary, const std::string& name)
    {
        return std::unique_ptr<PostgresServer>(new PostgresServer(primary, name));
    }

    ~PostgresServer()
    {
        if (m_started)
            std::system((m_asUser + m_pgctl + " -D '" + m_dir + "/data' -m immediate -w stop >/dev/null 2>&1")
                            .c_str());
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }

    bool ok() const { return m_ok; }
    int port() const { return m_port; }
    const std::string& error() const { return m_error; }

    // Starts the server again after stop(), on the same port and data; true once it accepts.
    bool start()
    {
        // fsync off unless durable: a test cluster needs no durability. A durable one is set up as
        // a deployment with a long history should be: after each checkpoint the first change of a
        // page is logged whole, and with millions of deliveries a fetch's inserts land on pages of
        // their own, so the log each commit flushes doubles unless it is compressed.
        const std::string options =
            m_durable ? " -c shared_buffers=1GB -c max_connections=200 -c wal_compression=lz4" : " -F";
        m_started = std::system((m_asUser + m_pgctl + " -D '" + m_dir + "/data' -l '" + m_dir +
                                 "/server.log' -o \"-k '" + m_dir + "' -h 127.0.0.1 -p " +
                                 std::to_string(m_port) + options + "\" -w start >>'" + m_dir + "/setup.log' 2>&1")
                                    .c_str()) == 0;
        return m_started;
    }
    // Stops the server the way an administrator does (fast: open sessions are ended).
    bool stop()
    {
        const bool stopped =
            std::system(
                (m_asUser + m_pgctl + " -D '" + m_dir + "/data' -m fast -w stop >/dev/null 2>&1").c_str()) ==
            0;
        m_started = !stopped;
        return stopped;
    }
    // Stops (SIGSTOP) or resumes (SIGCONT) the server and every process of it, as a machine that
    // hangs: connections stay open, nothing answers. True when the signal reached the server.
    bool freeze() { return signalAll(SIGSTOP); }
    bool thaw() { return signalAll(SIGCONT); }
    // Ends the server at once, as a machine that fails: no shutdown checkpoint, sessions cut.
    bool kill()
    {
        const bool killed =
            std::system((m_asUser + m_pgctl + " -D '" + m_dir + "/data' -m immediate -w stop >/dev/null 2>&1")
                            .c_str()) == 0;
        m_started = m_started && !killed;
        return killed;
    }
    // A standby becomes a primary; true once it accepts writes.
    bool promote()
    {
        return std::system(
                   (m_asUser + m_pgctl + " -D '" + m_dir + "/data' -w promote >/dev/null 2>&1").c_str()) == 0;
    }
    // Commits wait until the standby named confirms them (empty: commits wait for none).
    bool requireStandby(const std::string& name)
    {
        return execute("ALTER SYSTEM SET synchronous_standby_names = " + Quoted(name), "postgres") &&
               query("SELECT pg_reload_conf()", "postgres") == "t";
    }
    // Whether the standby named streams from this server and confirms its commits.
    bool standbyConfirms(const std::string& name) const
    {
        return query("SELECT 1 FROM pg_stat_replication WHERE application_name = " + Quoted(name) +
                     " AND sync_state = 'sync'") == "1";
    }
    // The one value a statement returns, as text; empty on failure.
    std::string query(const std::string& statement, const std::string& database = "shops") const
    {
        std::string value;
        return execute(statement, database, &value) ? value : std::string();
    }
    // Runs a statement (single quotes allowed, no double quotes); true when it succeeded.
    bool execute(const std::string& statement, const std::string& database,
                 std::string* value = nullptr) const
    {
        const std::string out = m_dir + "/query.out";
        if (std::system(("psql -q -X -t -A -v ON_ERROR_STOP=1 '" + base(database) + "' -c \"" + statement +
                         "\" >'" + out + "' 2>/dev/null")
                            .c_str()) != 0)
            return false;
        std::ifstream file(out);
        if (value)
            std::getline(file, *value);
        return true;
    }
    // The connection string of the test database itself.
    std::string database() const { return base(); }

    // A connection string to a new, empty schema of the test database.
    std::string freshStore()
    {
        const std::string schema = "t" + std::to_string(++m_schemas);
        if (!sql("CREATE SCHEMA " + schema))
            return {};
        return base() + "?options=-csearch_path%3D" + schema;
    }

private:
    explicit PostgresServer(bool durable) : m_durable(durable)
    {
        if (!prepare())
            return;
        const std::string bin = m_bin;
        const std::string log = " >>'" + m_dir + "/setup.log' 2>&1";
        if (std::system((m_asUser + bin + "/initdb -D '" + m_dir +
                         "/data' -A trust -U postgres --no-sync -E UTF8 " + "--locale=C.UTF-8" + log)
                            .c_str()) != 0) {
            m_error = "initdb failed, see " + m_dir + "/setup.log";
            return;
        }
        if (!start()) {
            m_error = "the server did not start, see " + m_dir + "/server.log";
            return;
        }
        m_ok = sql("CREATE DATABASE shops", "postgres");
        if (!m_ok)
            m_error = "cannot create the test database";
    }
    // A standby: the primary's data copied as it streams, then started as a standby of it.
    PostgresServer(const PostgresServer& primary, const std::string& name) : m_durable(false)
    {
        if (!prepare())
            return;
        const std::string source = "host=127.0.0.1 port=" + std::to_string(primary.m_port) +
                                   " user=postgres application_name=" + name;
        const std::string log = " >>'" + m_dir + "/setup.log' 2>&1";
        if (std::system((m_asUser + m_bin + "/pg_basebackup -D '" + m_dir +
                         "/data' -R -X stream -c fast -d '" + source + "'" + log)
                            .c_str()) != 0) {
            m_error = "pg_basebackup failed, see " + m_dir + "/setup.log";
            return;
        }
        // The standby names itself to the primary: what -R wrote is replaced (the last line counts).
        std::ofstream(m_dir + "/data/postgresql.auto.conf", std::ios::app)
            << "primary_conninfo = '" << source << "'\nsynchronous_standby_names = ''\n";
        if (!start()) {
            m_error = "the standby did not start, see " + m_dir + "/server.log";
            return;
        }
        m_ok = true;
    }
    // The programs, a directory of the postgres user's and a free port; false (error says why)
    // without them.
    bool prepare()
    {
        m_bin = BinDirectory();
        if (m_bin.empty()) {
            m_error = "no PostgreSQL server programs under /usr/lib/postgresql";
            return false;
        }
        char pattern[] = "/tmp/pelvanto-pg.XXXXXX";
        if (!mkdtemp(pattern)) {
            m_error = "no temporary directory";
            return false;
        }
        m_dir = pattern;
        m_asUser = geteuid() == 0 ? "runuser -u postgres -- " : "";
        if (geteuid() == 0 && std::system(("chown postgres '" + m_dir + "'").c_str()) != 0) {
            m_error = "cannot hand the directory to the postgres user";
            return false;
        }
        m_port = FreeLoopbackPort();
        m_pgctl = m_bin + "/pg_ctl";
        return true;
    }
    static std::string Quoted(const std::string& text) { return "'" + text + "'"; }

    std::string base(const std::string& database = "shops") const
    {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(m_port) + "/" + database;
    }
    bool sql(const std::string& statement, const std::string& database = "shops") const
    {
        return std::system(("psql -q -X -v ON_ERROR_STOP=1 '" + base(database) + "' -c '" + statement +
                            "' >/dev/null 2>&1")
                               .c_str()) == 0;
    }
    static std::string BinDirectory()
    {
        std::string best;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            const auto initdb = entry.path() / "bin" / "initdb";
            if (std::filesystem::exists(initdb) && (entry.path() / "bin").string() > best)
                best = (entry.path() / "bin").string();
        }
        return best;
    }

    bool m_durable = false;
    bool signalAll(int signal) const
    {
        std::ifstream pidFile(m_dir + "/data/postmaster.pid");
        pid_t server = 0;
        if (!(pidFile >> server) || server <= 0)
            return false;
        // The server's children: its backends and helpers.
        std::vector<pid_t> processes;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            int parent = 0;
            if (close != std::string::npos &&
                std::sscanf(text.c_str() + close + 1, " %*c %d", &parent) == 1 && parent == server)
                processes.push_back(pid_t(std::atoi(name.c_str())));
        }
        // A backend that ended since the list was read (a connection just closed) needs no
        // signal; only the server itself must get it.
        bool ok = true;
        for (const pid_t pid : processes) {
            if (::kill(pid, signal) != 0 && errno != ESRCH)
                ok = false;
        }
        return ::kill(server, signal) == 0 && ok;
    }

    bool m_ok = false;
    bool m_started = false;
    std::string m_error;
    std::string m_dir;
    std::string m_asUser;
    std::string m_pgctl;
    std::string m_bin;
    int m_port = 0;
    int m_schemas = 0;
};

} // namespace pelvanto::test
