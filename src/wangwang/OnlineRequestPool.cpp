/*
 * Runs HTTP requests on one worker thread and reports only the length of each reply. submit() puts
 * a request in a shared list; the worker moves it to its own queue, starts it when a place is
 * free, and appends the result to m_completed for takeCompleted() to collect. The mutex guards
 * both shared lists and the stop flag, while the transfers themselves belong to the worker alone.
 * While the worker runs, other threads use the multi handle only to wake it.
 */
#include "wangwang/OnlineRequestPool.h"

#include <QLoggingCategory>

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <memory>

namespace pelvanto::wangwang {
namespace {

Q_LOGGING_CATEGORY(lcRequests, "pelvanto.wangwang.requests", QtCriticalMsg)

constexpr int IdlePollMs = 1000;
// A long because curl_easy_setopt() is variadic and reads numeric options as long; the casts in
// Configure() are there for the same reason.
constexpr long MaxRedirects = 10;

void InitialiseCurlOnce()
{
    // Pools may be constructed on several threads, and the global setup must run once before other
    // libcurl calls.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer
{
    quint64 id = 0;
    QByteArray url; // libcurl keeps a pointer to it until the transfer ends
    qint64 bodyLimit = 0;
    qint64 bodyBytes = 0;
    bool overLimit = false;
    curl_slist* headers = nullptr;
    CURL* easy = nullptr;

    ~Transfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

size_t CountBody(char*, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->bodyBytes += qint64(bytes);
    if (transfer->bodyBytes > transfer->bodyLimit) {
        // Every longer body reads the same: stop the download here.
        transfer->overLimit = true;
        // Returning fewer bytes than were offered makes libcurl abort with a write error, so
        // overLimit is what tells this stop from a real failure. With a limit of 5000, chunks of
        // 4000 and 2000 bytes end with 6000 reported.
        return 0;
    }
    return bytes;
}

bool Configure(Transfer& transfer, const OnlineRequestConfig& config)
{
    CURL* easy = transfer.easy;
    transfer.headers = curl_slist_append(nullptr, "Accept: */*");
    if (!transfer.headers)
        return false;
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, OnlineCheckUserAgent);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
    curl_easy_setopt(easy, CURLOPT_PROXY, ""); // no proxy, whatever the environment says
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, so the schemes are restricted for their targets too, not just for
    // the first address.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MaxRedirects);
    // Keeps libcurl from using signals for timeouts, which are process-wide and unsuitable on a
    // worker thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(config.connectTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(config.totalTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CountBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    return true;
}

} // namespace

OnlineRequestPool::OnlineRequestPool(OnlineRequestConfig config, qint64 bodyLimit,
                                     std::function<void()> notify)
    : m_config(config), m_bodyLimit(bodyLimit), m_notify(std::move(notify))
{
    InitialiseCurlOnce();
    m_multi = curl_multi_init();
}

OnlineRequestPool::~OnlineRequestPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Cuts short a poll that could otherwise last up to IdlePollMs. The multi handle is freed only
    // after the join, since the worker uses it until it returns.
    if (m_multi)
        curl_multi_wakeup(static_cast<CURLM*>(m_multi));
    if (m_worker.joinable())
        m_worker.join();
    if (m_multi)
        curl_multi_cleanup(static_cast<CURLM*>(m_multi));
}

void OnlineRequestPool::setMaxActive(int maxActive)
{
    // Lowering the value cancels nothing: with 10 transfers active and a new maximum of 4, the
    // next one starts once only 3 remain.
    m_maxActive.store(std::max(1, maxActive));
    if (m_multi)
        curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

void OnlineRequestPool::submit(quint64 id, QByteArray url)
{
    {
        std::lock_guard lock(m_mutex);
        m_submitted.push_back({id, std::move(url)});
        // The worker starts with the first request; testing under the lock keeps two submitting
        // threads from both creating it.
        if (!m_worker.joinable() && m_multi)
            m_worker = std::thread(&OnlineRequestPool::run, this);
    }
    if (m_multi) {
        // A wakeup sent while the worker is not polling makes its next poll return at once, so a
        // request queued just before the poll is not left waiting.
        curl_multi_wakeup(static_cast<CURLM*>(m_multi));
        return;
    }
    // Without a multi handle nothing can be sent: the request fails at once.
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        m_submitted.pop_back();
        wasEmpty = m_completed.empty();
        m_completed.push_back({id, 0});
    }
    if (wasEmpty && m_notify)
        m_notify();
}

std::vector<OnlineRequestPool::Completed> OnlineRequestPool::takeCompleted()
{
    std::lock_guard lock(m_mutex);
    std::vector<Completed> taken;
    taken.swap(m_completed);
    return taken;
}

void OnlineRequestPool::run()
{
    auto* multi = static_cast<CURLM*>(m_multi);
    std::vector<std::unique_ptr<Transfer>> active;
    std::vector<Completed> finished;

    auto finish = [&](Transfer* transfer, bool ok) {
        // A transfer stopped at the limit counts as answered and reports its bytes; a failed one
        // reports 0 even if part of a body arrived.
        finished.push_back({transfer->id, ok || transfer->overLimit ? transfer->bodyBytes : 0});
        curl_multi_remove_handle(multi, transfer->easy);
        for (auto it = active.begin(); it != active.end(); ++it) {
            if (it->get() == transfer) {
                // Order does not matter: swap with the last and drop it.
                std::swap(*it, active.back());
                active.pop_back();
                break;
            }
        }
    };

    std::deque<Submission> waiting;
    auto startWaiting = [&] {
        const std::size_t maxActive = std::size_t(m_maxActive.load());
        while (active.size() < maxActive && !waiting.empty()) {
            Submission submission = std::move(waiting.front());
            waiting.pop_front();
            auto transfer = std::make_unique<Transfer>();
            transfer->id = submission.id;
            transfer->url = std::move(submission.url);
            transfer->bodyLimit = m_bodyLimit;
            transfer->easy = curl_easy_init();
            if (!transfer->easy || !Configure(*transfer, m_config) ||
                curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
                qCWarning(lcRequests) << "could not start a request";
                // A request that cannot start still yields a completion, so each submitted id the
                // worker takes up is answered, and it uses no place.
                finished.push_back({transfer->id, 0});
                continue;
            }
            active.push_back(std::move(transfer));
        }
    };
    auto collectFinished = [&] {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            if (message->data.result != CURLE_OK && !transfer->overLimit)
                qCWarning(lcRequests) << "request failed:" << curl_easy_strerror(message->data.result);
            // The result is passed by value because the message becomes invalid when finish()
            // removes the handle; finish() also destroys the transfer.
            finish(transfer, message->data.result == CURLE_OK);
        }
    };

    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            for (Submission& submission : m_submitted)
                waiting.push_back(std::move(submission));
            m_submitted.clear();
        }
        startWaiting();
        int running = 0;
        curl_multi_perform(multi, &running);
        collectFinished();
        // Places freed just now are refilled at once from the queue.
        startWaiting();

        if (!finished.empty()) {
            bool wasEmpty = false;
            {
                std::lock_guard lock(m_mutex);
                // Only the change from empty to non-empty notifies, so several batches that finish
                // before takeCompleted() cause one call. The call is made outside the lock, which
                // lets notify call back into the pool.
                wasEmpty = m_completed.empty();
                m_completed.insert(m_completed.end(), finished.begin(), finished.end());
            }
            finished.clear();
            if (wasEmpty && m_notify)
                m_notify();
        }
        curl_multi_poll(multi, nullptr, 0, IdlePollMs, nullptr);
    }

    // Easy handles must leave the multi handle before the Transfer destructors clean them up,
    // which happens when active goes out of scope.
    for (const auto& transfer : active)
        curl_multi_remove_handle(multi, transfer->easy);
}

} // namespace pelvanto::wangwang
