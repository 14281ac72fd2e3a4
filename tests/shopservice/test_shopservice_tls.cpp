// TLS of the pelvanto-service executable as operators run it: a renewed certificate taken on
// SIGHUP without a restart (a bad new file keeps the one in force), and the suites a scanner
// finds accepted.
#include "ServiceChild.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <set>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

// A self-signed certificate for 127.0.0.1 whose subject is CN=name, and its key, as PEM texts.
struct Pem
{
    std::string certificate;
    std::string key;
};

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, std::size_t(size)) : std::string();
}

// rsa: an RSA 2048 key (RSA suites), else EC P-256 (ECDSA suites).
Pem MakeCertificate(const std::string& name, bool rsa = false)
{
    Pem pem;
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509* cert = X509_new();
    BIO* certOut = BIO_new(BIO_s_mem());
    BIO* keyOut = BIO_new(BIO_s_mem());
    if (key && cert && certOut && keyOut) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* subject = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, subject);
        if (X509_sign(cert, key, EVP_sha256()) > 0 && PEM_write_bio_X509(certOut, cert) == 1 &&
            PEM_write_bio_PrivateKey(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
            pem.certificate = BioText(certOut);
            pem.key = BioText(keyOut);
        }
    }
    BIO_free(certOut);
    BIO_free(keyOut);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

// Writes the file as a renewal tool does: a new file moved over the old one, so a reader sees
// either the old file or the new, never half of it.
bool Replace(const QString& path, const std::string& text)
{
    QFile file(path + QStringLiteral(".new"));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size()))
        return false;
    file.close();
    QFile::remove(path);
    return QFile::rename(path + QStringLiteral(".new"), path);
}

// A TLS client on loopback that takes whatever certificate the service shows, and tells whose it
// is (its subject's common name).
class TlsClient
{
public:
    explicit TlsClient(int port)
    {
        m_context = SSL_CTX_new(TLS_client_method());
        m_socket = ConnectFrom(port, "127.0.0.1");
        if (!m_context || m_socket < 0)
            return;
        timeval wait{30, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_socket);
        if (SSL_connect(m_ssl) != 1) {
            ERR_clear_error();
            return;
        }
        if (X509* peer = SSL_get1_peer_certificate(m_ssl)) {
            char name[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
            m_commonName = name;
            X509_free(peer);
        }
    }
    ~TlsClient()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_context)
            SSL_CTX_free(m_context);
        if (m_socket >= 0)
            ::close(m_socket);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Empty when the handshake failed.
    const std::string& commonName() const { return m_commonName; }
    bool send(const std::string& text)
    {
        return m_ssl && SSL_write(m_ssl, text.data(), int(text.size())) == int(text.size());
    }
    // Everything until the service closes the connection.
    std::string readToEnd()
    {
        std::string got;
        char buffer[4096];
        int n = 0;
        while (m_ssl && (n = SSL_read(m_ssl, buffer, sizeof buffer)) > 0)
            got.append(buffer, std::size_t(n));
        ERR_clear_error();
        return got;
    }

private:
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    int m_socket = -1;
    std::string m_commonName;
};

// Waits (up to 30 s) until the service's log holds the line part count times.
bool LogCounts(const ServiceChild& service, const char* part, int count)
{
    for (int i = 0; i < 300; ++i) {
        if (service.errors().count(part) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

const char* const Reloaded = "pelvanto-service: TLS certificate reloaded: ";
const char* const Kept = "pelvanto-service: TLS certificate not reloaded, the one in force stays: ";

} // namespace

class ShopServiceTlsTest : public QObject
{
    Q_OBJECT

private slots:
    // A renewal tool replaces the certificate and key and reloads the unit (SIGHUP): connections
    // from then on see the new certificate, while one established before goes on with its
    // session and is answered.
    void sighupTakesTheRenewedCertificate()
    {
        QTemporaryDir dir;
        const QString certificate = dir.filePath("cert.pem");
        const QString key = dir.filePath("key.pem");
        const Pem first = MakeCertificate("first.pelvanto.test");
        const Pem renewed = MakeCertificate("renewed.pelvanto.test");
        QVERIFY(!first.key.empty() && !renewed.key.empty());
        QVERIFY(Replace(certificate, first.certificate) && Replace(key, first.key));
        const QString conf = WriteServiceConfig(dir, "request_timeout_seconds = 60\n");
        ServiceChild service(dir.filePath("x.db").toStdString(),
                             {"--config", conf, "--tls-cert", certificate, "--tls-key", key});
        QVERIFY(service.port() > 0);

        // Established before the renewal, with the first half of a request sent.
        TlsClient established(service.port());
        QCOMPARE(established.commonName(), std::string("first.pelvanto.test"));
        QVERIFY(established.send("GET /healthz HTTP/1.1\r\nHo"));

        QVERIFY(Replace(certificate, renewed.certificate) && Replace(key, renewed.key));
        service.signal(SIGHUP);
        QVERIFY2(LogCounts(service, Reloaded, 1), service.errors().constData());
        QVERIFY2(service.errors().contains("CN=renewed.pelvanto.test, serial 07, valid until "),
                 service.errors().constData());
        QCOMPARE(TlsClient(service.port()).commonName(), std::string("renewed.pelvanto.test"));

        // The session made with the first certificate goes on.
        QVERIFY(established.send("st: x\r\nConnection: close\r\n\r\n"));
        const std::string answer = established.readToEnd();
        QVERIFY2(answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, answer.c_str());
        QVERIFY(service.running());
    }

    void badRenewalKeepsTheCertificate_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("why"); // in the log line; %C the certificate's path, %K the key's
        QTest::newRow("key file missing") << "missing key"
                                          << "TLS key %K: No such file or directory";
        QTest::newRow("certificate file missing") << "missing certificate"
                                                  << "TLS certificate %C: No such file or directory";
        QTest::newRow("key of another certificate") << "mismatched key"
                                                    << "TLS key %K does not belong to the certificate %C";
        QTest::newRow("garbage for a certificate") << "garbage certificate"
                                                   << "TLS certificate %C: ";
        QTest::newRow("garbage for a key") << "garbage key"
                                           << "TLS key %K: ";
        QTest::newRow("empty certificate") << "empty certificate"
                                           << "TLS certificate %C: ";
    }
    // A renewal that leaves a file the service cannot use (gone, another certificate's key,
    // garbage) keeps the certificate in force, and the log says why; once the files are right,
    // the next SIGHUP takes them.
    void badRenewalKeepsTheCertificate()
    {
        QFETCH(QString, fault);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString certificate = dir.filePath("cert.pem");
        const QString key = dir.filePath("key.pem");
        const Pem first = MakeCertificate("first.pelvanto.test");
        const Pem renewed = MakeCertificate("renewed.pelvanto.test");
        QVERIFY(!first.key.empty() && !renewed.key.empty());
        QVERIFY(Replace(certificate, first.certificate) && Replace(key, first.key));
        ServiceChild service(dir.filePath("x.db").toStdString(),
                             {"--tls-cert", certificate, "--tls-key", key});
        QVERIFY(service.port() > 0);

        const std::string garbage = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n";
        if (fault == "missing key")
            QVERIFY(QFile::remove(key) && Replace(certificate, renewed.certificate));
        else if (fault == "missing certificate")
            QVERIFY(QFile::remove(certificate));
        else if (fault == "mismatched key")
            QVERIFY(Replace(certificate, renewed.certificate) && Replace(key, first.key));
        else if (fault == "garbage certificate")
            QVERIFY(Replace(certificate, garbage));
        else if (fault == "garbage key")
            QVERIFY(Replace(certificate, renewed.certificate) && Replace(key, "not a key\n"));
        else
            QVERIFY(Replace(certificate, ""));
        service.signal(SIGHUP);
        QVERIFY2(LogCounts(service, Kept, 1), service.errors().constData());
        const QByteArray expected = why.replace("%C", certificate).replace("%K", key).toUtf8();
        QVERIFY2(service.errors().contains(Kept + expected), service.errors().constData());
        QVERIFY(!service.errors().contains(Reloaded));
        QCOMPARE(TlsClient(service.port()).commonName(), std::string("first.pelvanto.test"));

        QVERIFY(Replace(certificate, renewed.certificate) && Replace(key, renewed.key));
        service.signal(SIGHUP);
        QVERIFY2(LogCounts(service, Reloaded, 1), service.errors().constData());
        QCOMPARE(TlsClient(service.port()).commonName(), std::string("renewed.pelvanto.test"));
    }

    void scannerFindsOnlyForwardSecretAeadSuites_data()
    {
        QTest::addColumn<bool>("rsa");
        QTest::newRow("RSA certificate") << true;
        QTest::newRow("EC certificate") << false;
    }
    // sslscan, as an auditor runs it, against the TLS listener: nothing below TLS 1.2; on TLS 1.2
    // only suites with an ephemeral key exchange (ECDHE) and authenticated encryption (AES-GCM,
    // ChaCha20-Poly1305); TLS 1.3 with its own suites.
    void scannerFindsOnlyForwardSecretAeadSuites()
    {
        QFETCH(bool, rsa);
        QTemporaryDir dir;
        const Pem pem = MakeCertificate("127.0.0.1", rsa);
        QVERIFY(!pem.key.empty());
        QVERIFY(Replace(dir.filePath("cert.pem"), pem.certificate) &&
                Replace(dir.filePath("key.pem"), pem.key));
        ServiceChild service(dir.filePath("x.db").toStdString(),
                             {"--tls-cert", dir.filePath("cert.pem"), "--tls-key", dir.filePath("key.pem")});
        QVERIFY(service.port() > 0);

        QProcess scan;
        scan.start(QStringLiteral("sslscan"), {"--xml=-", "--no-colour", "--no-heartbleed",
                                               QStringLiteral("127.0.0.1:%1").arg(service.port())});
        QVERIFY2(scan.waitForFinished(120000), "sslscan did not end");
        QCOMPARE(scan.exitCode(), 0);
        const QString report = QString::fromUtf8(scan.readAllStandardOutput());

        const QRegularExpression protocol(QStringLiteral("<protocol type=\"(\\w+)\" version=\"([\\d.]+)\" "
                                                         "enabled=\"(\\d)\""));
        std::set<QString> enabled;
        for (auto it = protocol.globalMatch(report); it.hasNext();) {
            const auto m = it.next();
            if (m.captured(3) == "1")
                enabled.insert(m.captured(1) + " " + m.captured(2));
        }
        QCOMPARE(enabled, (std::set<QString>{"tls 1.2", "tls 1.3"}));

        const QRegularExpression cipher(QStringLiteral("<cipher status=\"(accepted|preferred)\" "
                                                       "sslversion=\"([^\"]+)\"[^>]* cipher=\"([^\"]+)\""));
        const QRegularExpression goodTls12(
            QStringLiteral("^ECDHE-(RSA|ECDSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$"));
        int tls12 = 0;
        int tls13 = 0;
        for (auto it = cipher.globalMatch(report); it.hasNext();) {
            const auto m = it.next();
            const QString version = m.captured(2);
            const QString name = m.captured(3);
            if (version == "TLSv1.2") {
                ++tls12;
                QVERIFY2(goodTls12.match(name).hasMatch(), qPrintable("TLS 1.2 accepts " + name));
                QVERIFY2(name.contains(rsa ? "-RSA-" : "-ECDSA-"), qPrintable(name));
            } else {
                QCOMPARE(version, QStringLiteral("TLSv1.3"));
                ++tls13;
            }
        }
        // Every kind TLS 1.2 keeps: two AES-GCM sizes and ChaCha20-Poly1305.
        QCOMPARE(tls12, 3);
        QCOMPARE(tls13, 3);
    }
};

QTEST_GUILESS_MAIN(ShopServiceTlsTest)
#include "test_shopservice_tls.moc"
