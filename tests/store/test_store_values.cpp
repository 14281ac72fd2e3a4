/*
 * Checks two conversions that turn loose text into values for the store: StoredDateTimeText for
 * dates and StoredShopId for shop numbers. Both return an optional, so each check separates
 * "refused" from "read as this value". The two table tests take their rows from the matching _data
 * slot, which Qt Test runs first, and then run once for each row. dateValues passes QDate and
 * QDateTime objects directly, for cases that a text row cannot express.
 */
#include "store/StoreValues.h"

#include <QTest>

using namespace pelvanto::store;

class StoreValuesTest : public QObject
{
    Q_OBJECT

private slots:
    void dateTexts_data();
    void dateTexts();
    void dateValues();
    void shopIds_data();
    void shopIds();
};

void StoreValuesTest::dateTexts_data()
{
    // QFETCH in dateTexts finds a column by its name and type, so a change here needs the same
    // change there.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored"); // empty: unreadable

    // The rows down to "midnight written out" are readable. The stored form has a fixed width:
    // 2018-3-5 gains its zeros, and a missing time becomes 00:00:00.
    QTest::newRow("one-digit month and day") << "2018-3-5"
                                             << "2018-03-05 00:00:00";
    QTest::newRow("leading zeros") << "2018-03-05"
                                   << "2018-03-05 00:00:00";
    QTest::newRow("slashes") << "2018/3/5"
                             << "2018-03-05 00:00:00";
    QTest::newRow("one-digit hour") << "2018-03-05 7:04:09"
                                    << "2018-03-05 07:04:09";
    QTest::newRow("all one-digit time") << "2018/3/5 9:5:7"
                                        << "2018-03-05 09:05:07";
    QTest::newRow("no seconds") << "2018-12-5 23:59"
                                << "2018-12-05 23:59:00";
    // Blanks are tolerated at both ends and doubled between date and time.
    QTest::newRow("surrounding blanks") << "  2018-12-5  9:7:3 "
                                        << "2018-12-05 09:07:03";
    QTest::newRow("leap day") << "2016-2-29"
                              << "2016-02-29 00:00:00";
    QTest::newRow("midnight written out") << "2016-1-1 0:0:0"
                                          << "2016-01-01 00:00:00";

    // From here on each row expects a refusal, marked by an empty second column.
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blanks only") << "   "
                                 << "";
    QTest::newRow("words") << "yesterday"
                           << "";
    // Well-formed but impossible dates are refused, not rolled over: month 13 of 2018 must not
    // turn into January 2019.
    QTest::newRow("month 13") << "2018-13-1"
                              << "";
    QTest::newRow("30 February") << "2018-2-30"
                                 << "";
    QTest::newRow("no leap day") << "2018-2-29"
                                 << "";
    // 24:00:00 is not accepted as another way to write midnight of the next day.
    QTest::newRow("hour 24") << "2018-3-5 24:00:00"
                             << "";
    QTest::newRow("minute 60") << "2018-3-5 10:60"
                               << "";
    QTest::newRow("two-digit year") << "18-3-5"
                                    << "";
    QTest::newRow("three-digit day") << "2018-3-005"
                                     << "";
    // A readable beginning is not enough; the whole text has to be a date.
    QTest::newRow("trailing text") << "2018-3-5x"
                                   << "";
    // An hour needs its minutes, while seconds may be missing, as the "no seconds" row shows.
    QTest::newRow("hour only") << "2018-3-5 9"
                               << "";
    // Unicode counts these characters as digits too, but only ASCII digits may pass.
    QTest::newRow("fullwidth digits") << QString::fromUtf8("２０１８-3-5") << "";
    QTest::newRow("quote injection") << "2018-3-5' or '1'='1"
                                     << "";
}

void StoreValuesTest::dateTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, stored);
    const auto result = StoredDateTimeText(text);
    // value_or keeps the failure message valid in both cases; it shows the text that came back
    // where none was expected.
    if (stored.isEmpty()) {
        QVERIFY2(!result, qPrintable(result.value_or(QString())));
    } else {
        // QVERIFY leaves the function when it fails, so an empty optional is not dereferenced
        // below.
        QVERIFY(result);
        QCOMPARE(*result, stored);
    }
}

void StoreValuesTest::dateValues()
{
    QCOMPARE(StoredDateTimeText(QDate(2015, 3, 8)).value_or(QString()),
             QStringLiteral("2015-03-08 00:00:00"));
    // The day before 1 January 100 is 31 December 99, whose year must still fill four digits:
    // 0099.
    QCOMPARE(StoredDateTimeText(QDate(100, 1, 1).addDays(-1)).value_or(QString()),
             QStringLiteral("0099-12-31 00:00:00"));
    // The 999 milliseconds are dropped, not rounded up to second 04.
    QCOMPARE(StoredDateTimeText(QDateTime(QDate(2018, 12, 5), QTime(9, 7, 3, 999))).value_or(QString()),
             QStringLiteral("2018-12-05 09:07:03"));
    QVERIFY(!StoredDateTimeText(QDate()));
    QVERIFY(!StoredDateTimeText(QDateTime()));
    // Both dates are valid to QDate, but year 10000 and a year before the common era do not fit
    // the four-digit form.
    QVERIFY(!StoredDateTimeText(QDate(10000, 1, 1)));
    QVERIFY(!StoredDateTimeText(QDate(-5, 1, 1)));
}

void StoreValuesTest::shopIds_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readable");
    // Compared only for readable rows; the 0 in the refused rows is a filler.
    QTest::addColumn<int>("value");

    QTest::newRow("plain") << "123456" << true << 123456;
    QTest::newRow("surrounding blanks") << "  77 " << true << 77;
    QTest::newRow("negative") << "-5" << true << -5;
    QTest::newRow("plus sign") << "+12" << true << 12;
    QTest::newRow("leading zeros") << "007" << true << 7;
    QTest::newRow("largest") << "2147483647" << true << 2147483647;
    // The minus applies to the literal 2147483648, which does not fit an int, hence LL. The cast
    // back to int is needed because the column holds int.
    QTest::newRow("smallest") << "-2147483648" << true << int(-2147483648LL);
    // Cut to 32 bits this would wrap round to -2147483648, so the range has to be checked, not
    // just the digits.
    QTest::newRow("one beyond largest") << "2147483648" << false << 0;
    QTest::newRow("one beyond smallest") << "-2147483649" << false << 0;
    QTest::newRow("far beyond 32 bits") << "99999999999999999999" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("digits then letters") << "12abc" << false << 0;
    // Blanks are dropped at the ends only, never between digits.
    QTest::newRow("inner blank") << "12 3" << false << 0;
    QTest::newRow("fraction") << "1.5" << false << 0;
    // Other notations for whole numbers, here 1000 and in the next row 16, are refused as well.
    QTest::newRow("exponent") << "1e3" << false << 0;
    QTest::newRow("hexadecimal") << "0x10" << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("fullwidth digits") << QString::fromUtf8("１２３") << false << 0;
    QTest::newRow("injection") << "1 or 1=1" << false << 0;
}

void StoreValuesTest::shopIds()
{
    QFETCH(QString, text);
    QFETCH(bool, readable);
    QFETCH(int, value);
    const auto result = StoredShopId(text);
    // A mismatch ends the test here, so the dereference below happens only when a value exists.
    QCOMPARE(result.has_value(), readable);
    if (readable)
        QCOMPARE(*result, value);
}

QTEST_GUILESS_MAIN(StoreValuesTest)
#include "test_store_values.moc"
