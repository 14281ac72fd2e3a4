#include "shopservice/ServiceSettings.h"

#include "pelvanto/BuildConfig.h"
#include "shopservice/PasswordHash.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace pelvanto::shopservice {
namespace {

// Also strips "\r", because the file is read in binary mode and its lines may end in CRLF. Blank
// text gives an empty string.
std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The whole text must be the number: from_chars stops at the "x" of "12x", so the end check fails,
// and a value too large for Number fails by its error code. Leading blanks and "+" aren't
// accepted.
template <typename Number> bool ReadNumber(const std::string& text, Number& value)
{
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

} // namespace

// Only the two signature multipliers are taken from the build here; the settings text can still
// replace them.
ServiceSettings ServiceSettings::Defaults()
{
    ServiceSettings settings;
    settings.signature.multiplier1 = buildconfig::SignatureMultiplier1;
    settings.signature.multiplier2 = buildconfig::SignatureMultiplier2;
    return settings;
}

bool ReadSettingsText(const std::string& text, ServiceSettings& settings, std::string& error)
{
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        const auto equals = line.find('=');
        const std::string where = "line " + std::to_string(number) + ": ";
        if (equals == std::string::npos) {
            error = where + "expected key = value";
            return false;
        }
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        bool ok = true;
        if (key == "software") {
            settings.softwareName = value;
        } else if (key == "shoper") {
            settings.shoperValue = value;
        } else if (key == "public_hosts") {
            settings.publicHosts.clear();
            std::istringstream hosts(value);
            std::string host;
            while (std::getline(hosts, host, ',')) {
                host = Trim(host);
                if (!host.empty())
                    settings.publicHosts.push_back(host);
            }
        } else if (key == "signature_tolerance_seconds") {
            ok = ReadNumber(value, settings.signature.toleranceSeconds) &&
                 settings.signature.toleranceSeconds >= 0;
        } else if (key == "signature_multiplier_1") {
            ok = ReadNumber(value, settings.signature.multiplier1) && settings.signature.multiplier1 > 0;
        } else if (key == "signature_multiplier_2") {
            ok = ReadNumber(value, settings.signature.multiplier2) && settings.signature.multiplier2 > 0;
        } else if (key == "admin_password_hash") {
            settings.adminPasswordHash = value;
            ok = value.empty() || IsPasswordHash(value);
        } else if (key == "worker_threads") {
            ok = ReadNumber(value, settings.workerThreads) && settings.workerThreads >= 1 &&
                 settings.workerThreads <= 1024;
        } else if (key == "request_timeout_seconds") {
            ok = ReadNumber(value, settings.requestTimeoutSeconds) && settings.requestTimeoutSeconds >= 1 &&
                 settings.requestTimeoutSeconds <= 3600;
        } else if (key == "access_log") {
            ok = value == "on" || value == "off";
            settings.accessLog = value == "on";
        } else {
            error = where + "unknown key \"" + key + "\"";
            return false;
        }
        if (!ok) {
            error = where + "bad value for " + key;
            return false;
        }
    }
    return true;
}

bool ReadSettingsFile(const std::string& path, ServiceSettings& settings, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    // An empty file inserts nothing and parses as text without lines, which leaves the settings as
    // they were.
    text << file.rdbuf();
    if (!ReadSettingsText(text.str(), settings, error)) {
        error = path + ", " + error;
        return false;
    }
    return true;
}

} // namespace pelvanto::shopservice
