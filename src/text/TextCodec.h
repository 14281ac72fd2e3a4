#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>

// Conversions between the program's text and the byte forms the outside world speaks.
//
// Inside the program text is held as QString. What leaves it keeps the bytes of the Windows
// original: GBK (code page 936) where the original kept GBK, UTF-8 for the service, the
// online-status endpoint and chat links. "GBK byte" counts and 1-based "GBK positions" below are
// counted in the GBK encoding of the text, so rules that count bytes behave as they did there.
// A GBK text ends at its first zero byte, so the text functions below stop at the first U+0000
// (StreamRecode, which recodes bytes, keeps zeros). All functions are pure and may run on any
// thread.
namespace pelvanto::text {

// UTF-8 bytes (read up to the first zero byte) to GBK bytes, with code page 936's behaviour:
// each UTF-16 code unit GBK cannot hold becomes one "?" (a BOM gives "?", an emoji "??"),
// malformed UTF-8 decodes with replacement characters (which then become "?"). The result ends
// before the first zero byte.
QByteArray Utf8ToGbk(const QByteArray& utf8);

// Recodes bytes from one named charset to another ("UTF-8" and "GBK"; empty names mean "UTF-8"
// and "GBK"). With skip >= 0, that many result bytes are left out at the front.
QByteArray StreamRecode(const QByteArray& bytes, const QString& fromCharset = {},
                        const QString& toCharset = {}, int skip = -1);

// GBK bytes to UTF-8 bytes, no byte-order mark, no terminating zero.
QByteArray GbkToUtf8(const QByteArray& gbk);

// Every byte as "%" + its value in capital hex without a leading zero: E6 -> %E6, 0A -> %A.
QString PercentEncodeBytes(const QByteArray& bytes);

// Unicode text to GBK bytes, one "?" per UTF-16 unit GBK cannot hold.
QByteArray UnicodeToGbk(const QString& text);
// GBK bytes (up to the first zero byte) to Unicode text.
QString GbkToUnicode(const QByteArray& gbk);
// What survives a trip through GBK: characters GBK cannot hold become "?" per UTF-16 unit.
QString GbkLossy(const QString& text);

// Length of the text in GBK bytes (three Chinese characters count 6).
int GbkLength(const QString& text);
// 1-based GBK byte position of the first occurrence of needle at or after GBK position from,
// 0 when there is none. A match never starts on the second byte of a two-byte character.
int GbkFind(const QString& haystack, const QString& needle, int from = 1);
// The part of text from GBK position start (1-based) of at most length GBK bytes; a two-byte
// character cut by either end is left out.
QString GbkMid(const QString& text, int start, int length = -1);

// Numbers to text: whole numbers in plain decimal; reals as the C format "%.13g".
QString NumberText(int value);
QString NumberText(qint64 value);
QString NumberText(double value);

// Text to number as the C library's atof reads it: leading white space skipped, the longest
// leading number taken, 0 when there is none.
double TextToNumber(const QString& text);

// How far WholeNumber reaches: every whole number up to it is exact in a double.
inline constexpr double WholeNumberLimit = 1e15;

// The whole-number part of the number the text starts with, as TextToNumber reads it, truncated
// toward zero: "12.9" -> 12, "-3.5" -> -3, " +7x" -> 7, "1e3" -> 1000, "0x1A" -> 26. No number,
// "nan" and the empty text give 0; beyond ±WholeNumberLimit it stays at the limit. Callers bound
// it further where they need to.
qint64 WholeNumber(const QString& text);

// 8 March 2015 -> "2015-3-8" (no leading zeros).
QString DashDateText(const QDate& date);
// 8 March 2015 09:05:07 -> "2015-3-8 9:5:7" (no leading zeros anywhere).
QString DashDateTimeText(const QDateTime& dateTime);

} // namespace pelvanto::text
