#pragma once

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace pelvanto::shopservice {

// The server's certificate and key (PEM files), loaded once and shared by every connection.
class TlsContext
{
public:
    // Null, with a reason, when a file cannot be read or the key does not match the certificate.
    static std::shared_ptr<TlsContext> Load(const std::string& certificatePath, const std::string& keyPath,
                                            std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return m_context; }

private:
    explicit TlsContext(SSL_CTX* context) : m_context(context) {}
    SSL_CTX* m_context;
};

// One TLS connection, as bytes in and bytes out: it never touches the socket, so the connection
// loop reads and writes the socket without blocking and a worker can encrypt its answer. Used by
// one thread at a time (whoever holds the connection).
class TlsSession
{
public:
    explicit TlsSession(const TlsContext& context);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Records from the peer: the plaintext they carry is appended to plain, and whatever must go
    // back (handshake records, alerts) to out. False once the session has failed or the peer
    // closed it.
    bool receive(const char* data, std::size_t size, std::string& plain, std::string& out);
    // Plaintext for the peer, as records appended to out.
    bool send(const std::string& plain, std::string& out);
    // The handshake is done: what follows is application data.
    bool established() const;

private:
    void drain(std::string& out);

    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;  // records from the peer, read by the session
    BIO* m_out = nullptr; // records the session wrote, for the peer
};

} // namespace pelvanto::shopservice
