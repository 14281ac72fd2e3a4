#include "text/Md5.h"

#include <QTest>

using namespace pelvanto::text;

class TestMd5 : public QObject
{
    Q_OBJECT

private slots:
    void rfc1321Vectors_data();
    void rfc1321Vectors();
    void bytesAreHashedAsGiven();
};

// The test suite of RFC 1321, appendix A.5.
void TestMd5::rfc1321Vectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("digest");

    QTest::newRow("empty") << QByteArray("") << QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    QTest::newRow("a") << QByteArray("a") << QStringLiteral("0cc175b9c0f1b6a831c399e269772661");
    QTest::newRow("abc") << QByteArray("abc") << QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    QTest::newRow("message digest") << QByteArray("message digest")
                                    << QStringLiteral("f96b697d7cb7938d525a2f31aaf161d0");
    QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz")
                              << QStringLiteral("c3fcd3d76192e4007dfb496cca67e13b");
    QTest::newRow("alphanumeric") << QByteArray(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                                  << QStringLiteral("d174ab98d277d9f5a5611c2c9f419d9f");
    QTest::newRow("digits")
        << QByteArray("12345678901234567890123456789012345678901234567890123456789012345678901234567890")
        << QStringLiteral("57edf4a22be3c955ac49da2e2107b67a");
}

void TestMd5::rfc1321Vectors()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, digest);
    QCOMPARE(Md5Hex(input), digest);
}

// Zero bytes and non-ASCII bytes are part of the input; the digest is always lowercase.
void TestMd5::bytesAreHashedAsGiven()
{
    // Digests worked out once with another MD5 implementation; a hash that stops at the zero
    // byte or recodes the bytes as text gives another value.
    QCOMPARE(Md5Hex(QByteArray("a\0b", 3)), QStringLiteral("70350f6027bce3713f6b76473084309b"));
    QCOMPARE(Md5Hex(QByteArray::fromHex("D6D0CEC4")), QStringLiteral("bcce109775e8e1972e9f5fcda3e12895"));
}

QTEST_GUILESS_MAIN(TestMd5)

#include "test_md5.moc"
