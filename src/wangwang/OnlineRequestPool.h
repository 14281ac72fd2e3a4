#pragma once

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// One online-status request per row, many in flight on one worker thread that drives a libcurl
// multi handle: however many rows a check has, it holds this one thread and, per request in
// flight, one transfer whose body is counted, never kept.
namespace pelvanto::wangwang {

inline constexpr char OnlineCheckUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

struct OnlineRequestConfig
{
    // The platform the check was made for waits up to minutes for a silent server; a row must not
    // hold a place in the run that long. A request over either limit counts as failed.
    int connectTimeoutMs = 5000;
    int totalTimeoutMs = 10000;
};

class OnlineRequestPool
{
public:
    struct Completed
    {
        quint64 id = 0;
        // Bytes of the reply body; 0 when the request failed or timed out. Reading stops once
        // the body is longer than bodyLimit, and the length read so far is reported.
        qint64 bodyLength = 0;
    };

    // notify is called on the worker thread whenever completions become available after the
    // previous takeCompleted() emptied them; it must only hand the news on (e.g. post an event).
    OnlineRequestPool(OnlineRequestConfig config, qint64 bodyLimit, std::function<void()> notify);
    // Abandons the transfers in flight and joins the worker.
    ~OnlineRequestPool();
    OnlineRequestPool(const OnlineRequestPool&) = delete;
    OnlineRequestPool& operator=(const OnlineRequestPool&) = delete;

    // How many requests may be on the wire at once (at least 1). Any thread; applies from the
    // next request that starts.
    void setMaxActive(int maxActive);

    // Queues a plain HTTP/1.0 GET of url, exactly as given. Any thread. Queued requests start in
    // submission order as soon as fewer than the maximum are on the wire, without waiting for
    // the submitting thread: a caller that keeps a few queued keeps every place busy.
    void submit(quint64 id, QByteArray url);
    // The completions since the last call, in completion order. Any thread.
    std::vector<Completed> takeCompleted();

private:
    struct Submission
    {
        quint64 id;
        QByteArray url;
    };

    void run();

    const OnlineRequestConfig m_config;
    const qint64 m_bodyLimit;
    const std::function<void()> m_notify;
    void* m_multi = nullptr; // CURLM*

    std::mutex m_mutex;
    std::vector<Submission> m_submitted;
    std::vector<Completed> m_completed;
    bool m_stopping = false;
    std::atomic<int> m_maxActive{1};
    std::thread m_worker;
};

} // namespace pelvanto::wangwang
