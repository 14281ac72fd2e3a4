#pragma once

#include <memory>
#include <mutex>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace pelvanto::shopservice {

// The server's certificate and key (PEM files) as loaded at one time, shared by the connections
// begun with them. TLS 1.2 offers only suites with forward secrecy and authenticated encryption
// (ECDHE with AES-GCM or ChaCha20-Poly1305); TLS 1.3's own suites are all of that kind.
class TlsContext
{
public:
    // Null, with a reason, when a file cannot be read or parsed, or the key does not match the
    // certificate.
    static std::shared_ptr<TlsContext> Load(const std::string& certificatePath, const std::string& keyPath,
                                            std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return m_context; }
    // The certificate for the log: its subject, serial number and end of validity.
    std::string summary() const;

private:
    explicit TlsContext(SSL_CTX* context) : m_context(context) {}
    SSL_CTX* m_context;
};

// The certificate and key in force for the listeners, replaced whole by reload() (a renewal
// replaced the files): a session takes the context current when it begins and keeps it to its end,
// so connections established before go on with the certificate they were made with. Safe from
// any thread.
class TlsCredentials
{
public:
    // Null, with a reason, when the files cannot be loaded (as TlsContext::Load).
    static std::shared_ptr<TlsCredentials> Load(const std::string& certificatePath,
                                                const std::string& keyPath, std::string& error);
    // Loads the files again; when they cannot be used (error says why) the certificate in force
    // stays.
    bool reload(std::string& error);
    std::shared_ptr<const TlsContext> current() const;

private:
    TlsCredentials(std::string certificatePath, std::string keyPath,
                   std::shared_ptr<const TlsContext> context);

    const std::string m_certificatePath;
    const std::string m_keyPath;
    mutable std::mutex m_mutex;
    std::shared_ptr<const TlsContext> m_context;
};

// One TLS connection, as bytes in and bytes out: it never touches the socket, so the connection
// loop reads and writes the socket without blocking and a worker can encrypt its answer. Used by
// one thread at a time (whoever holds the connection).
class TlsSession
{
public:
    explicit TlsSession(std::shared_ptr<const TlsContext> context);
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

    std::shared_ptr<const TlsContext> m_context; // the certificate this session was begun with
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;  // records from the peer, read by the session
    BIO* m_out = nullptr; // records the session wrote, for the peer
};

} // namespace pelvanto::shopservice
