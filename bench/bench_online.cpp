// How close an online check comes to the time its in-flight limit allows, and what it holds.
//
// A loopback endpoint (a single-threaded server in a child process, so that it adds no thread to
// the measured process) answers every request after a fixed latency with a body that reads
// "在线". For each list (limit 10 and 30) and each size the run measures the wall time from
// StartOnlineCheck to the end of the run and prints it as a ratio of the ideal,
// rows / limit x latency. It also prints the most threads the process had during the run (from
// /proc/self/status, sampled every 2 ms on the UI thread, with the count before the run) and the
// longest gap between two of those samples, which bounds how long the UI thread was kept busy.
//
// Run: build/bench/bench_online

#include "core/ProgramState.h"
#include "lists/ReportListModel.h"
#include "wangwang/OnlineStatusChecker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pelvanto;
using namespace pelvanto::wangwang;

namespace {

constexpr int OnlineBodyBytes = 2500;

// ---- the endpoint (child process) ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Connection
{
    std::string request;
    bool answered = false;
    Clock::time_point due{};
};

// The latency of a request: the nickname's digits in milliseconds. Every nickname byte arrives
// escaped as "%" and hex digits.
int LatencyOf(const std::string& request)
{
    const auto start = request.find("uid=");
    if (start == std::string::npos)
        return 0;
    int value = 0;
    for (auto i = start + 4; i < request.size() && request[i] == '%';) {
        const auto next = request.find_first_of("%& ", i + 1);
        const int byte = std::stoi(request.substr(i + 1, next - i - 1), nullptr, 16);
        if (byte >= '0' && byte <= '9')
            value = value * 10 + (byte - '0');
        i = next;
    }
    return value;
}

[[noreturn]] void ServeForever(int listener)
{
    std::map<int, Connection> connections;
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(OnlineBodyBytes) +
                              "\r\n\r\n" + std::string(OnlineBodyBytes, 'x');
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        int timeoutMs = -1;
        const auto now = Clock::now();
        for (auto& [fd, connection] : connections) {
            if (!connection.answered) {
                fds.push_back({fd, POLLIN, 0});
            } else {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(connection.due - now).count();
                const int wait = int(std::max<long long>(0, left));
                timeoutMs = timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
            }
        }
        poll(fds.data(), fds.size(), timeoutMs);
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                connections[fd] = {};
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Connection& connection = connections[fds[i].fd];
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                connections.erase(fds[i].fd);
                continue;
            }
            connection.request.append(buffer, std::size_t(got));
            if (connection.request.find("\r\n\r\n") != std::string::npos) {
                connection.answered = true;
                connection.due = Clock::now() + std::chrono::milliseconds(LatencyOf(connection.request));
            }
        }
        const auto after = Clock::now();
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->second.answered && it->second.due <= after) {
                // The reply fits the socket buffer of a fresh loopback connection.
                (void)!write(it->first, reply.data(), reply.size());
                close(it->first);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Starts the endpoint in a child process; returns its port.
int StartEndpoint(pid_t& child)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 256) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    child = fork();
    if (child == 0)
        ServeForever(listener);
    close(listener);
    return ntohs(address.sin_port);
}

// ---- the measured process ------------------------------------------------------------------------

int ThreadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

struct Result
{
    double wallSeconds = 0;
    int threadsBefore = 0;
    int peakThreads = 0;
    qint64 longestGapMs = 0;
    int online = 0;
};

Result Measure(int port, CheckedList list, int rows, int latencyMs)
{
    ProgramState state;
    state.OnlineStatusUrl =
        QStringLiteral("http://127.0.0.1:%1/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8").arg(port);
    lists::ReportListModel model(list == CheckedList::ShopList ? lists::ReportListModel::ShopListColumns()
                                                            : lists::ReportListModel::RecordsListColumns());
    for (int row = 0; row < rows; ++row)
        model.setCell(model.addRow(), 1, QString::number(latencyMs));

    OnlineStatusChecker checker(state);
    checker.bindList(list, &model);

    Result result;
    result.threadsBefore = ThreadCount();
    result.peakThreads = result.threadsBefore;
    QElapsedTimer sinceSample;
    QTimer sampler;
    sampler.setInterval(2);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        result.peakThreads = std::max(result.peakThreads, ThreadCount());
        result.longestGapMs = std::max(result.longestGapMs, sinceSample.restart());
    });
    QEventLoop loop;
    QObject::connect(&checker, &OnlineStatusChecker::runFinished, &loop, &QEventLoop::quit);

    QElapsedTimer wall;
    wall.start();
    sinceSample.start();
    sampler.start();
    checker.StartOnlineCheck(list);
    if (checker.isRunning())
        loop.exec();
    result.wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    sampler.stop();
    result.peakThreads = std::max(result.peakThreads, ThreadCount());

    const int column = SpecOf(list).onlineColumn;
    for (int row = 0; row < rows; ++row)
        result.online += model.cell(row, column) == QStringLiteral("在线") ? 1 : 0;
    return result;
}

} // namespace

int main(int argc, char* argv[])
{
    pid_t child = -1;
    const int port = StartEndpoint(child);
    if (port < 0) {
        std::fprintf(stderr, "cannot start the loopback endpoint\n");
        return 1;
    }
    QCoreApplication application(argc, argv);

    struct Case
    {
        int rows;
        int latencyMs;
        bool shopList;
        bool recordsList;
    };
    // 10,000 rows at 100 ms would take 100 s on the shop list alone: they run at 20 ms. There the
    // records list asks for 1,500 requests a second (client and endpoint on the same two cores),
    // so it runs at 50 ms as well.
    const Case cases[] = {{300, 100, true, true}, {10000, 20, true, true}, {10000, 50, false, true}};
    std::printf("%-7s %6s %5s %8s %8s %8s %6s %8s %8s %7s\n", "list", "rows", "limit", "latency", "ideal_s",
                "wall_s", "ratio", "threads", "ui_gap", "online");
    for (const Case& c : cases) {
        for (CheckedList list : {CheckedList::ShopList, CheckedList::RecordsList}) {
            if (!(list == CheckedList::ShopList ? c.shopList : c.recordsList))
                continue;
            const int limit = SpecOf(list).maxInFlight;
            const double ideal = double(c.rows) / limit * c.latencyMs / 1000.0;
            const Result r = Measure(port, list, c.rows, c.latencyMs);
            std::printf("%-7s %6d %5d %6dms %8.2f %8.2f %6.3f %5d->%-2d %6lldms %7d\n",
                        list == CheckedList::ShopList ? "shop" : "records", c.rows, limit, c.latencyMs, ideal,
                        r.wallSeconds, r.wallSeconds / ideal, r.threadsBefore, r.peakThreads,
                        static_cast<long long>(r.longestGapMs), r.online);
            std::fflush(stdout);
        }
    }
    std::printf(
        "ratio: wall / ideal; threads: the process before a run -> its peak during it; ui_gap: longest "
        "interval between two 2 ms samples on the UI thread; online: rows that read \"在线\"\n");

    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
