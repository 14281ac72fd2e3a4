#pragma once

// Another host for tests and benchmarks that need a peer which is not loopback: a network
// namespace of its own, joined to this machine's by a veth pair on a private /30. Traffic between
// the two never leaves this machine. Sockets of the host are made inside its namespace (on a
// thread that joins it for the moment), so the test's own code speaks from there.
//
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and iproute2; ok() is false without them and why()
// says what failed. Namespaces left behind by a process that was killed are removed by the next
// one made.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace pelvanto::test {

class TestHost
{
public:
    TestHost()
    {
        SweepLeftovers();
        static std::atomic<int> made{0};
        const unsigned id = unsigned(::getpid()) << 4 | unsigned(made++ & 0xf);
        char text[64];
        std::snprintf(text, sizeof text, "%s%d-%d", Prefix, int(::getpid()), int(id & 0xf));
        m_name = text;
        std::snprintf(text, sizeof text, "pvh%x", id);
        const std::string outer = text;
        std::snprintf(text, sizeof text, "pvn%x", id);
        const std::string inner = text;

        // A /30 in 10.254.0.0/16 that no interface of this machine holds yet.
        std::random_device seed;
        std::mt19937 pick(seed());
        for (int tries = 0; tries < 50 && m_address.empty(); ++tries) {
            const unsigned third = pick() % 256, fourth = (pick() % 64) * 4;
            const std::string net = "10.254." + std::to_string(third) + ".";
            if (Output({"ip", "-4", "-o", "addr", "show", "to", net + std::to_string(fourth) + "/30"}).empty()) {
                m_gateway = net + std::to_string(fourth + 1);
                m_address = net + std::to_string(fourth + 2);
            }
        }
        if (m_address.empty()) {
            m_why = "no free /30 in 10.254.0.0/16";
            return;
        }
        const std::vector<std::vector<std::string>> steps{
            {"ip", "netns", "add", m_name},
            {"ip", "link", "add", outer, "type", "veth", "peer", "name", inner},
            {"ip", "link", "set", inner, "netns", m_name},
            {"ip", "addr", "add", m_gateway + "/30", "dev", outer},
            {"ip", "link", "set", outer, "up"},
            {"ip", "-n", m_name, "addr", "add", m_address + "/30", "dev", inner},
            {"ip", "-n", m_name, "link", "set", inner, "up"},
            {"ip", "-n", m_name, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            if (Run(step) != 0) {
                m_why = "failed: " + Join(step);
                if (step[1] == "netns")
                    m_name.clear(); // nothing to remove
                else
                    Run({"ip", "link", "del", outer});
                return;
            }
        }
        m_ok = true;
    }

    ~TestHost()
    {
        // The veth pair goes with the namespace that holds one of its ends.
        if (!m_name.empty())
            Run({"ip", "netns", "del", m_name});
    }

    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    bool ok() const { return m_ok; }
    const std::string& why() const { return m_why; }
    // The host's address, as this machine sees it.
    const std::string& address() const { return m_address; }
    // This machine's address on the link: where the host reaches a service listening on 0.0.0.0.
    const std::string& gateway() const { return m_gateway; }

    // A new socket of the host (IPv4), or -1.
    int socket(int type = SOCK_STREAM) const
    {
        int made = -1;
        std::thread([&] {
            const int ns = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0)
                made = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            if (ns >= 0)
                ::close(ns);
        }).join();
        return made;
    }

private:
    static constexpr const char* Prefix = "pelvanto-test-";

    static std::string Join(const std::vector<std::string>& words)
    {
        std::string all;
        for (const auto& w : words)
            all += (all.empty() ? "" : " ") + w;
        return all;
    }

    // Runs a program (no shell) and returns its exit status, -1 when it could not run; what it
    // prints goes to output when given, else nowhere.
    static int Run(const std::vector<std::string>& words, std::string* output = nullptr)
    {
        int out[2] = {-1, -1};
        if (output && ::pipe2(out, O_CLOEXEC) != 0)
            return -1;
        const pid_t child = ::fork();
        if (child < 0)
            return -1;
        if (child == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(output ? out[1] : null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            std::vector<char*> argv;
            for (const auto& w : words)
                argv.push_back(const_cast<char*>(w.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (output) {
            ::close(out[1]);
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
                output->append(buffer, std::size_t(n));
            ::close(out[0]);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::string Output(const std::vector<std::string>& words)
    {
        std::string text;
        Run(words, &text);
        return text;
    }

    // Removes the namespaces of test processes that have ended.
    static void SweepLeftovers()
    {
        DIR* dir = ::opendir("/run/netns");
        if (!dir)
            return;
        std::vector<std::string> stale;
        const std::string prefix = Prefix;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) != 0)
                continue;
            const int pid = std::atoi(name.c_str() + prefix.size());
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
                stale.push_back(name);
        }
        ::closedir(dir);
        for (const auto& name : stale)
            Run({"ip", "netns", "del", name});
    }

    std::string m_name;
    std::string m_address;
    std::string m_gateway;
    std::string m_why;
    bool m_ok = false;
};

} // namespace pelvanto::test
