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
#include <string>
#include <vector>

namespace pelvanto::test {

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

    bool ok() const { return m_ok; }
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
        const std::string bin = BinDirectory();
        if (bin.empty()) {
            m_error = "no PostgreSQL server programs under /usr/lib/postgresql";
            return;
        }
        char pattern[] = "/tmp/pelvanto-pg.XXXXXX";
        if (!mkdtemp(pattern)) {
            m_error = "no temporary directory";
            return;
        }
        m_dir = pattern;
        m_asUser = geteuid() == 0 ? "runuser -u postgres -- " : "";
        if (geteuid() == 0 && std::system(("chown postgres '" + m_dir + "'").c_str()) != 0) {
            m_error = "cannot hand the directory to the postgres user";
            return;
        }
        m_port = FreePort();
        m_pgctl = bin + "/pg_ctl";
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
    static int FreePort()
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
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
    int m_port = 0;
    int m_schemas = 0;
};

} // namespace pelvanto::test
