#pragma once

#include <QByteArray>
#include <QString>

namespace pelvanto::test {

// A self-signed certificate (EC P-256, CA:TRUE) for the names localhost and 127.0.0.1, made once
// per process with OpenSSL when first asked for, and written as PEM files into a temporary
// directory that is removed when the process ends. Trust certificatePath() as the CA file of a
// client (e.g. HttpExchange::caInfoPath) to talk to a TLS LoopbackServer. Thread-safe.
class TestTlsCertificate
{
public:
    static const TestTlsCertificate& instance();

    bool isValid() const { return !m_certificatePath.isEmpty(); }
    QString certificatePath() const { return m_certificatePath; }
    QString keyPath() const { return m_keyPath; }

private:
    TestTlsCertificate();

    QString m_certificatePath;
    QString m_keyPath;
};

} // namespace pelvanto::test
