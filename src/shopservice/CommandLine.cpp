#include "shopservice/CommandLine.h"

#include "shopservice/Dates.h"
#include "shopservice/DemoData.h"
#include "shopservice/PasswordHash.h"
#include "shopservice/ShopFeed.h"
#include "shopservice/ShopService.h"
#include "shopservice/StoreFactory.h"
#include "shopservice/TimeZone.h"

#include <charconv>
#include <csignal>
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

bool SplitHostPort(const std::string& text, std::string& host, int& port)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return r.ec == std::errc() && r.ptr == digits.data() + digits.size() && port >= 0 && port <= 65535;
}

CommandLine Invalid(const std::string& error)
{
    CommandLine c;
    c.mode = CommandLine::Mode::Invalid;
    c.error = error;
    return c;
}

int Serve(const CommandLine& command)
{
    ServiceSettings settings = ServiceSettings::Defaults();
    std::string error;
    if (!command.configPath.empty() && !ReadSettingsFile(command.configPath, settings, error)) {
        std::cerr << "pelvanto-service: " << error << "\n";
        return 2;
    }
    settings.adminHost = command.adminHost;
    settings.adminPort = command.adminPort;
    settings.tlsCertificate = command.tlsCertificate;
    settings.tlsKey = command.tlsKey;
    auto store = OpenStore(command.database, error);
    if (!store) {
        std::cerr << "pelvanto-service: " << error << "\n";
        return 1;
    }
    if (command.demoData) {
        const auto zone = TimeZone::Find(settings.timeZone);
        const std::time_t now = std::time(nullptr);
        const int added = zone ? FillDemoData(*store, zone->dayOf(now), zone->dateTimeText(now), error) : -1;
        if (added < 0) {
            std::cerr << "pelvanto-service: demo data: " << error << "\n";
            return 1;
        }
        if (added > 0)
            std::cerr << "pelvanto-service: added " << added << " demo shops\n";
    }

    // Every connection, waiting or served, holds a descriptor: take all the system allows, so that
    // a crowd of clients meets the service's own limits rather than failed accepts.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // SIGTERM and SIGINT are taken by one thread with sigwait, so no handler runs inside a request.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::mutex logMutex;
    auto log = [&logMutex](const std::string& line) {
        std::lock_guard lock(logMutex);
        std::cerr << line << '\n';
    };
    ShopService service(*store, settings, log);
    if (!service.bind(command.listenHost, command.listenPort, error)) {
        std::cerr << "pelvanto-service: " << error << "\n";
        return 1;
    }
    std::cout << "pelvanto-service listening on " << command.listenHost << ":" << service.port() << std::endl;
    if (service.adminPort() > 0)
        std::cout << "pelvanto-service back office listening on " << command.adminHost << ":" << service.adminPort()
                  << std::endl;

    std::thread watcher([&] {
        int received = 0;
        sigwait(&signals, &received);
        log("pelvanto-service: stopping on signal " + std::to_string(received));
        service.stop();
    });
    service.run();
    // run() only returns after stop(), which the watcher called: it has ended or is ending.
    watcher.join();
    log("pelvanto-service: stopped");
    return 0;
}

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
    std::string error;
    if (!command.configPath.empty() && !ReadSettingsFile(command.configPath, settings, error)) {
        std::cerr << "pelvanto-service: " << error << "\n";
        return 2;
    }
    const auto zone = TimeZone::Find(settings.timeZone);
    auto store = OpenStore(command.database, error);
    if (!store || !zone) {
        std::cerr << "pelvanto-service: " << (zone ? error : "unknown time zone " + settings.timeZone) << "\n";
        return 1;
    }
    // Shops without an entry time are entered now, in the service's zone.
    const FeedResult feed = ReadShopFeed(text.str(), zone->nowText());
    for (const std::string& problem : feed.problems)
        std::cerr << command.feedPath << ": " << problem << "\n";
    const int written = store->importShops(feed.shops, error);
    if (written != int(feed.shops.size())) {
        std::cerr << "pelvanto-service: " << error << "\n";
        return 1;
    }
    std::cout << "imported " << written << " shops, skipped " << feed.problems.size() << " records\n";
    return feed.problems.empty() ? 0 : 3;
}

int HashPasswordCommand()
{
    std::string password;
    if (isatty(STDIN_FILENO))
        std::cerr << "password: " << std::flush;
    if (!std::getline(std::cin, password) || password.empty()) {
        std::cerr << "pelvanto-service: no password on standard input\n";
        return 2;
    }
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
    const bool import = !arguments.empty() && arguments[0] == "import";
    if (import)
        ++i;
    std::string listen;
    std::string adminListen;
    for (; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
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
            if (!value(c.database))
                return Invalid("--database needs a value");
        } else if (!import && a == "--listen") {
            if (!value(listen))
                return Invalid("--listen needs HOST:PORT");
        } else if (a == "--config") {
            if (!value(c.configPath))
                return Invalid("--config needs a file");
        } else if (!import && a == "--admin-listen") {
            if (!value(adminListen))
                return Invalid("--admin-listen needs HOST:PORT");
        } else if (!import && a == "--tls-cert") {
            if (!value(c.tlsCertificate))
                return Invalid("--tls-cert needs a file");
        } else if (!import && a == "--tls-key") {
            if (!value(c.tlsKey))
                return Invalid("--tls-key needs a file");
        } else if (!import && a == "--demo-data") {
            c.demoData = true;
        } else if (import && !a.empty() && a[0] != '-' && c.feedPath.empty()) {
            c.feedPath = a;
        } else {
            return Invalid("unexpected argument \"" + a + "\"");
        }
    }
    if (c.database.empty())
        return Invalid("--database is required");
    if (import) {
        if (c.feedPath.empty())
            return Invalid("import needs a FILE");
        c.mode = CommandLine::Mode::Import;
        return c;
    }
    if (listen.empty())
        return Invalid("--listen is required");
    if (!adminListen.empty() && !SplitHostPort(adminListen, c.adminHost, c.adminPort))
        return Invalid("--admin-listen needs HOST:PORT, not \"" + adminListen + "\"");
    if (c.tlsCertificate.empty() != c.tlsKey.empty())
        return Invalid("--tls-cert and --tls-key go together");
    if (!SplitHostPort(listen, c.listenHost, c.listenPort))
        return Invalid("--listen needs HOST:PORT, not \"" + listen + "\"");
    c.mode = CommandLine::Mode::Serve;
    return c;
}

std::string UsageText()
{
    return "Usage:\n"
           "  pelvanto-service --listen HOST:PORT --database DB [--demo-data] [--config FILE]\n"
           "                   [--admin-listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
           "      Serves the shop-data service: the handshake, the fetch endpoint, /healthz, the web site\n"
           "      (/) and the back office (/admin/). DB is an SQLite file path (created when missing).\n"
           "      --admin-listen HOST:PORT  serve the back office (and /metrics) there alone, not\n"
           "                    beside the protocol\n"
           "      --tls-cert FILE --tls-key FILE  serve HTTPS with this certificate (chain) and key, PEM\n"
           "      PORT 0 takes a free port; the first line on standard output names the address.\n"
           "      --demo-data   fills an empty database with demo shops for the last 40 days (and\n"
           "                    brings earlier demo data up to today)\n"
           "      --config FILE settings as key = value lines: software, shoper, public_hosts,\n"
           "                    signature_tolerance_seconds, signature_multiplier_1/2,\n"
           "                    admin_password_hash, worker_threads, request_timeout_seconds,\n"
           "                    access_log (on/off), time_zone (default Asia/Shanghai)\n"
           "      Stops on SIGTERM or SIGINT after answering the requests in flight.\n"
           "  pelvanto-service import --database DB [--config FILE] FILE\n"
           "      Loads a shop feed: JSON lines or CSV with a header row, fields named as in the fetch\n"
           "      reply (shop_id, shop_user_nick, shop_name, shop_add_date, shop_add_time, status,\n"
           "      xiaobao, baby, babyid, xinyu; optional entered_at, rank). A known shop_id is updated\n"
           "      but keeps its first entered_at; records without one are entered now, in the\n"
           "      settings' time_zone.\n"
           "      Exit status 3 when some records were skipped (each is reported).\n"
           "  pelvanto-service hash-password\n"
           "      Reads a back-office password from standard input and prints the admin_password_hash\n"
           "      line for the configuration file.\n"
           "  pelvanto-service --help\n";
}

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
    case CommandLine::Mode::Serve:
        return Serve(command);
    }
    return 2;
}

} // namespace pelvanto::shopservice
