#include "service/RequestSignature.h"

#include <QTest>

using pelvanto::service::ComputeRequestSignature;

class RequestSignatureTest : public QObject
{
    Q_OBJECT

private slots:
    // Expected values worked out by hand with an independent MD5: for 2019-03-01 09:00:00.123 UTC
    // the seconds are 1551430800, the products 2032374348 and 3211461756, and the inner digest's
    // first ten digits md5("20323743483211461756") = f9971edca8.
    void knownVector()
    {
        QCOMPARE(ComputeRequestSignature(1551430800123, QStringLiteral("0123456789abcdef"), 1.31, 2.07),
                 QStringLiteral("&sign=48067d13a4ac629e8419c8aeec2ef7d7&singkey=3211461756"));
    }

    void stampIsTheSecondProductAsPercentG()
    {
        // 1551430801 * 2.5 has a fractional part: written by "%.13g".
        const QString s =
            ComputeRequestSignature(1551430801999, QStringLiteral("0123456789abcdef"), 1.5, 2.5);
        QVERIFY(s.startsWith(QStringLiteral("&sign=")));
        QCOMPARE(s.section(QStringLiteral("&singkey="), 1), QStringLiteral("3878577002.5"));
        QCOMPARE(s.section(QStringLiteral("&singkey="), 0, 0).size(), 6 + 32);
    }

    void sameSecondSameSignatureOtherInstallationOtherSignature()
    {
        const QString a =
            ComputeRequestSignature(1551430800001, QStringLiteral("0123456789abcdef"), 1.31, 2.07);
        QCOMPARE(ComputeRequestSignature(1551430800999, QStringLiteral("0123456789abcdef"), 1.31, 2.07), a);
        QVERIFY(ComputeRequestSignature(1551430800001, QStringLiteral("fedcba9876543210"), 1.31, 2.07) != a);
    }
};

QTEST_GUILESS_MAIN(RequestSignatureTest)
#include "test_requestsignature.moc"
