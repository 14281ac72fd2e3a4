/*
 * Holds the conversions between UTF-16, UTF-8 and GBK to exact bytes, along with the number and
 * date texts and the searching and cutting of text by GBK byte position. One mixed text and its
 * GBK form serve several tables, so the converters, the lossy round trip and the length count must
 * agree with one another. The final test widens this to the whole BMP, with iconv as the
 * reference. One test switches the C locale of the process and puts it back before comparing
 * anything, since later tests run in the same process.
 */
#include "text/TextCodec.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <clocale>
#include <cstdio>
#include <iconv.h>

using namespace pelvanto::text;

namespace {

// Keeps GBK bytes apart from the text after them: a \x escape would swallow a following letter
// such as "a" as one more hex digit. QByteArray::fromHex skips characters that are not
// hexadecimal, so a typing slip here shortens the value without any error.
QByteArray Hex(const char* hex)
{
    return QByteArray::fromHex(hex);
}

// "A中€😀<lone D800>Béжあ〜" as UTF-16: every kind of character code page 936 treats differently.
QString MixedText()
{
    // The text is put together in pieces because a lone surrogate cannot be written as a universal
    // character name in a literal. The result has 11 UTF-16 units, two of them for the emoji.
    QString text = QStringLiteral("A中€😀");
    text.append(QChar(0xD800));
    text.append(QStringLiteral("Béжあ〜"));
    return text;
}

// Its GBK form: the emoji is "??" (one "?" per UTF-16 unit), the lone surrogate "?", "〜" "?".
QByteArray MixedTextGbk()
{
    // Starting from a QByteArray makes each + join bytes instead of adding to a pointer. The
    // pieces add up to 15 bytes: nine single ones (A, €, B and six "?" less the two that follow
    // from counting the emoji and surrogate once) are easier checked through gbkLength().
    return QByteArray("A") + Hex("D6D0") + Hex("80") + "??" + "?" + "B" + Hex("A8A6") + Hex("A7D8") +
           Hex("A4A2") + "?";
}

} // namespace

class TestTextCodec : public QObject
{
    Q_OBJECT

private slots:
    void utf8ToGbk_data();
    void utf8ToGbk();
    void utf8ToGbkMalformedInputNeverFails_data();
    void utf8ToGbkMalformedInputNeverFails();
    void utf8ToGbkOfGbkCorruptsNonAscii();
    void unicodeToGbk_data();
    void unicodeToGbk();
    void gbkToUnicode_data();
    void gbkToUnicode();
    void gbkRoundTripKeepsEveryMappableCharacter();
    void gbkLossy_data();
    void gbkLossy();
    void gbkToUtf8_data();
    void gbkToUtf8();
    void percentEncodeBytes_data();
    void percentEncodeBytes();
    void nicknameEscaping();
    void streamRecode_data();
    void streamRecode();
    void numberTextWhole();
    void numberTextReal_data();
    void numberTextReal();
    void numbersIgnoreTheProcessLocale();
    void textToNumber_data();
    void textToNumber();
    void wholeNumber_data();
    void wholeNumber();
    void dashDateText_data();
    void dashDateText();
    void dashDateTimeText_data();
    void dashDateTimeText();
    void gbkLength_data();
    void gbkLength();
    void gbkFind_data();
    void gbkFind();
    void gbkMid_data();
    void gbkMid();
    void wholeBmpAgreesWithIconv();
};

void TestTextCodec::utf8ToGbk_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QByteArray>("gbk");

    QTest::newRow("ascii unchanged") << QByteArray("{\"data\":[{\"a\":1}]} ~!")
                                     << QByteArray("{\"data\":[{\"a\":1}]} ~!");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("chinese") << QStringLiteral("中文").toUtf8() << Hex("D6D0CEC4");
    // QString::fromUtf8 drops a leading byte-order mark, so a conversion built on it alone would
    // fail this row. Here the mark counts as the character U+FEFF, which GBK does not have.
    QTest::newRow("byte-order mark becomes ?")
        << QByteArray("\xEF\xBB\xBF{\"data\":[]}") << QByteArray("?{\"data\":[]}");
    QTest::newRow("emoji is two ?") << QStringLiteral("a😀b").toUtf8() << QByteArray("a??b");
    // UTF-8 has no valid form for a lone surrogate, so this row leaves it out of the text in
    // MixedText() and expects one "?" fewer.
    QTest::newRow("mixed vector without the lone surrogate")
        << QStringLiteral("A中€😀Béжあ〜").toUtf8()
        << QByteArray("A") + Hex("D6D0") + Hex("80") + "??" + "B" + Hex("A8A6") + Hex("A7D8") + Hex("A4A2") +
               "?";
    // The explicit length carries the zero byte into the array. Without it the QByteArray
    // constructor would stop there itself and the row would prove nothing about Utf8ToGbk.
    QTest::newRow("input ends at first zero byte") << QByteArray("ab\0\xE4\xB8\xAD", 5) << QByteArray("ab");
    QTest::newRow("zero byte first") << QByteArray("\0abc", 4) << QByteArray();
}

void TestTextCodec::utf8ToGbk()
{
    QFETCH(QByteArray, utf8);
    QFETCH(QByteArray, gbk);
    QCOMPARE(Utf8ToGbk(utf8), gbk);
}

// Decoders differ in how many replacement characters they give for one bad sequence, so the rows
// fix only the text before and after it.
void TestTextCodec::utf8ToGbkMalformedInputNeverFails_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("suffix");

    // The z after the escapes is chosen with care: it is no hex digit, so it ends the \x escape,
    // where a letter like b would become part of it.
    QTest::newRow("stray continuation byte") << QByteArray("a\x80z") << QByteArray("a") << QByteArray("z");
    QTest::newRow("invalid byte FF") << QByteArray("a\xFFz") << QByteArray("a") << QByteArray("z");
    QTest::newRow("truncated sequence at end") << QByteArray("a\xE4\xB8") << QByteArray("a") << QByteArray();
    QTest::newRow("truncated sequence inside")
        << QByteArray("a\xE4\xB8z") << QByteArray("a") << QByteArray("z");
    // C0 80 is a two-byte spelling of zero. Were it decoded to U+0000, the output would end there
    // and the z would be lost.
    QTest::newRow("overlong zero") << QByteArray("a\xC0\x80z") << QByteArray("a") << QByteArray("z");
    QTest::newRow("encoded surrogate") << QByteArray("a\xED\xA0\x80z") << QByteArray("a") << QByteArray("z");
    // F4 90 80 80 would be U+110000, the first value past the end of Unicode.
    QTest::newRow("beyond U+10FFFF") << QByteArray("a\xF4\x90\x80\x80z") << QByteArray("a")
                                     << QByteArray("z");
}

// Malformed sequences decode to replacement characters, which GBK cannot hold: they come out as
// one or more "?" and the text around them survives.
void TestTextCodec::utf8ToGbkMalformedInputNeverFails()
{
    QFETCH(QByteArray, utf8);
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, suffix);

    const QByteArray gbk = Utf8ToGbk(utf8);
    QVERIFY2(gbk.startsWith(prefix), gbk.toHex().constData());
    QVERIFY2(gbk.endsWith(suffix), gbk.toHex().constData());
    const QByteArray middle = gbk.mid(prefix.size(), gbk.size() - prefix.size() - suffix.size());
    // An empty middle would pass the count below, 0 equal to 0, so a bad sequence that vanished
    // without trace has to be caught here.
    QVERIFY2(!middle.isEmpty(), gbk.toHex().constData());
    QCOMPARE(middle.count('?'), middle.size());
}

// Utf8ToGbk does not notice input that is GBK already, so a caller must convert exactly once. D6
// opens a two-byte UTF-8 sequence but D0 cannot continue it, so the characters are lost while the
// ASCII letters survive.
void TestTextCodec::utf8ToGbkOfGbkCorruptsNonAscii()
{
    const QByteArray gbk = Hex("D6D0CEC4") + "ab";
    const QByteArray twice = Utf8ToGbk(gbk);
    QVERIFY(twice.endsWith("ab"));
    QVERIFY(!twice.contains(Hex("D6D0")));
    QVERIFY(!twice.contains(Hex("CEC4")));
}

void TestTextCodec::unicodeToGbk_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("gbk");

    QTest::newRow("mixed vector") << MixedText() << MixedTextGbk();
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("lone low surrogate") << QString(QChar(0xDC00)) + u'x' << QByteArray("?x");
    // D83D is the first half of an emoji. With nothing behind it, a look at the next unit must not
    // run past the end of the text.
    QTest::newRow("lone high surrogate at end") << QStringLiteral("x") + QChar(0xD83D) << QByteArray("x?");
    // Conversion tables disagree on these signs: some GB2312 tables pair A1A4 with U+30FB and A1AA
    // with U+2015. The row holds the Windows choice, and the next one shows U+30FB left without a
    // GBK form.
    QTest::newRow("windows 936 specials") << QStringLiteral("\u00B7\u2014\u2015\uFF5E")
                                          << Hex("A1A4") + Hex("A1AA") + Hex("A844") + Hex("A1AB");
    QTest::newRow("katakana middle dot unmappable") << QStringLiteral("\u30FB") << QByteArray("?");
    // UnicodeToGbk treats U+0000 as the end of the text, in line with the zero-byte rows of the
    // other converters; StreamRecode differs and keeps zero bytes.
    QTest::newRow("text ends at U+0000")
        << QStringLiteral("ab") + QChar(0) + QStringLiteral("cd") << QByteArray("ab");
}

void TestTextCodec::unicodeToGbk()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, gbk);
    QCOMPARE(UnicodeToGbk(text), gbk);
}

void TestTextCodec::gbkToUnicode_data()
{
    QTest::addColumn<QByteArray>("gbk");
    QTest::addColumn<QString>("text");

    QTest::newRow("chinese and ascii") << Hex("D6D0") + "a" + Hex("CEC4") << QStringLiteral("中a文");
    // Code page 936 has the euro sign as the single byte 80, so a decoder must not take 80 for the
    // first byte of a pair.
    QTest::newRow("euro is 0x80") << Hex("80") << QStringLiteral("€");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ends at first zero byte") << QByteArray("ab\0cd", 5) << QStringLiteral("ab");
}

void TestTextCodec::gbkToUnicode()
{
    QFETCH(QByteArray, gbk);
    QFETCH(QString, text);
    QCOMPARE(GbkToUnicode(gbk), text);
}

// A mappable character comes back unchanged from GBK; invalid or cut GBK bytes decode to
// something harmless, keep the valid text around them, and never crash.
void TestTextCodec::gbkRoundTripKeepsEveryMappableCharacter()
{
    const QString mappable = QStringLiteral("A中€Béжあ·—―～，。");
    QCOMPARE(GbkToUnicode(UnicodeToGbk(mappable)), mappable);

    // D6 starts a pair whose second byte is missing. Only the text before it is fixed; what the
    // cut byte turns into is left open.
    const QString lonelyLead = GbkToUnicode(QByteArray("a") + Hex("D6"));
    QVERIFY(lonelyLead.startsWith(u'a'));

    // FF starts no pair, so the b after it must survive. In D6 7F the second byte is outside the
    // range allowed for it, and the c behind must still come through.
    const QString badBytes = GbkToUnicode(QByteArray("a") + Hex("FF") + "b" + Hex("D67F") + "c");
    QVERIFY(badBytes.startsWith(u'a'));
    QVERIFY(badBytes.endsWith(u'c'));
    QVERIFY(badBytes.contains(u'b'));
}

void TestTextCodec::gbkLossy_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("lossy");

    QTest::newRow("mappable unchanged") << QStringLiteral("中a€é") << QStringLiteral("中a€é");
    // Three question marks: two for the units of the emoji and one for the lone surrogate.
    QTest::newRow("mixed vector") << MixedText() << QStringLiteral("A中€???Béжあ?");
    QTest::newRow("byte-order mark") << QStringLiteral("\uFEFFx") << QStringLiteral("?x");
    QTest::newRow("ends at U+0000") << QStringLiteral("a") + QChar(0) + QStringLiteral("b")
                                    << QStringLiteral("a");
}

void TestTextCodec::gbkLossy()
{
    QFETCH(QString, text);
    QFETCH(QString, lossy);
    QCOMPARE(GbkLossy(text), lossy);
}

void TestTextCodec::gbkToUtf8_data()
{
    QTest::addColumn<QByteArray>("gbk");
    QTest::addColumn<QByteArray>("utf8");

    QTest::newRow("chinese") << Hex("D6D0CEC4") << Hex("E4B8ADE69687");
    QTest::newRow("ascii") << QByteArray("a1") << QByteArray("a1");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("euro") << Hex("80") << Hex("E282AC");
}

void TestTextCodec::gbkToUtf8()
{
    QFETCH(QByteArray, gbk);
    QFETCH(QByteArray, utf8);
    const QByteArray result = GbkToUtf8(gbk);
    QCOMPARE(result, utf8);
    // A byte-order mark would not stay hidden: nicknameEscaping() sends these bytes on to
    // PercentEncodeBytes, where it would show up as "%EF%BB%BF".
    QVERIFY(!result.startsWith("\xEF\xBB\xBF"));
}

// This is not the usual URL escaping, which leaves letters, digits and "-_.~" alone and writes two
// hex digits. Replacing it with QByteArray::toPercentEncoding would change these results.
void TestTextCodec::percentEncodeBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("escaped");

    QTest::newRow("utf-8 and letter") << Hex("E697BA61") << QStringLiteral("%E6%97%BA%61");
    // The value is written without padding, so 0A gives "%A" and 00 gives "%0". A zero byte is
    // escaped like another byte and does not end the input.
    QTest::newRow("no leading zero") << Hex("0A") << QStringLiteral("%A");
    QTest::newRow("zero byte") << Hex("00") << QStringLiteral("%0");
    QTest::newRow("every byte escaped") << QByteArray("a1-_.~ ") << QStringLiteral("%61%31%2D%5F%2E%7E%20");
    QTest::newRow("high bytes") << Hex("10FF") << QStringLiteral("%10%FF");
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestTextCodec::percentEncodeBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, escaped);
    QCOMPARE(PercentEncodeBytes(bytes), escaped);
}

// The nickname road: program text, its GBK form, UTF-8, escaped.
void TestTextCodec::nicknameEscaping()
{
    // The detour through GBK matters for characters it cannot hold: they turn into "?" first and
    // are escaped as "%3F", not as their own UTF-8 bytes.
    QCOMPARE(PercentEncodeBytes(GbkToUtf8(UnicodeToGbk(QStringLiteral("a1")))), QStringLiteral("%61%31"));
    QCOMPARE(PercentEncodeBytes(GbkToUtf8(UnicodeToGbk(QStringLiteral("旺a")))),
             QStringLiteral("%E6%97%BA%61"));
    QCOMPARE(PercentEncodeBytes(GbkToUtf8(UnicodeToGbk(QString()))), QString());
}

void TestTextCodec::streamRecode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("skip");
    QTest::addColumn<QByteArray>("result");

    const QByteArray utf8 = QStringLiteral("A中€😀Bé〜").toUtf8();
    const QByteArray gbk = QByteArray("A") + Hex("D6D0") + Hex("80") + "??" + "B" + Hex("A8A6") + "?";
    // Empty charset names select the defaults, and a skip of -1 leaves nothing out.
    QTest::newRow("defaults are UTF-8 to GBK") << utf8 << QString() << QString() << -1 << gbk;
    QTest::newRow("named charsets") << utf8 << QStringLiteral("utf-8") << QStringLiteral("gbk") << -1 << gbk;
    QTest::newRow("byte-order mark becomes ?")
        << QByteArray("\xEF\xBB\xBF{}") << QString() << QString() << -1 << QByteArray("?{}");
    // The byte-order mark has become one "?" by the time the skip applies, so skipping 1 byte of
    // "?{}" leaves "{}".
    QTest::newRow("skip leaves out result bytes")
        << QByteArray("\xEF\xBB\xBF{}") << QString() << QString() << 1 << QByteArray("{}");
    // 中 takes three bytes in UTF-8 but two in GBK. Skipping 2 after the conversion leaves "x";
    // skipping 2 input bytes would cut the character apart.
    QTest::newRow("skip counts result bytes, not input bytes")
        << QStringLiteral("中x").toUtf8() << QString() << QString() << 2 << QByteArray("x");
    QTest::newRow("skip beyond the end") << QByteArray("ab") << QString() << QString() << 5 << QByteArray();
    QTest::newRow("zero bytes are kept")
        << QByteArray("a\0b", 3) << QString() << QString() << -1 << QByteArray("a\0b", 3);
    QTest::newRow("GBK to UTF-8") << Hex("D6D0") + "x" << QStringLiteral("GBK") << QStringLiteral("UTF-8")
                                  << -1 << QStringLiteral("中x").toUtf8();
    QTest::newRow("malformed UTF-8") << QByteArray("a\xFF") << QString() << QString() << -1
                                     << QByteArray("a?");
    // An unknown charset gives an empty result, the same as empty input, so the caller cannot tell
    // the two apart from the bytes.
    QTest::newRow("unknown charset") << QByteArray("ab") << QStringLiteral("no-such-charset") << QString()
                                     << -1 << QByteArray();
    QTest::newRow("empty input") << QByteArray() << QString() << QString() << -1 << QByteArray();
}

void TestTextCodec::streamRecode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, skip);
    QFETCH(QByteArray, result);
    QCOMPARE(StreamRecode(bytes, from, to, skip), result);
}

void TestTextCodec::numberTextWhole()
{
    QCOMPARE(NumberText(0), QStringLiteral("0"));
    QCOMPARE(NumberText(-42), QStringLiteral("-42"));
    QCOMPARE(NumberText(1234567), QStringLiteral("1234567"));
    // The smallest int has no positive counterpart, so code that negates first and then prints the
    // digits would overflow. The qint64 minimum below tests the same for 64 bits.
    QCOMPARE(NumberText(INT_MIN), QStringLiteral("-2147483648"));
    QCOMPARE(NumberText(qint64(1425139200123)), QStringLiteral("1425139200123"));
    QCOMPARE(NumberText(std::numeric_limits<qint64>::min()), QStringLiteral("-9223372036854775808"));
}

// The expected texts are those of printf's "%.13g": at most 13 significant digits, trailing zeros
// dropped, and an exponent of at least two digits.
void TestTextCodec::numberTextReal_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("zero") << 0.0 << QStringLiteral("0");
    QTest::newRow("json index") << 12.0 << QStringLiteral("12");
    QTest::newRow("hundred") << 100.0 << QStringLiteral("100");
    QTest::newRow("two and a half") << 2.5 << QStringLiteral("2.5");
    // The sum is really 0.30000000000000004; 13 digits are few enough to hide the error in the
    // last places.
    QTest::newRow("0.1 + 0.2") << 0.1 + 0.2 << QStringLiteral("0.3");
    QTest::newRow("negative") << -0.75 << QStringLiteral("-0.75");
    QTest::newRow("thirteen significant digits") << 1.0 / 3.0 << QStringLiteral("0.3333333333333");
    QTest::newRow("rounded") << 2.0 / 3.0 << QStringLiteral("0.6666666666667");
    QTest::newRow("large whole") << 1234567890123.0 << QStringLiteral("1234567890123");
    // The product is about 1866932352161.13. Its whole part already uses up the 13 digits, so the
    // fraction disappears.
    QTest::newRow("milliseconds scaled") << 1425139200123.0 * 1.31 << QStringLiteral("1866932352161");
    // 1e13 needs 14 digits, one more than allowed, which is what switches to the exponent form. At
    // the small end the switch comes below 1e-4.
    QTest::newRow("exponent from 1e13") << 1e13 << QStringLiteral("1e+13");
    QTest::newRow("exponent below 1e-4") << 0.00001 << QStringLiteral("1e-05");
    QTest::newRow("no exponent at 1e-4") << 0.0001 << QStringLiteral("0.0001");
}

void TestTextCodec::numberTextReal()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(NumberText(value), text);
}

// QCoreApplication takes the user's locale into the C library; a decimal comma must not leak
// into the texts sent to the service.
// QCoreApplication takes the user's locale into the C library; a decimal comma must not leak
// into the texts sent to the service. When no such locale is installed, one is compiled into a
// temporary directory.
void TestTextCodec::numbersIgnoreTheProcessLocale()
{
    // setlocale returns a pointer into storage that a later call may overwrite, so the name is
    // copied before the locale is changed.
    const QByteArray previous = std::setlocale(LC_ALL, nullptr);
    QTemporaryDir localeDir;
    bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    if (!switched && localeDir.isValid()) {
        QProcess localedef;
        // Because the output name contains a slash, localedef writes into that directory instead
        // of the system's locale archive, and no special rights are needed.
        localedef.start(QStringLiteral("localedef"),
                        {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                         QStringLiteral("UTF-8"), localeDir.filePath("de_DE.UTF-8")});
        // The exit code is read only after the process has finished in time; a localedef that is
        // not installed makes waitForFinished return false.
        if (localedef.waitForFinished(60000) && localedef.exitCode() == 0) {
            // glibc looks for compiled locales below LOCPATH, so it must be set before setlocale
            // is tried again.
            qputenv("LOCPATH", QFile::encodeName(localeDir.path()));
            switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        }
    }
    if (!switched)
        QSKIP("no locale with a decimal comma is available");
    char probe[16];
    // Proves that the decimal comma was really in force while the two functions ran; without this
    // the test could pass under a locale that changes nothing.
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    const QString text = NumberText(2.5);
    const double number = TextToNumber(QStringLiteral("2.5"));
    // The locale goes back before the comparisons, because a failing QCOMPARE leaves the slot at
    // once and the comma would stay on for the tests that follow.
    std::setlocale(LC_ALL, previous.constData());
    qunsetenv("LOCPATH");
    QCOMPARE(QByteArray(probe), QByteArray("2,5"));
    QCOMPARE(text, QStringLiteral("2.5"));
    QCOMPARE(number, 2.5);
}

void TestTextCodec::textToNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("number");

    QTest::newRow("integer") << QStringLiteral("42") << 42.0;
    // Reading stops at the first character that cannot belong to the number and keeps what came
    // before it.
    QTest::newRow("trailing letters") << QStringLiteral("12abc") << 12.0;
    QTest::newRow("leading blanks") << QStringLiteral("  7") << 7.0;
    QTest::newRow("leading tab and newline") << QStringLiteral("\t\n8") << 8.0;
    // No number at the start gives 0, so the result alone does not tell "abc" from "0".
    QTest::newRow("letters only") << QStringLiteral("abc") << 0.0;
    QTest::newRow("empty") << QString() << 0.0;
    QTest::newRow("negative real") << QStringLiteral("-3.5x") << -3.5;
    QTest::newRow("plus sign") << QStringLiteral("+4") << 4.0;
    QTest::newRow("exponent") << QStringLiteral("1e2") << 100.0;
    QTest::newRow("leading point") << QStringLiteral(".5") << 0.5;
    QTest::newRow("comma stops") << QStringLiteral("1,5") << 1.0;
    QTest::newRow("ten-digit timestamp") << QStringLiteral("1425139200") << 1425139200.0;
    QTest::newRow("chinese after number") << QStringLiteral("3天") << 3.0;
    QTest::newRow("chinese before number") << QStringLiteral("天3") << 0.0;
}

void TestTextCodec::textToNumber()
{
    QFETCH(QString, text);
    QFETCH(double, number);
    QCOMPARE(TextToNumber(text), number);
}

// The counts, ids and contact numbers the window reads from boxes and cells: what atof reads,
// the fraction dropped toward zero, NaN as 0, held at the limit instead of overflowing.
void TestTextCodec::wholeNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("number");

    QTest::newRow("integer") << QStringLiteral("20") << qint64(20);
    QTest::newRow("fraction dropped") << QStringLiteral("12.9") << qint64(12);
    // Rounding down would give -4; the fraction is dropped toward zero.
    QTest::newRow("negative fraction toward zero") << QStringLiteral("-3.5") << qint64(-3);
    QTest::newRow("below one") << QStringLiteral("0.99") << qint64(0);
    QTest::newRow("blanks, sign and letters") << QStringLiteral(" \t+7个") << qint64(7);
    QTest::newRow("exponent") << QStringLiteral("1e3") << qint64(1000);
    QTest::newRow("hexadecimal, as atof reads it") << QStringLiteral("0x1A") << qint64(26);
    QTest::newRow("empty") << QString() << qint64(0);
    QTest::newRow("letters only") << QStringLiteral("abc") << qint64(0);
    QTest::newRow("not a number") << QStringLiteral("nan") << qint64(0);
    QTest::newRow("full-width digits are no number") << QStringLiteral("１２") << qint64(0);
    // QString::trimmed would remove U+3000 as white space and then find 12; only the blanks atof
    // knows may be skipped.
    QTest::newRow("full-width blank is no blank") << QStringLiteral("\u300012") << qint64(0);
    // 4294967296 is 2 to the power of 32, which a cut to 32 bits would turn into 0.
    QTest::newRow("beyond 32 bits") << QStringLiteral("4294967296") << qint64(4294967296LL);
    // Doubles of this size lie 0.125 apart, so the text is read as 999999999999999.875 and the
    // fraction can still be dropped exactly, just under the limit of 10^15.
    QTest::newRow("largest exact") << QStringLiteral("999999999999999.9") << qint64(999999999999999LL);
    // Converting a double that qint64 cannot hold is undefined in C++, so the limit has to be
    // applied before the conversion, not after it.
    QTest::newRow("huge held at the limit") << QStringLiteral("1e300") << qint64(1000000000000000LL);
    QTest::newRow("infinity held at the limit") << QStringLiteral("inf") << qint64(1000000000000000LL);
    QTest::newRow("negative huge held at the limit")
        << QStringLiteral("-1e300") << qint64(-1000000000000000LL);
}

void TestTextCodec::wholeNumber()
{
    QFETCH(QString, text);
    QFETCH(qint64, number);
    QCOMPARE(WholeNumber(text), number);
}

void TestTextCodec::dashDateText_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("text");

    QTest::newRow("no leading zeros") << QDate(2015, 3, 8) << QStringLiteral("2015-3-8");
    QTest::newRow("new year") << QDate(2016, 1, 1) << QStringLiteral("2016-1-1");
    QTest::newRow("two-digit fields") << QDate(2015, 12, 31) << QStringLiteral("2015-12-31");
    // An invalid date gives an empty text rather than zeros or dashes.
    QTest::newRow("invalid") << QDate() << QString();
}

void TestTextCodec::dashDateText()
{
    QFETCH(QDate, date);
    QFETCH(QString, text);
    QCOMPARE(DashDateText(date), text);
}

void TestTextCodec::dashDateTimeText_data()
{
    QTest::addColumn<QDateTime>("dateTime");
    QTest::addColumn<QString>("text");

    // Like the date, the time is written without leading zeros, so these texts do not sort in time
    // order: "2015-11-28" comes before "2015-3-8".
    QTest::newRow("single digits") << QDateTime(QDate(2015, 3, 8), QTime(9, 5, 7))
                                   << QStringLiteral("2015-3-8 9:5:7");
    QTest::newRow("midnight") << QDateTime(QDate(2016, 1, 1), QTime(0, 0, 0))
                              << QStringLiteral("2016-1-1 0:0:0");
    QTest::newRow("two digits") << QDateTime(QDate(2015, 11, 28), QTime(23, 59, 58))
                                << QStringLiteral("2015-11-28 23:59:58");
}

void TestTextCodec::dashDateTimeText()
{
    QFETCH(QDateTime, dateTime);
    QFETCH(QString, text);
    QCOMPARE(DashDateTimeText(dateTime), text);
}

void TestTextCodec::gbkLength_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");

    QTest::newRow("three chinese characters") << QStringLiteral("中文字") << 6;
    QTest::newRow("mixed") << QStringLiteral("a中b") << 4;
    QTest::newRow("euro is one byte") << QStringLiteral("€") << 1;
    QTest::newRow("emoji is two ?") << QStringLiteral("😀") << 2;
    QTest::newRow("unmappable is one ?") << QStringLiteral("〜") << 1;
    QTest::newRow("empty") << QString() << 0;
    // Ties the count to the converted bytes, so the two cannot drift apart. The cast is there
    // because the column is an int while size() may be a wider type.
    QTest::newRow("mixed vector") << MixedText() << int(MixedTextGbk().size());
}

void TestTextCodec::gbkLength()
{
    QFETCH(QString, text);
    QFETCH(int, length);
    QCOMPARE(GbkLength(text), length);
}

// Positions count GBK bytes from 1, and 0 means not found. The starting position given in from
// counts the same way.
void TestTextCodec::gbkFind_data()
{
    QTest::addColumn<QString>("haystack");
    QTest::addColumn<QString>("needle");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("position");

    QTest::newRow("ascii") << QStringLiteral("abcabc") << QStringLiteral("bc") << 1 << 2;
    QTest::newRow("from skips earlier match") << QStringLiteral("abcabc") << QStringLiteral("bc") << 3 << 5;
    QTest::newRow("from on the match") << QStringLiteral("abcabc") << QStringLiteral("bc") << 5 << 5;
    // 中文 fills bytes 1 to 4, so "cd" starts at 5, although it is the third character.
    QTest::newRow("counted in GBK bytes") << QStringLiteral("中文cd") << QStringLiteral("cd") << 1 << 5;
    QTest::newRow("chinese needle") << QStringLiteral("掌柜：张三") << QStringLiteral("张三") << 1 << 7;
    // 中中 is D6D0 D6D0; 兄 is D0D6: the bytes match across the boundary, the characters do not.
    QTest::newRow("no match on a second byte") << QStringLiteral("中中") << QStringLiteral("兄") << 1 << 0;
    // Byte 2 is the second half of the first 中, so the search goes on at the next character, which
    // starts at byte 3.
    QTest::newRow("from on a second byte moves on")
        << QStringLiteral("中中") << QStringLiteral("中") << 2 << 3;
    QTest::newRow("from before the start") << QStringLiteral("ab") << QStringLiteral("a") << 0 << 1;
    QTest::newRow("from past the end") << QStringLiteral("ab") << QStringLiteral("a") << 9 << 0;
    QTest::newRow("not found") << QStringLiteral("abc") << QStringLiteral("x") << 1 << 0;
    // QString::indexOf finds an empty needle at the starting position; here it counts as not
    // found.
    QTest::newRow("empty needle") << QStringLiteral("abc") << QString() << 1 << 0;
    QTest::newRow("empty haystack") << QString() << QStringLiteral("a") << 1 << 0;
    QTest::newRow("case-sensitive") << QStringLiteral("ABC") << QStringLiteral("b") << 1 << 0;
    QTest::newRow("after an emoji") << QStringLiteral("😀x") << QStringLiteral("x") << 1 << 3;
}

void TestTextCodec::gbkFind()
{
    QFETCH(QString, haystack);
    QFETCH(QString, needle);
    QFETCH(int, from);
    QFETCH(int, position);
    QCOMPARE(GbkFind(haystack, needle, from), position);
}

// start counts GBK bytes from 1 and a length of -1 means up to the end. A character is returned
// only if its bytes lie wholly inside the range.
void TestTextCodec::gbkMid_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("part");

    QTest::newRow("whole character") << QStringLiteral("ab中cd") << 3 << 2 << QStringLiteral("中");
    QTest::newRow("cut at the end leaves it out") << QStringLiteral("ab中cd") << 3 << 1 << QString();
    // Bytes 4 and 5 are the second half of 中 and the "c"; the half is dropped and not replaced, so
    // the part can be shorter than the length asked for.
    QTest::newRow("cut at the start leaves it out")
        << QStringLiteral("ab中cd") << 4 << 2 << QStringLiteral("c");
    QTest::newRow("to the end") << QStringLiteral("ab中cd") << 2 << -1 << QStringLiteral("b中cd");
    QTest::newRow("length beyond the end")
        << QStringLiteral("ab中cd") << 1 << 100 << QStringLiteral("ab中cd");
    // start plus length exceeds the int range here, so the end must not be computed as a plain int
    // sum.
    QTest::newRow("huge length") << QStringLiteral("ab") << 2 << INT_MAX << QStringLiteral("b");
    QTest::newRow("zero length") << QStringLiteral("abc") << 1 << 0 << QString();
    QTest::newRow("start past the end") << QStringLiteral("abc") << 9 << 2 << QString();
    // A start below 1 is moved to 1 and the length stays whole, giving "ab" and not just "a".
    QTest::newRow("start before 1") << QStringLiteral("abc") << 0 << 2 << QStringLiteral("ab");
    QTest::newRow("emoji is not split") << QStringLiteral("😀x") << 1 << 1 << QString();
    QTest::newRow("emoji whole") << QStringLiteral("😀x") << 1 << 3 << QStringLiteral("😀x");
}

void TestTextCodec::gbkMid()
{
    QFETCH(QString, text);
    QFETCH(int, start);
    QFETCH(int, length);
    QFETCH(QString, part);
    QCOMPARE(GbkMid(text, start, length), part);
}

// Every BMP code unit (U+0001..U+FFFF, lone surrogates included) against glibc's CP936 converter
// fed one unit at a time, "?" where it refuses; positions agree with the bytes, and decoding
// gives back every character that survived.
void TestTextCodec::wholeBmpAgreesWithIconv()
{
    // The target charset comes first in iconv_open. Naming the byte order in UTF-16LE keeps the
    // converter from treating U+FEFF as a byte-order mark.
    iconv_t cd = iconv_open("CP936", "UTF-16LE");
    QVERIFY(cd != reinterpret_cast<iconv_t>(-1));
    QString text;
    QByteArray expected;
    // Adding 1 to FFFF wraps to 0 and ends the loop. U+0000 is left out because it would end the
    // text for UnicodeToGbk. DBFF and DC00 come next to each other in the text and form a valid
    // pair, but that still gives one "?" per unit, the same as iconv fed with single units.
    for (char16_t unit = 1; unit != 0; ++unit) {
        text += QChar{unit};
        char in[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
        char out[8];
        char* inPtr = in;
        size_t inLeft = sizeof in;
        char* outPtr = out;
        size_t outLeft = sizeof out;
        if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
            expected += '?';
            // Puts the converter back into its initial state, so a refused unit, such as half a
            // surrogate pair, cannot affect the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else {
            // iconv has moved outPtr past what it wrote, so the difference is the number of bytes
            // for this unit.
            expected += QByteArray(out, outPtr - out);
        }
    }
    iconv_close(cd);

    const QByteArray whole = UnicodeToGbk(text);
    QCOMPARE(whole.size(), expected.size());
    // The sizes are compared first for a readable message; a plain QVERIFY then avoids a
    // comparison that would try to print these long arrays.
    QVERIFY(whole == expected);

    const int length = GbkLength(text);
    QCOMPARE(length, int(whole.size()));
    QCOMPARE(GbkMid(text, 1, length), text);
    // The last unit, U+FFFF, is a single "?" in GBK, so one byte less takes away exactly one unit.
    QCOMPARE(GbkMid(text, 1, length - 1), text.chopped(1));
    const QString middle = QStringLiteral("中");
    // indexOf counts from 0 and GbkFind from 1. The byte search knows no character boundaries, so
    // it serves as a reference only while D6 D0 does not turn up earlier across two neighbouring
    // characters.
    QCOMPARE(GbkFind(text, middle), int(whole.indexOf(UnicodeToGbk(middle))) + 1);
    QCOMPARE(GbkToUnicode(whole), GbkLossy(text));
}

QTEST_GUILESS_MAIN(TestTextCodec)

#include "test_textcodec.moc"
