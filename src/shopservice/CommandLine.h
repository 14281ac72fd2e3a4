#pragma once

#include <string>
#include <vector>

namespace pelvanto::shopservice {

// pelvanto-service --listen HOST:PORT [--database DB] [--demo-data] [--config FILE] [--log-file FILE]
//                  [--admin-listen HOST:PORT] [--tls-cert FILE --tls-key FILE]
// pelvanto-service import [--database DB] [--config FILE] FILE
// pelvanto-service backup [--database DB] [--config FILE] FILE | --folder DIR
// pelvanto-service restore [--database DB] [--config FILE] FILE
// (without --database: the settings' database, else PELVANTO_SERVICE_DATABASE)
// pelvanto-service hash-password
// pelvanto-service --help
struct CommandLine
{
    enum class Mode
    {
        Serve,
        Import,
        Backup,
        Restore,
        HashPassword,
        Help,
        Invalid,
    };
    Mode mode = Mode::Invalid;
    std::string listenHost;
    int listenPort = 0;
    std::string database; // empty: from the environment or the settings
    bool demoData = false;
    std::string configPath;
    std::string logFile;   // --log-file; empty: standard error
    std::string adminHost; // --admin-listen; empty: the back office on the main listener
    int adminPort = 0;
    std::string tlsCertificate;
    std::string tlsKey;
    std::string feedPath;
    std::string backupPath;   // backup: the copy to write; restore: the copy to put back
    std::string backupFolder; // backup --folder: a dated copy there, older ones pruned
    std::string error; // for Mode::Invalid
};

CommandLine ParseCommandLine(const std::vector<std::string>& arguments);
std::string UsageText();

// Runs the command line as the executable does; returns the exit status. Serving blocks until
// SIGTERM or SIGINT, then answers the requests in flight and returns 0 (requests still waiting on
// the store after the request timeout are left). SIGHUP reopens the log file and reloads the TLS
// certificate and key (a bad new file keeps the certificate in force).
int RunCommandLine(const std::vector<std::string>& arguments);

} // namespace pelvanto::shopservice
