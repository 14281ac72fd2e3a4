/*
 * Creates a self-signed P-256 certificate that acts as its own CA, and writes it and its key as
 * PEM files into a temporary directory. instance() does this once, on first use, and later calls
 * return the same object. The constructor returns at a failed check, and the two path members are
 * set last, so they stay unset unless both writes reported success.
 */
#include "support/TestTlsCertificate.h"

#include <QFile>
#include <QTemporaryDir>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace pelvanto::test {
namespace {

// This and the two deleters below let unique_ptr free the OpenSSL objects on every early return.
struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

bool AddExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate, since it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext() stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

QByteArray BioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // data points into memory the BIO owns, so the bytes are copied out before the BIO is freed.
    return size > 0 ? QByteArray(data, qsizetype(size)) : QByteArray();
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The directory outlives every server of the process and goes with it.
QTemporaryDir& CertificateDirectory()
{
    static QTemporaryDir directory;
    return directory;
}

} // namespace

const TestTlsCertificate& TestTlsCertificate::instance()
{
    static const TestTlsCertificate certificate;
    return certificate;
}

TestTlsCertificate::TestTlsCertificate()
{
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertificateDeleter> certificate(X509_new());
    if (!key || !certificate)
        return;
    X509* cert = certificate.get();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts a day ago, so a clock that runs somewhat behind still accepts the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 24 * 3600);
    // Must precede the extensions, because the "hash" key identifier is computed from this public
    // key.
    X509_set_pubkey(cert, key.get());
    // This pointer refers to the name inside the certificate, so the entries added below change
    // the certificate directly.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Pelvanto tests"), -1, -1, 0);
    // The name is copied, so both entries have to be in it by now for issuer and subject to match.
    X509_set_issuer_name(cert, name);
    // CA:TRUE and keyCertSign let clients trust the certificate as a CA. The alternative names
    // cover both ways of addressing the server, localhost and 127.0.0.1.
    if (!AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") ||
        !AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
        !AddExtension(cert, NID_subject_key_identifier, "hash") ||
        !AddExtension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"))
        return;
    // The signature covers all fields set above, so nothing in the certificate may change after
    // it. The call returns the signature's length, hence the test for a positive value.
    if (X509_sign(cert, key.get(), EVP_sha256()) <= 0)
        return;

    BioPtr certificateBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!certificateBio || !keyBio || PEM_write_bio_X509(certificateBio.get(), cert) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return;

    QTemporaryDir& directory = CertificateDirectory();
    if (!directory.isValid())
        return;
    const QString certificatePath = directory.filePath(QStringLiteral("loopback-ca.pem"));
    const QString keyPath = directory.filePath(QStringLiteral("loopback-key.pem"));
    if (!WriteFile(certificatePath, BioText(certificateBio.get())) ||
        !WriteFile(keyPath, BioText(keyBio.get())))
        return;
    m_certificatePath = certificatePath;
    m_keyPath = keyPath;
}

} // namespace pelvanto::test
