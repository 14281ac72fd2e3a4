#include "shopservice/net/TlsSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pelvanto::shopservice {
namespace {

std::string LastError()
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

// TLS 1.2's suites, all with an ephemeral key exchange (forward secrecy: a recorded session cannot
// be read with a key stolen later) and authenticated encryption (no CBC, no padding oracles), the
// strongest first for each kind of certificate.
const char* const Tls12Suites = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Whether the file can be opened for reading; else why not. OpenSSL's own words for a missing
// file ("system library") do not say what is wrong.
bool Readable(const std::string& path, std::string& why)
{
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        why = std::strerror(errno);
        return false;
    }
    std::fclose(file);
    return true;
}

} // namespace

std::shared_ptr<TlsContext> TlsContext::Load(const std::string& certificatePath, const std::string& keyPath,
                                             std::string& error)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        error = "TLS: " + LastError();
        return nullptr;
    }
    std::shared_ptr<TlsContext> result(new TlsContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A client may not make the server renegotiate: each renegotiation costs a handshake.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(context, Tls12Suites) != 1) {
        error = "TLS suites: " + LastError();
        return nullptr;
    }
    std::string why;
    if (!Readable(certificatePath, why)) {
        error = "TLS certificate " + certificatePath + ": " + why;
        return nullptr;
    }
    if (!Readable(keyPath, why)) {
        error = "TLS key " + keyPath + ": " + why;
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(context, certificatePath.c_str()) != 1) {
        error = "TLS certificate " + certificatePath + ": " + LastError();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        // A key of another certificate (a renewal that replaced one file of the two) is refused
        // here already: said as what it is.
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            error = "TLS key " + keyPath + " does not belong to the certificate " + certificatePath;
        } else {
            error = "TLS key " + keyPath + ": " + LastError();
        }
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        error = "TLS key " + keyPath + " does not belong to the certificate " + certificatePath;
        ERR_clear_error();
        return nullptr;
    }
    return result;
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(m_context);
}

std::string TlsContext::summary() const
{
    X509* certificate = SSL_CTX_get0_certificate(m_context);
    if (!certificate)
        return "no certificate";
    std::string text;
    BIO* out = BIO_new(BIO_s_mem());
    if (!out)
        return text;
    X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    BIO_puts(out, ", serial ");
    i2a_ASN1_INTEGER(out, X509_get0_serialNumber(certificate));
    BIO_puts(out, ", valid until ");
    ASN1_TIME_print(out, X509_get0_notAfter(certificate));
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    if (size > 0)
        text.assign(data, std::size_t(size));
    BIO_free(out);
    return text;
}

TlsCredentials::TlsCredentials(std::string certificatePath, std::string keyPath,
                               std::shared_ptr<const TlsContext> context)
    : m_certificatePath(std::move(certificatePath)), m_keyPath(std::move(keyPath)),
      m_context(std::move(context))
{
}

std::shared_ptr<TlsCredentials> TlsCredentials::Load(const std::string& certificatePath,
                                                     const std::string& keyPath, std::string& error)
{
    auto context = TlsContext::Load(certificatePath, keyPath, error);
    if (!context)
        return nullptr;
    return std::shared_ptr<TlsCredentials>(new TlsCredentials(certificatePath, keyPath, std::move(context)));
}

bool TlsCredentials::reload(std::string& error)
{
    // Loaded beside the one in force, which serves on meanwhile and stays unless this one is whole.
    auto fresh = TlsContext::Load(m_certificatePath, m_keyPath, error);
    if (!fresh)
        return false;
    std::lock_guard lock(m_mutex);
    m_context = std::move(fresh);
    return true;
}

std::shared_ptr<const TlsContext> TlsCredentials::current() const
{
    std::lock_guard lock(m_mutex);
    return m_context;
}

TlsSession::TlsSession(std::shared_ptr<const TlsContext> context) : m_context(std::move(context))
{
    m_ssl = SSL_new(m_context->get());
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_in || !m_out)
        return;
    // An empty input is "no more yet", never the end of the stream.
    BIO_set_mem_eof_return(m_in, -1);
    BIO_set_mem_eof_return(m_out, -1);
    SSL_set_bio(m_ssl, m_in, m_out); // the session owns both from here
    SSL_set_accept_state(m_ssl);
}

TlsSession::~TlsSession()
{
    if (m_ssl) {
        SSL_free(m_ssl);
    } else {
        BIO_free(m_in);
        BIO_free(m_out);
    }
}

void TlsSession::drain(std::string& out)
{
    char buffer[16 * 1024];
    int n = 0;
    while ((n = BIO_read(m_out, buffer, int(sizeof buffer))) > 0)
        out.append(buffer, std::size_t(n));
}

bool TlsSession::receive(const char* data, std::size_t size, std::string& plain, std::string& out)
{
    if (!m_ssl || !m_in || !m_out)
        return false;
    if (size > 0 && BIO_write(m_in, data, int(size)) != int(size))
        return false;
    bool ok = true;
    char buffer[16 * 1024];
    for (;;) {
        // Reading also drives the handshake until it is done.
        const int n = SSL_read(m_ssl, buffer, int(sizeof buffer));
        if (n > 0) {
            plain.append(buffer, std::size_t(n));
            continue;
        }
        const int reason = SSL_get_error(m_ssl, n);
        ok = reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE;
        break;
    }
    ERR_clear_error();
    drain(out);
    return ok;
}

bool TlsSession::send(const std::string& plain, std::string& out)
{
    if (!m_ssl)
        return false;
    std::size_t at = 0;
    while (at < plain.size()) {
        const int n =
            SSL_write(m_ssl, plain.data() + at, int(std::min<std::size_t>(plain.size() - at, 1 << 20)));
        if (n <= 0) {
            ERR_clear_error();
            drain(out);
            return false;
        }
        at += std::size_t(n);
    }
    drain(out);
    return true;
}

bool TlsSession::established() const
{
    return m_ssl && SSL_is_init_finished(m_ssl);
}

} // namespace pelvanto::shopservice
