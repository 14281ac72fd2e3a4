/*
 * Pins down how loosely typed dates, times and shop ids become stored values, and which texts must
 * give no value at all. A readable date ends up in one fixed form, four-digit year first and
 * seconds included, whatever separators, markers or blanks the input used. Qt Test fills the table
 * from a _data slot, then runs the slot of the same name once per row, and that slot fetches the
 * columns by name. The tests share no state, so their order does not matter.
 */
#include "text/StoreValues.h"

#include <QTest>

using namespace pelvanto::text;

class StoreValuesTest : public QObject
{
    Q_OBJECT

private slots:
    // The link between a table and its test is the name alone: renaming dateTexts() without
    // dateTexts_data() leaves the test without its rows, and QFETCH then finds no column to read.
    void dateTexts_data();
    void dateTexts();
    void timeAlone_data();
    void timeAlone();
    void dateValues();
    void shopIds_data();
    void shopIds();
};

// Readable forms come first, refused ones after them. These texts are read without
// TimeAlone::Accepted, so a date is required.
void StoreValuesTest::dateTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored"); // empty: unreadable

    // The literals are const char*, which Qt Test stores in a QString column after decoding them
    // as UTF-8; the Chinese rows below depend on that.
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
    // Seconds may be missing and count as 00, but a bare hour is refused unless an AM or PM marker
    // goes with it; see "hour only" and "hour alone with PM".
    QTest::newRow("no seconds") << "2018-12-5 23:59"
                                << "2018-12-05 23:59:00";
    QTest::newRow("surrounding blanks") << "  2018-12-5  9:7:3 "
                                        << "2018-12-05 09:07:03";
    QTest::newRow("leap day") << "2016-2-29"
                              << "2016-02-29 00:00:00";
    QTest::newRow("midnight written out") << "2016-1-1 0:0:0"
                                          << "2016-01-01 00:00:00";

    // The forms other desktop databases and services write.
    QTest::newRow("T between date and time") << "2018-12-05T09:07:03"
                                             << "2018-12-05 09:07:03";
    QTest::newRow("lower-case t") << "2018-12-05t9:07"
                                  << "2018-12-05 09:07:00";
    // The fraction is cut off, not rounded: .999 leaves the second at 03 instead of raising it to
    // 04.
    QTest::newRow("fractional seconds") << "2018-12-05 09:07:03.999"
                                        << "2018-12-05 09:07:03";
    QTest::newRow("T and fraction") << "2018-12-05T09:07:03.5"
                                    << "2018-12-05 09:07:03";
    QTest::newRow("dots") << "2018.12.5"
                          << "2018-12-05 00:00:00";
    QTest::newRow("dots with time") << "2018.12.05 9:07"
                                    << "2018-12-05 09:07:00";
    QTest::newRow("blanks around separators") << "2018 - 12 - 5"
                                              << "2018-12-05 00:00:00";
    // Two-digit years turn at 30: 00 to 29 belong to 2000 and later, 30 to 99 to the 1900s. The
    // next rows fix both sides of that edge, 29 giving 2029 and 30 giving 1930.
    QTest::newRow("two-digit year") << "18-3-5"
                                    << "2018-03-05 00:00:00";
    QTest::newRow("two-digit year 29") << "29/1/1"
                                       << "2029-01-01 00:00:00";
    QTest::newRow("two-digit year 30") << "30/1/1"
                                       << "1930-01-01 00:00:00";
    QTest::newRow("two-digit year 99") << "99.12.31 23:59:59"
                                       << "1999-12-31 23:59:59";
    // This row also proves the century is added before the day is checked: 2000 has a 29 February,
    // 1900 has none.
    QTest::newRow("two-digit year 00") << "00-2-29"
                                       << "2000-02-29 00:00:00";
    // Three digits are taken as the year itself and only padded to four, with no century added.
    QTest::newRow("three-digit year") << "999-1-1"
                                      << "0999-01-01 00:00:00";
    QTest::newRow("year and month and day") << "2018年12月5日"
                                            << "2018-12-05 00:00:00";
    QTest::newRow("chinese date with blanks") << " 2018 年 3 月 5 日 "
                                              << "2018-03-05 00:00:00";
    QTest::newRow("chinese date with time") << "2018年12月5日 9:07:03"
                                            << "2018-12-05 09:07:03";
    // The day sign already ends the date, so no blank is needed before the time.
    QTest::newRow("chinese date, time adjoining") << "2018年12月5日9:07"
                                                  << "2018-12-05 09:07:00";
    QTest::newRow("chinese two-digit year") << "18年3月5日"
                                            << "2018-03-05 00:00:00";
    // PM adds 12 to the hours 1 to 11, so 9 becomes 21. Hour 12 is the exception in both halves:
    // 12 AM turns into 0 and 12 PM stays 12.
    QTest::newRow("PM") << "2018-12-5 9:07:03 PM"
                        << "2018-12-05 21:07:03";
    QTest::newRow("pm adjoining") << "2018/12/5 9:07pm"
                                  << "2018-12-05 21:07:00";
    QTest::newRow("AM") << "2018-12-5 9:07 AM"
                        << "2018-12-05 09:07:00";
    QTest::newRow("12 AM is midnight") << "2018-12-5 12:30:00 AM"
                                       << "2018-12-05 00:30:00";
    QTest::newRow("12 PM is noon") << "2018-12-5 12:30 PM"
                                   << "2018-12-05 12:30:00";
    QTest::newRow("hour alone with PM") << "2018-12-5 9 PM"
                                        << "2018-12-05 21:00:00";
    // The marker may stand before or after the time; 下午 counts as PM and 上午 as AM.
    QTest::newRow("marker first") << "2018/12/5 PM 9:07"
                                  << "2018-12-05 21:07:00";
    QTest::newRow("xiawu") << "2018/12/5 下午 9:07:03"
                           << "2018-12-05 21:07:03";
    QTest::newRow("shangwu after") << "2018年12月5日 9:07上午"
                                   << "2018-12-05 09:07:00";

    // From here on the texts must be refused, which the empty second column says.
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blanks only") << "   "
                                 << "";
    QTest::newRow("words") << "yesterday"
                           << "";
    QTest::newRow("month 13") << "2018-13-1"
                              << "";
    // Days and hours beyond their range are refused, not carried over: 30 February must not turn
    // into 1 March, nor hour 24 into the next day.
    QTest::newRow("30 February") << "2018-2-30"
                                 << "";
    QTest::newRow("no leap day") << "2018-2-29"
                                 << "";
    QTest::newRow("hour 24") << "2018-3-5 24:00:00"
                             << "";
    QTest::newRow("minute 60") << "2018-3-5 10:60"
                               << "";
    QTest::newRow("three-digit day") << "2018-3-005"
                                     << "";
    // The whole text has to be used up. A readable date followed by something else gives no value
    // rather than the date alone.
    QTest::newRow("trailing text") << "2018-3-5x"
                                   << "";
    QTest::newRow("hour only") << "2018-3-5 9"
                               << "";
    // QChar::isDigit and digitValue accept fullwidth digits too, so a reader built on them would
    // let this row through.
    QTest::newRow("fullwidth digits") << QString::fromUtf8("２０１８-3-5") << "";
    QTest::newRow("mixed separators") << "2018-3/5"
                                      << "";
    // The first field is the year and takes two to four digits, so day-first dates fail here
    // instead of being read in the wrong order.
    QTest::newRow("day, month, year") << "5.12.2018"
                                      << "";
    QTest::newRow("one-digit year") << "8-3-5"
                                    << "";
    QTest::newRow("five-digit year") << "20180-3-5"
                                     << "";
    // With a marker the hour must lie between 1 and 12; 13 PM and 0 AM are contradictions and not
    // corrected.
    QTest::newRow("PM with hour 13") << "2018-12-5 13:00 PM"
                                     << "";
    QTest::newRow("AM with hour 0") << "2018-12-5 0:30 AM"
                                    << "";
    QTest::newRow("two markers") << "2018-12-5 AM 9:07 PM"
                                 << "";
    QTest::newRow("fraction without seconds") << "2018-12-5 9:07.5"
                                              << "";
    // A zone suffix is refused because dropping it would store a time in another zone as if it
    // were local.
    QTest::newRow("time zone") << "2018-12-05T09:07:03Z"
                               << "";
    QTest::newRow("chinese date without day sign") << "2018年12月5"
                                                   << "";
    QTest::newRow("time alone") << "9:07:03"
                                << "";
    QTest::newRow("T alone") << "2018-12-5T"
                             << "";
    QTest::newRow("quote injection") << "2018-3-5' or '1'='1"
                                     << "";
}

void StoreValuesTest::dateTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, stored);
    const auto result = StoredDateTimeText(text);
    if (stored.isEmpty()) {
        // The message may be built even when the check passes and there is no value, so value_or()
        // is used instead of dereferencing.
        QVERIFY2(!result, qPrintable(result.value_or(QString())));
    } else {
        // QVERIFY leaves the slot when it fails, which keeps the next line from dereferencing an
        // empty optional.
        QVERIFY(result);
        QCOMPARE(*result, stored);
    }
}

// A time alone is stored on 1899-12-30, day zero of Jet and OLE dates, so the date part adds
// nothing to the value.
void StoreValuesTest::timeAlone_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored"); // empty: unreadable

    QTest::newRow("hour, minute, second") << "8:05:00"
                                          << "1899-12-30 08:05:00";
    QTest::newRow("hour and minute") << "23:59"
                                     << "1899-12-30 23:59:00";
    QTest::newRow("fraction") << " 08:05:07.75 "
                              << "1899-12-30 08:05:07";
    QTest::newRow("PM") << "8:05 PM"
                        << "1899-12-30 20:05:00";
    QTest::newRow("hour with AM") << "12 AM"
                                  << "1899-12-30 00:00:00";
    QTest::newRow("xiawu first") << "下午3:15"
                                 << "1899-12-30 15:15:00";
    // Accepting a time alone does not change how a full date is read: the date given is kept.
    QTest::newRow("full date still read") << "2019-2-27 8:05:00"
                                          << "2019-02-27 08:05:00";
    // A bare number could be anything, so it needs a colon or a marker to count as a time.
    QTest::newRow("bare number") << "8"
                                 << "";
    QTest::newRow("hour 24") << "24:00"
                             << "";
    QTest::newRow("minute 60") << "8:60"
                               << "";
    QTest::newRow("empty") << ""
                           << "";
}

void StoreValuesTest::timeAlone()
{
    // A time without a date is read only where a time column asks for it.
    QFETCH(QString, text);
    QFETCH(QString, stored);
    const auto result = StoredDateTimeText(text, TimeAlone::Accepted);
    if (stored.isEmpty()) {
        QVERIFY2(!result, qPrintable(result.value_or(QString())));
    } else {
        QVERIFY(result);
        QCOMPARE(*result, stored);
    }
    // Only rows expected on the zero day hold a pure time. The full date is readable in either
    // mode and the refused rows have nothing more to show, so both stop here.
    if (!stored.startsWith(QLatin1String("1899")))
        return;
    QVERIFY(!StoredDateTimeText(text));
    QVERIFY(!ReadJetDateTime(text));
}

void StoreValuesTest::dateValues()
{
    QCOMPARE(StoredDateTimeText(QDate(2015, 3, 8)).value_or(QString()),
             QStringLiteral("2015-03-08 00:00:00"));
    // A QDate carries its real year, so year 99 stays 0099; the two-digit rule for texts must not
    // touch it.
    QCOMPARE(StoredDateTimeText(QDate(100, 1, 1).addDays(-1)).value_or(QString()),
             QStringLiteral("0099-12-31 00:00:00"));
    QCOMPARE(StoredDateTimeText(QDateTime(QDate(2018, 12, 5), QTime(9, 7, 3, 999))).value_or(QString()),
             QStringLiteral("2018-12-05 09:07:03"));
    QVERIFY(!StoredDateTimeText(QDate()));
    QVERIFY(!StoredDateTimeText(QDateTime()));
    // Four digits are all the stored form has for a year, so year 10000 and years before Christ
    // give no value.
    QVERIFY(!StoredDateTimeText(QDate(10000, 1, 1)));
    QVERIFY(!StoredDateTimeText(QDate(-5, 1, 1)));
}

// For unreadable rows the value column is just a filler and is not compared.
void StoreValuesTest::shopIds_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<int>("value");

    QTest::newRow("plain") << "123456" << true << 123456;
    QTest::newRow("surrounding blanks") << "  77 " << true << 77;
    QTest::newRow("negative") << "-5" << true << -5;
    QTest::newRow("plus sign") << "+12" << true << 12;
    QTest::newRow("leading zeros") << "007" << true << 7;
    QTest::newRow("largest") << "2147483647" << true << 2147483647;
    // 2147483648 does not fit an int, so it is negated as long long and then narrowed; the cast
    // also gives the exact type the int column demands.
    QTest::newRow("smallest") << "-2147483648" << true << int(-2147483648LL);
    QTest::newRow("one beyond largest") << "2147483648" << false << 0;
    QTest::newRow("one beyond smallest") << "-2147483649" << false << 0;
    // This one overflows 64 bits as well, so reading into a wider integer and then checking the
    // range is not enough without an overflow check.
    QTest::newRow("far beyond 32 bits") << "99999999999999999999" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("digits then letters") << "12abc" << false << 0;
    // Blanks are ignored around the number, not within it.
    QTest::newRow("inner blank") << "12 3" << false << 0;
    QTest::newRow("fraction") << "1.5" << false << 0;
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
    QCOMPARE(result.has_value(), readable);
    if (readable)
        QCOMPARE(*result, value);
}

// No window is needed, so this main creates a QCoreApplication only. The .moc include below is
// required because the Q_OBJECT class lives in a .cpp file.
QTEST_GUILESS_MAIN(StoreValuesTest)
#include "test_store_values.moc"
