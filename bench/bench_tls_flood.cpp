// A normal client's TLS requests to pelvanto-service, alone and beside one client replaying a
// ClientHello as fast as it can (each forces the service to make a handshake: a private-key
// operation). Prints both medians and their ratio, measured in one run, and how many hellos the
// flood sent and the service answered.
//
// Usage: bench_tls_flood [SERVICE_EXECUTABLE] [REQUESTS]
// The flood comes from a host of its own, a network namespace joined to this machine by a veth
// pair (as a stranger's would; loopback peers are never bounded); the normal client from loopback.
#include "TestHost.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A self-signed RSA-2048 certificate and its key, as PEM files in dir.
bool WriteCertificate(const std::string& dir)
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    if (!key || !cert)
        return false;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* c = std::fopen((dir + "/cert.pem").c_str(), "w");
    FILE* k = std::fopen((dir + "/key.pem").c_str(), "w");
    ok = ok && c && k && PEM_write_X509(c, cert) && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (c)
        std::fclose(c);
    if (k)
        std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// A connection to to:port from a socket of host (of this machine when null); -1 when refused.
int Connect(const std::string& to, int port, const pelvanto::test::TestHost* host = nullptr)
{
    const int s = host ? host->socket() : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, to.c_str(), &target.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(s);
        return -1;
    }
    timeval wait{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return s;
}

// One request on a new TLS connection (a full handshake, no resumption); its time in ms, or -1.
double NormalRequest(SSL_CTX* context, int port)
{
    const auto start = Clock::now();
    const int s = Connect("127.0.0.1", port);
    if (s < 0)
        return -1;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, s);
    double ms = -1;
    const char request[] = "GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request, int(sizeof request - 1)) > 0) {
        char buffer[4096];
        std::string answer;
        int n = 0;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
            answer.append(buffer, std::size_t(n));
        if (answer.rfind("HTTP/1.1 200", 0) == 0)
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    SSL_free(ssl);
    ::close(s);
    ERR_clear_error();
    return ms;
}

double Median(std::vector<double> values)
{
    values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<double> Requests(SSL_CTX* context, int port, int count)
{
    std::vector<double> times;
    for (int i = 0; i < count; ++i)
        times.push_back(NormalRequest(context, port));
    return times;
}

// The bytes of a ClientHello, as a real client sends them.
std::string ClientHello(SSL_CTX* context)
{
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    std::string hello;
    char buffer[4096];
    int n = 0;
    while ((n = BIO_read(out, buffer, sizeof buffer)) > 0)
        hello.append(buffer, std::size_t(n));
    SSL_free(ssl);
    ERR_clear_error();
    return hello;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string executable = argc > 1 ? argv[1] : PELVANTO_SERVICE_EXECUTABLE;
    const int requests = argc > 2 ? std::max(20, std::atoi(argv[2])) : 200;
    ::signal(SIGPIPE, SIG_IGN);
    // The flood's source: a host of its own (a network namespace joined by a veth pair), as a
    // stranger's would be; without one (not root) it comes from loopback, which is never bounded.
    const pelvanto::test::TestHost host;
    if (!host.ok())
        std::fprintf(stderr, "no second host (%s): the flood comes from loopback, which is never bounded\n",
                     host.why().c_str());
    char pattern[] = "/tmp/bench-tls.XXXXXX";
    if (!::mkdtemp(pattern) || !WriteCertificate(pattern)) {
        std::fprintf(stderr, "cannot make a certificate\n");
        return 1;
    }
    const std::string dir = pattern;
    {
        FILE* conf = std::fopen((dir + "/service.conf").c_str(), "w");
        std::fputs("public_hosts = bench.example\naccess_log = off\n", conf);
        std::fclose(conf);
    }
    int out[2];
    if (::pipe(out) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::execl(executable.c_str(), executable.c_str(), "--listen", host.ok() ? "0.0.0.0:0" : "127.0.0.1:0",
                "--database", (dir + "/x.db").c_str(), "--config", (dir + "/service.conf").c_str(), "--tls-cert",
                (dir + "/cert.pem").c_str(), "--tls-key", (dir + "/key.pem").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    const int port = line.empty() ? 0 : std::atoi(line.substr(line.rfind(':') + 1).c_str());
    if (port <= 0) {
        std::fprintf(stderr, "the service did not start: %s\n", line.c_str());
        return 1;
    }

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr); // a private certificate of this run
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    const std::string hello = ClientHello(context);

    Requests(context, port, 10); // warm-up
    const std::vector<double> alone = Requests(context, port, requests);

    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0};
    std::atomic<long> answered{0};
    const std::string floodFrom = host.ok() ? host.address() : "127.0.0.1";
    const std::string floodTo = host.ok() ? host.gateway() : "127.0.0.1";
    std::vector<std::thread> flood;
    for (int t = 0; t < 2; ++t) {
        flood.emplace_back([&] {
            while (flooding) {
                const int s = Connect(floodTo, port, host.ok() ? &host : nullptr);
                if (s < 0)
                    continue;
                ++sent;
                char buffer[16 * 1024];
                // The service's answering flight means it made the handshake's key operation.
                if (::send(s, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size()) &&
                    ::recv(s, buffer, sizeof buffer, 0) > 0)
                    ++answered;
                const linger reset{1, 0};
                ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(s);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long sentBefore = sent;
    const long answeredBefore = answered;
    const auto floodStart = Clock::now();
    const std::vector<double> beside = Requests(context, port, requests);
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    const long floodSent = sent - sentBefore;
    const long floodAnswered = answered - answeredBefore;
    flooding = false;
    for (auto& t : flood)
        t.join();

    const double medianAlone = Median(alone);
    const double medianBeside = Median(beside);
    std::printf("service: %s\n", executable.c_str());
    std::printf("flood from %s (one source), normal client from 127.0.0.1, %d requests each way\n",
                floodFrom.c_str(), requests);
    std::printf("normal client's median, alone:             %8.2f ms\n", medianAlone);
    std::printf("normal client's median, beside the flood:  %8.2f ms\n", medianBeside);
    std::printf("ratio beside / alone:                      %8.2f\n", medianBeside / medianAlone);
    std::printf("flood meanwhile: %.0f ClientHellos/s sent, %.0f/s answered with a handshake\n",
                floodSent / floodSeconds, floodAnswered / floodSeconds);

    SSL_CTX_free(context);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
