/*
 * Turns the argument list into a CommandLine and runs the one mode it names, reporting through
 * exit statuses and lines on the standard streams. Parsing only checks syntax and which options go
 * together; files and databases are first touched by the mode's own function. Serving and
 * importing open the store through Prepare, while backup and restore only work out its path
 * through StoreOf and hand that to the SQLite routines. Serving adds a watcher thread that takes
 * the signals, and the two threads agree on the end through an atomic flag and a condition
 * variable.
 */
#include "shopservice/CommandLine.h"

#include "shopservice/base/Dates.h"
#include "shopservice/DemoData.h"
#include "shopservice/base/PasswordHash.h"
#include "shopservice/ShopFeed.h"
#include "shopservice/protocol/ShopService.h"
#include "shopservice/sqlite/SqliteBackup.h"
#include "shopservice/StoreFactory.h"
#include "shopservice/base/TimeZone.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace pelvanto::shopservice {
namespace {

// Splits at the last colon, so the colons inside an IPv6 host stay with the host: "[::1]:80" gives
// host "::1" and port 80. A missing colon or an empty host is refused. The outputs may already be
// changed when this returns false, so they count only after true.
bool SplitHostPort(const std::string& text, std::string& host, int& port)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = text.substr(0, colon);
    // The size test leaves a bare "[]" as it is instead of turning it into an empty host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars must consume all the digits: "80x" stops early, an empty port is an error, and a
    // number too big for int reports out of range. "-1" and "70000" do parse, so the range test is
    // what refuses them. Port 0 passes and asks for a free port.
    return r.ec == std::errc() && r.ptr == digits.data() + digits.size() && port >= 0 && port <= 65535;
}

// Starts from a fresh CommandLine, so options collected before the error are dropped and only the
// message travels on.
CommandLine Invalid(const std::string& error)
{
    CommandLine c;
    c.mode = CommandLine::Mode::Invalid;
    c.error = error;
    return c;
}

// Where the service's lines go: standard error, or a file that SIGHUP reopens (after a rotation
// moved it away). Safe from any thread.
class LogSink
{
public:
    ~LogSink()
    {
        if (m_file)
            std::fclose(m_file);
    }
    // Takes no lock, so it has to run before other threads write to this sink; Serve calls it
    // before it creates the service.
    bool open(const std::string& path, std::string& error)
    {
        m_path = path;
        // Append mode keeps the lines of earlier runs, and "e" closes the descriptor in any
        // program this process might execute.
        m_file = std::fopen(path.c_str(), "ae");
        if (!m_file)
            error = "cannot write the log file " + path + ": " + std::strerror(errno);
        return m_file != nullptr;
    }
    void write(const std::string& line)
    {
        // One lock covers the text, the newline and the flush, so lines from several threads do
        // not mix and reopen cannot close the file halfway through a line.
        std::lock_guard lock(m_mutex);
        std::FILE* to = m_file ? m_file : stderr;
        std::fputs(line.c_str(), to);
        std::fputc('\n', to);
        // Flushing after each line means that an abrupt end such as the _Exit in Serve loses no
        // line already written.
        std::fflush(to);
    }
    // The file at the path again; the old one stays when the new cannot be opened. False without
    // a file.
    bool reopen()
    {
        std::lock_guard lock(m_mutex);
        if (!m_file)
            return false;
        // The new file is opened before the old one is closed, so a failure here still leaves
        // somewhere to log.
        std::FILE* fresh = std::fopen(m_path.c_str(), "ae");
        if (!fresh) {
            // Written directly rather than through write(), which would lock m_mutex a second time
            // on the same thread; std::mutex does not allow that.
            std::fprintf(m_file, "pelvanto-service: cannot reopen the log file %s: %s\n", m_path.c_str(),
                         std::strerror(errno));
            std::fflush(m_file);
            return true;
        }
        std::fclose(m_file);
        m_file = fresh;
        return true;
    }

private:
    std::mutex m_mutex;
    std::string m_path;
    std::FILE* m_file = nullptr;
};

// The store named on the command line, else in the settings, else in PELVANTO_SERVICE_DATABASE:
// a connection string with its password need never be on a command line, which every user of the
// machine can read. The environment comes last so that a unit's default there gives way to the
// operator's settings.
std::string DatabaseOf(const CommandLine& command, const ServiceSettings& settings)
{
    // An empty value counts as not given at each stage, so --database "" falls through to the
    // settings.
    if (!command.database.empty())
        return command.database;
    if (!settings.database.empty())
        return settings.database;
    // getenv returns null for an unset variable, which must not reach std::string. Unset and set
    // to nothing both come out as an empty string, which the callers report as no database.
    const char* fromEnvironment = std::getenv("PELVANTO_SERVICE_DATABASE");
    return fromEnvironment ? fromEnvironment : "";
}

// The settings of the command's --config, and the store; false after saying why.
bool Prepare(const CommandLine& command, ServiceSettings& settings, std::unique_ptr<ShopStore>& store,
             int& status)
{
    // The settings file has to be read first, since it may name the database and holds the
    // timeouts and the worker count that OpenStore receives. Status 2 stands for a bad
    // configuration or no database, status 1 for a store that would not open; status is left alone
    // on success.
    std::string error;
    if (!command.configPath.empty() && !ReadSettingsFile(command.configPath, settings, error)) {
        std::cerr << "pelvanto-service: " << error << "\n";
        status = 2;
        return false;
    }
    const std::string database = DatabaseOf(command, settings);
    if (database.empty()) {
        std::cerr << "pelvanto-service: no database: give --database, the settings' database or "
                     "PELVANTO_SERVICE_DATABASE\n";
        status = 2;
        return false;
    }
    store = OpenStore(database, StoreTimeouts{settings.statementTimeoutSeconds, settings.lockTimeoutSeconds},
                      error, settings.workerThreads);
    if (!store) {
        std::cerr << "pelvanto-service: " << error << "\n";
        status = 1;
        return false;
    }
    return true;
}

// Runs the service on the calling thread until it stops. The order matters: signals are blocked
// first, then come settings and store, demo data, log file, descriptor limit, listeners, and last
// the watcher and run(). An error before the watcher starts can simply return, because there is no
// thread to join yet.
int Serve(const CommandLine& command)
{
    // The signals are taken by one thread with sigwait, so no handler runs inside a request:
    // SIGTERM and SIGINT stop the service, SIGHUP reopens the log file and reloads the TLS
    // certificate. They are blocked before
    // anything else happens: opening the store (an upgrade, a slow server) and the demo fill can
    // take long, a reload meanwhile must not kill the process, and every thread started from
    // here on (the store's own) inherits the mask. A signal that comes meanwhile waits for the
    // watcher.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a connection the client has closed would otherwise raise SIGPIPE and end the
    // whole process; ignored, the write fails with EPIPE and concerns that connection alone.
    std::signal(SIGPIPE, SIG_IGN);

    ServiceSettings settings = ServiceSettings::Defaults();
    std::unique_ptr<ShopStore> store;
    int status = 0;
    if (!Prepare(command, settings, store, status))
        return status;
    // Copied after Prepare has read the settings file, so the command line decides these four even
    // where it leaves them empty. They must be in place before the service is constructed from the
    // settings.
    settings.adminHost = command.adminHost;
    settings.adminPort = command.adminPort;
    settings.tlsCertificate = command.tlsCertificate;
    settings.tlsKey = command.tlsKey;
    std::string error;
    if (command.demoData) {
        const auto zone = TimeZone::Find(settings.timeZone);
        const std::time_t now = std::time(nullptr);
        // An unknown time zone takes the same failure path as a failed fill, and the null zone is
        // never dereferenced. Zero means nothing was added and prints nothing.
        const int added = zone ? FillDemoData(*store, zone->dayOf(now), zone->dateTimeText(now), error) : -1;
        if (added < 0) {
            std::cerr << "pelvanto-service: demo data: " << error << "\n";
            return 1;
        }
        if (added > 0)
            std::cerr << "pelvanto-service: added " << added << " demo shops\n";
    }
    LogSink sink;
    // From here to the start of the service, errors still go to standard error, where whoever
    // starts the program sees them even with --log-file.
    if (!command.logFile.empty() && !sink.open(command.logFile, error)) {
        std::cerr << "pelvanto-service: " << error << "\n";
        return 1;
    }

    // Every connection, waiting or served, holds a descriptor: take all the system allows, so that
    // a crowd of clients meets the service's own limits rather than failed accepts.
    rlimit files{};
    // Raises the soft limit to the hard one, for example from 1024 to 4096, which needs no
    // privilege. If the system refuses, the service goes on with the limit it had.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // The lambda refers to sink, and the service gets a reference to the store. All of them are
    // declared before the service, so they are destroyed after it and stay valid for its last log
    // lines.
    auto log = [&sink](const std::string& line) { sink.write(line); };
    ShopService service(*store, settings, log);
    // Binding is separate from run() so that an address in use is reported as a start failure, and
    // so that the real port is known before the line below is printed. With --listen and port 0
    // that line shows the port the system chose, not 0.
    if (!service.bind(command.listenHost, command.listenPort, error)) {
        std::cerr << "pelvanto-service: " << error << "\n";
        return 1;
    }
    std::cout << "pelvanto-service listening on " << command.listenHost << ":" << service.port() << std::endl;
    if (service.adminPort() > 0)
        std::cout << "pelvanto-service back office listening on " << command.adminHost << ":"
                  << service.adminPort() << std::endl;

    // done tells the watcher that run() has returned, and doneMutex guards it. stopping records
    // which side began the end: whichever thread exchanges it from false to true first was the
    // one.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::atomic<bool> stopping{false};
    // The watcher captures the locals of Serve by reference, which holds only because it is joined
    // before Serve returns.
    std::thread watcher([&] {
        int received = 0;
        // SIGHUP keeps the loop going; SIGTERM, SIGINT or a sigwait error leaves it. Testing
        // stopping as well means that a SIGHUP arriving after run() ended by itself leads to the
        // shutdown steps instead of another reload.
        while (sigwait(&signals, &received) == 0 && received == SIGHUP && !stopping) {
            if (sink.reopen())
                log("pelvanto-service: log file reopened");
            service.reloadCertificate();
        }
        // When the main thread has already set the flag, the SIGTERM is the one it sent itself, so
        // no operator's signal is reported.
        if (!stopping.exchange(true))
            log("pelvanto-service: stopping on signal " + std::to_string(received));
        service.stop();
        // Requests in flight get the request timeout to end; one that waits on a hung database
        // longer is left, so that the service stops when asked (systemd, a deployment script).
        std::unique_lock lock(doneMutex);
        // The predicate is checked before waiting, so if run() has already returned this passes at
        // once. Otherwise it waits at most requestTimeoutSeconds, counted from the return of
        // stop().
        if (!doneChanged.wait_for(lock, std::chrono::seconds(settings.requestTimeoutSeconds),
                                  [&] { return done; })) {
            log("pelvanto-service: requests still in flight after " +
                std::to_string(settings.requestTimeoutSeconds) + " s; stopped without them");
            // The main thread is still inside run() here, so the process ends without running
            // destructors. Status 0 makes this count as an ordinary stop.
            std::_Exit(0);
        }
    });
    std::string failure;
    // Blocks until the watcher calls stop() or the service ends by itself; false comes with the
    // reason in failure.
    const bool served = service.run(failure);
    {
        // Setting done under the mutex keeps the change from falling between the watcher's check
        // and its sleep, where the notification would be lost.
        std::lock_guard lock(doneMutex);
        done = true;
    }
    doneChanged.notify_all();
    // run() returns after a stop; when it ended by itself, the watcher still waits for a signal.
    if (!stopping.exchange(true))
        ::kill(::getpid(), SIGTERM);
    // The SIGTERM sent above is blocked in every thread, so it stays pending until sigwait takes
    // it. Without it this join would wait for an outside signal, and leaving without the join
    // would call std::terminate.
    watcher.join();
    // A listener that ended by itself is a failure: the service manager restarts the service.
    if (!served) {
        log("pelvanto-service: " + failure + "; stopped");
        return 1;
    }
    log("pelvanto-service: stopped");
    return 0;
}

// Reads the whole feed before opening the store, so a wrong file name fails without touching a
// database.
int Import(const CommandLine& command)
{
    std::ifstream file(command.feedPath, std::ios::binary);
    if (!file) {
        std::cerr << "pelvanto-service: cannot read " << command.feedPath << "\n";
        return 1;
    }
    std::ostringstream text;
    text << file.rdbuf();
    ServiceSettings settings = ServiceSettings::Defaults();
    std::unique_ptr<ShopStore> store;
    int status = 0;
    if (!Prepare(command, settings, store, status))
        return status;
    std::string error;
    const auto zone = TimeZone::Find(settings.timeZone);
    // Shops without an entry time are entered now, in the service's zone.
    const FeedResult feed = ReadShopFeed(text.str(), zone->nowText());
    // Bad records are reported but do not hold back the good ones. With ten records of which two
    // are bad, eight are imported, two lines go to standard error and the exit status is 3.
    for (const std::string& problem : feed.problems)
        std::cerr << command.feedPath << ": " << problem << "\n";
    const int written = store->importShops(feed.shops, error);
    // Any count other than the full number of parsed shops is a failure, a negative one included.
    // An empty feed gives 0 on both sides and passes.
    if (written != int(feed.shops.size())) {
        std::cerr << "pelvanto-service: " << error << "\n";
        return 1;
    }
    std::cout << "imported " << written << " shops, skipped " << feed.problems.size() << " records\n";
    return feed.problems.empty() ? 0 : 3;
}

// The database of the command's --database, settings and environment, without opening it; false
// after saying why.
bool StoreOf(const CommandLine& command, ServiceSettings& settings, std::string& database, int& status)
{
    std::string error;
    if (!command.configPath.empty() && !ReadSettingsFile(command.configPath, settings, error)) {
        std::cerr << "pelvanto-service: " << error << "\n";
        status = 2;
        return false;
    }
    database = DatabaseOf(command, settings);
    if (database.empty()) {
        std::cerr << "pelvanto-service: no database: give --database, the settings' database or "
                     "PELVANTO_SERVICE_DATABASE\n";
        status = 2;
        return false;
    }
    // rfind with position 0 tests only the start of the text, so this is a prefix check. Anything
    // without one of the two prefixes is taken as an SQLite file path.
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0) {
        std::cerr << "pelvanto-service: the database is PostgreSQL: back it up and restore it with its "
                     "own tools (pg_basebackup for the whole server, or pg_dump / pg_restore of the "
                     "service's tables; see the README)\n";
        status = 2;
        return false;
    }
    return true;
}

// The target is either the FILE given or a dated name inside --folder; the parser has made sure
// that exactly one of them is set.
int Backup(const CommandLine& command)
{
    ServiceSettings settings = ServiceSettings::Defaults();
    std::string database;
    int status = 0;
    if (!StoreOf(command, settings, database, status))
        return status;
    std::string target = command.backupPath;
    // Taken once, so the date in the new name and the age limit for pruning are measured from the
    // same moment.
    const std::time_t now = std::time(nullptr);
    if (!command.backupFolder.empty()) {
        std::error_code ec;
        // A folder that already exists is no error, and with the error_code form a failure is
        // reported here instead of thrown.
        std::filesystem::create_directories(command.backupFolder, ec);
        if (ec) {
            std::cerr << "pelvanto-service: cannot make " << command.backupFolder << ": " << ec.message()
                      << "\n";
            return 1;
        }
        target = (std::filesystem::path(command.backupFolder) / DatedBackupName(database, now)).string();
    }
    BackupReport report;
    std::string error;
    if (!BackUpSqliteStore(database, target, report, error)) {
        std::cerr << "pelvanto-service: backup of " << database << ": " << error << "\n";
        return 1;
    }
    char figures[200];
    std::snprintf(
        figures, sizeof figures,
        "%lld bytes, %d pages in %d steps, %.2f s (copy %.2f s, integrity check %.2f s, flush %.2f s)",
        report.bytes, report.pages, report.steps, report.seconds, report.copySeconds, report.checkSeconds,
        report.flushSeconds);
    std::cout << "backed up " << database << " to " << target << ": " << figures << std::endl;
    // Pruning comes only after the new backup has succeeded, so a failed run leaves the older ones
    // in place. A backup to a plain FILE removes nothing.
    if (!command.backupFolder.empty()) {
        for (const std::string& name :
             PruneDatedBackups(command.backupFolder, database, settings.backupKeepDays, now,
                               std::filesystem::path(target).filename().string()))
            std::cout << "removed " << name << ", older than " << settings.backupKeepDays << " days\n";
    }
    return 0;
}

// Shares the database lookup with Backup, but here backupPath is the source and the configured
// store is the target.
int Restore(const CommandLine& command)
{
    ServiceSettings settings = ServiceSettings::Defaults();
    std::string database;
    int status = 0;
    if (!StoreOf(command, settings, database, status))
        return status;
    RestoreReport report;
    std::string error;
    if (!RestoreSqliteStore(command.backupPath, database, report, error)) {
        std::cerr << "pelvanto-service: restore of " << database << ": " << error << "\n";
        return 1;
    }
    std::cout << "restored " << database << " from " << command.backupPath << "\n";
    // The path is empty when no earlier store was set aside, and then there is nothing to tell.
    if (!report.replacedAside.empty())
        std::cout << "the store it replaced is kept as " << report.replacedAside
                  << " (remove it once the service serves well)\n";
    return 0;
}

// Only the finished settings line goes to standard output, while prompt and errors go to standard
// error, so the output can be appended straight to a configuration file.
int HashPasswordCommand()
{
    std::string password;
    // The prompt appears only at a terminal; a password piped in by a script gets none.
    if (isatty(STDIN_FILENO))
        std::cerr << "password: " << std::flush;
    // A last line without a newline is still accepted, while end of input and an empty line are
    // refused.
    if (!std::getline(std::cin, password) || password.empty()) {
        std::cerr << "pelvanto-service: no password on standard input\n";
        return 2;
    }
    // Input with CRLF line ends leaves the '\r' on the line. Hashed along with the rest, it would
    // make the hash differ from that of the password as typed at the login.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    const std::string hash = HashPassword(password);
    if (hash.empty()) {
        std::cerr << "pelvanto-service: cannot hash\n";
        return 1;
    }
    std::cout << "admin_password_hash = " << hash << "\n";
    return 0;
}

} // namespace

// Works in three steps: the first argument picks the mode, one loop collects the options that mode
// allows, and the checks at the end look for what is missing or conflicting. Errors come back as
// Mode::Invalid with a message, never as an exception of its own.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine c;
    std::size_t i = 0;
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
        c.mode = CommandLine::Mode::Help;
        return c;
    }
    if (!arguments.empty() && arguments[0] == "hash-password") {
        if (arguments.size() != 1)
            return Invalid("hash-password takes no arguments; it reads the password from standard input");
        c.mode = CommandLine::Mode::HashPassword;
        return c;
    }
    // A subcommand counts only as the first argument. Anything else there, or no argument at all,
    // means serving, so an empty command line ends with the message that --listen is required.
    const bool import = !arguments.empty() && arguments[0] == "import";
    const bool backup = !arguments.empty() && arguments[0] == "backup";
    const bool restore = !arguments.empty() && arguments[0] == "restore";
    const bool serve = !import && !backup && !restore;
    if (!serve)
        ++i;
    std::string listen;
    std::string adminListen;
    for (; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Takes the next argument as the value, whatever it looks like, and moves i onto it so
        // that the loop does not read it again as an option. Returns false when the option is the
        // last argument. A repeated option keeps its last value.
        auto value = [&](std::string& into) {
            if (i + 1 >= arguments.size())
                return false;
            into = arguments[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            c.mode = CommandLine::Mode::Help;
            return c;
        }
        if (a == "--database") {
            // The serve flag in the conditions below keeps serving options out of the subcommands:
            // "import --listen ..." matches no branch and ends as an unexpected argument.
            if (!value(c.database))
                return Invalid("--database needs a value");
        } else if (serve && a == "--listen") {
            if (!value(listen))
                return Invalid("--listen needs HOST:PORT");
        } else if (a == "--config") {
            if (!value(c.configPath))
                return Invalid("--config needs a file");
        } else if (serve && a == "--log-file") {
            if (!value(c.logFile))
                return Invalid("--log-file needs a file");
        } else if (serve && a == "--admin-listen") {
            if (!value(adminListen))
                return Invalid("--admin-listen needs HOST:PORT");
        } else if (serve && a == "--tls-cert") {
            if (!value(c.tlsCertificate))
                return Invalid("--tls-cert needs a file");
        } else if (serve && a == "--tls-key") {
            if (!value(c.tlsKey))
                return Invalid("--tls-key needs a file");
        } else if (serve && a == "--demo-data") {
            c.demoData = true;
        } else if (import && !a.empty() && a[0] != '-' && c.feedPath.empty()) {
            // Only the first argument without a leading dash becomes the feed file. A second one
            // fails the feedPath.empty() test and is refused rather than silently replacing the
            // first.
            c.feedPath = a;
        } else if (backup && a == "--folder") {
            if (!value(c.backupFolder))
                return Invalid("--folder needs a folder");
        } else if ((backup || restore) && !a.empty() && a[0] != '-' && c.backupPath.empty()) {
            c.backupPath = a;
        } else if (backup || restore) {
            return Invalid("unexpected argument \"" + a + "\"");
        } else {
            return Invalid("unexpected argument \"" + a + "\"");
        }
    }
    if (import) {
        if (c.feedPath.empty())
            return Invalid("import needs a FILE");
        c.mode = CommandLine::Mode::Import;
        return c;
    }
    if (backup) {
        // The two sides are equal when both or neither are given, so this one comparison demands
        // exactly one target.
        if (c.backupPath.empty() == c.backupFolder.empty())
            return Invalid("backup needs a FILE or --folder DIR");
        c.mode = CommandLine::Mode::Backup;
        return c;
    }
    if (restore) {
        if (c.backupPath.empty())
            return Invalid("restore needs the backup FILE");
        c.mode = CommandLine::Mode::Restore;
        return c;
    }
    if (listen.empty())
        return Invalid("--listen is required");
    // Unlike --listen this one is optional. When it is absent, adminHost stays empty and the back
    // office stays on the main listener.
    if (!adminListen.empty() && !SplitHostPort(adminListen, c.adminHost, c.adminPort))
        return Invalid("--admin-listen needs HOST:PORT, not \"" + adminListen + "\"");
    // Unequal means that only one of certificate and key was given; both or neither pass.
    if (c.tlsCertificate.empty() != c.tlsKey.empty())
        return Invalid("--tls-cert and --tls-key go together");
    if (!SplitHostPort(listen, c.listenHost, c.listenPort))
        return Invalid("--listen needs HOST:PORT, not \"" + listen + "\"");
    c.mode = CommandLine::Mode::Serve;
    return c;
}

// Adjacent literals join into a single string. It is kept by hand, so an option or default changed
// in the parser or the settings has to be changed here too.
std::string UsageText()
{
    return "Usage:\n"
           "  pelvanto-service --listen HOST:PORT [--database DB] [--demo-data] [--config FILE]\n"
           "                   [--log-file FILE] [--admin-listen HOST:PORT]\n"
           "                   [--tls-cert FILE --tls-key FILE]\n"
           "      Serves the shop-data service: the handshake, the fetch endpoint, /healthz, /metrics,\n"
           "      the web site (/) and the back office (/admin/). PORT 0 takes a free port; the first\n"
           "      line on standard output names the address.\n"
           "      --database DB an SQLite file path (created when missing) or a postgresql:// connection\n"
           "                    string; without it the settings' database, else PELVANTO_SERVICE_DATABASE\n"
           "                    (a password belongs there, not on a command line others can read)\n"
           "      --demo-data   fills an empty database with demo shops for the last 40 days (and\n"
           "                    brings earlier demo data up to today)\n"
           "      --config FILE settings as key = value lines: software, shoper, public_hosts,\n"
           "                    signature_tolerance_seconds, signature_multiplier_1/2,\n"
           "                    admin_password_hash, worker_threads, request_timeout_seconds,\n"
           "                    access_log (on/off), time_zone (default Asia/Shanghai),\n"
           "                    registrations_per_minute (default 20), database,\n"
           "                    statement_timeout_seconds, lock_timeout_seconds (PostgreSQL, default 10),\n"
           "                    public_origin (the back office's origin), metrics_public (true/false),\n"
           "                    connections_per_source_per_second (default 50),\n"
           "                    backup_keep_days (default 7), trusted_proxies\n"
           "                    (load balancers whose PROXY header or X-Forwarded-For names the client)\n"
           "      --log-file FILE  the log there instead of on standard error; SIGHUP reopens it\n"
           "      --admin-listen HOST:PORT  serve the back office (and /metrics) there alone, not\n"
           "                    beside the protocol\n"
           "      --tls-cert FILE --tls-key FILE  serve HTTPS with this certificate (chain) and key, PEM;\n"
           "                    SIGHUP loads them again (a bad new file keeps the one in force)\n"
           "      Stops on SIGTERM or SIGINT after answering the requests in flight, within the request\n"
           "      timeout even when the database hangs.\n"
           "  pelvanto-service import [--database DB] [--config FILE] FILE\n"
           "      Loads a shop feed: JSON lines or CSV with a header row, fields named as in the fetch\n"
           "      reply (shop_id, shop_user_nick, shop_name, shop_add_date, shop_add_time, status,\n"
           "      xiaobao, baby, babyid, xinyu; optional entered_at, rank). A known shop_id is updated\n"
           "      but keeps its first entered_at; records without one are entered now, in the\n"
           "      settings' time_zone.\n"
           "      Exit status 3 when some records were skipped (each is reported).\n"
           "  pelvanto-service backup [--database DB] [--config FILE] FILE | --folder DIR\n"
           "      Copies an SQLite store while services serve it: every delivery committed when the\n"
           "      backup began, checked, flushed and renamed into place (an existing FILE is replaced\n"
           "      only then). --folder DIR writes DIR/<store>-<UTC time>.db and removes the dated\n"
           "      backups there older than backup_keep_days. PostgreSQL: use its own tools.\n"
           "  pelvanto-service restore [--database DB] [--config FILE] FILE\n"
           "      Puts a backup back as the SQLite store, with the store's owner and permissions,\n"
           "      once it passes SQLite's integrity check; refuses while the store is in use (stop\n"
           "      the service first). The replaced store is kept beside it (.replaced-<UTC time>).\n"
           "  pelvanto-service hash-password\n"
           "      Reads a back-office password from standard input and prints the admin_password_hash\n"
           "      line for the configuration file.\n"
           "  pelvanto-service --help\n";
}

// Hands the mode's own status on to the caller: 0 for success, 1 for a failure while working, 2
// for wrong usage or configuration, and 3 for an import that skipped records. Help goes to
// standard output, but the same text after an error goes to standard error.
int RunCommandLine(const std::vector<std::string>& arguments)
{
    const CommandLine command = ParseCommandLine(arguments);
    switch (command.mode) {
    case CommandLine::Mode::Help:
        std::cout << UsageText();
        return 0;
    case CommandLine::Mode::Invalid:
        std::cerr << "pelvanto-service: " << command.error << "\n\n" << UsageText();
        return 2;
    case CommandLine::Mode::HashPassword:
        return HashPasswordCommand();
    case CommandLine::Mode::Import:
        return Import(command);
    case CommandLine::Mode::Backup:
        return Backup(command);
    case CommandLine::Mode::Restore:
        return Restore(command);
    case CommandLine::Mode::Serve:
        return Serve(command);
    }
    // The switch has no default, so a compiler can warn when a new Mode lacks a case; this return
    // covers a value outside the enumeration.
    return 2;
}

} // namespace pelvanto::shopservice
