#include "shopservice/settings/ServiceSettings.h"

#include "pelvanto/BuildConfig.h"
#include "shopservice/base/PasswordHash.h"
#include "shopservice/base/TimeZone.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace pelvanto::shopservice {
namespace {

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

template <typename Number> bool ReadNumber(const std::string& text, Number& value)
{
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool IsHostName(const std::string& host)
{
    // A DNS name or an IPv4 address: labels of letters, digits and "-", joined by dots.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.')
        return false;
    std::size_t label = 0;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') ||
            ++label > 63)
            return false;
    }
    return true;
}

bool IsIpv6Literal(const std::string& text)
{
    // "[...]" holding hex digits and colons (and an IPv4 tail's dots).
    if (text.size() < 4 || text.front() != '[' || text.back() != ']')
        return false;
    return text.find_first_not_of("0123456789abcdefABCDEF:.", 1) == text.size() - 1 &&
           text.find(':') != std::string::npos;
}

} // namespace

bool IsShoperValue(const std::string& text)
{
    if (text.size() > 64)
        return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    }
    return true;
}

bool IsPublicHost(const std::string& text)
{
    std::string host = text;
    const auto bracket = text.rfind(']');
    const auto colon = text.rfind(':');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        const std::string digits = text.substr(colon + 1);
        int port = 0;
        if (digits.empty() || digits.size() > 5 || !ReadNumber(digits, port) || port < 1 || port > 65535)
            return false;
        host = text.substr(0, colon);
    }
    return IsHostName(host) || IsIpv6Literal(host);
}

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
        std::string why;
        if (key == "software") {
            settings.softwareName = value;
            ok = value.find('?') == std::string::npos;
            why = "the program deletes every \"?\" from the handshake";
        } else if (key == "shoper") {
            settings.shoperValue = value;
            ok = IsShoperValue(value);
            why = "letters, digits, \".\", \"_\" and \"-\" only, at most 64";
        } else if (key == "public_hosts") {
            settings.publicHosts.clear();
            std::istringstream hosts(value);
            std::string host;
            while (ok && std::getline(hosts, host, ',')) {
                host = Trim(host);
                if (!host.empty())
                    settings.publicHosts.push_back(host);
                ok = host.empty() || IsPublicHost(host);
                why = "\"" + host + "\" is not host[:port]";
            }
        } else if (key == "registrations_per_minute") {
            ok = ReadNumber(value, settings.registrationsPerMinute) && settings.registrationsPerMinute >= 0 &&
                 settings.registrationsPerMinute <= 1000000;
        } else if (key == "database") {
            settings.database = value;
            ok = !value.empty();
        } else if (key == "statement_timeout_seconds") {
            ok = ReadNumber(value, settings.statementTimeoutSeconds) &&
                 settings.statementTimeoutSeconds >= 0 && settings.statementTimeoutSeconds <= 86400;
        } else if (key == "lock_timeout_seconds") {
            ok = ReadNumber(value, settings.lockTimeoutSeconds) && settings.lockTimeoutSeconds >= 0 &&
                 settings.lockTimeoutSeconds <= 86400;
        } else if (key == "time_zone") {
            settings.timeZone = value;
            ok = TimeZone::Find(value) != nullptr;
            why = "no such time zone";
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
        } else if (key == "public_origin") {
            // scheme://host[:port], as a browser's Origin header names the back office's pages.
            std::string origin = value;
            while (!origin.empty() && origin.back() == '/')
                origin.pop_back();
            const auto rest = origin.rfind("https://", 0) == 0 ? origin.substr(8)
                              : origin.rfind("http://", 0) == 0 ? origin.substr(7)
                                                                 : std::string();
            ok = IsPublicHost(rest);
            why = "scheme://host[:port], such as https://admin.example.com";
            settings.publicOrigin = origin;
        } else if (key == "connections_per_source_per_second") {
            ok = ReadNumber(value, settings.connectionsPerSourcePerSecond) &&
                 settings.connectionsPerSourcePerSecond >= 0 && settings.connectionsPerSourcePerSecond <= 100000;
        } else if (key == "backup_keep_days") {
            ok = ReadNumber(value, settings.backupKeepDays) && settings.backupKeepDays >= 0 &&
                 settings.backupKeepDays <= 36500;
        } else if (key == "trusted_proxies") {
            ok = settings.trustedProxies.read(value, why);
        } else if (key == "metrics_public") {
            ok = value == "true" || value == "false";
            settings.metricsPublic = value == "true";
        } else {
            error = where + "unknown key \"" + key + "\"";
            return false;
        }
        if (!ok) {
            error = where + "bad value for " + key + (why.empty() ? std::string() : ": " + why);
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
    text << file.rdbuf();
    if (!ReadSettingsText(text.str(), settings, error)) {
        error = path + ", " + error;
        return false;
    }
    return true;
}

} // namespace pelvanto::shopservice
