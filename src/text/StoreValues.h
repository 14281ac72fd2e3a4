#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include <optional>

namespace pelvanto::text {

// Conversions of values from outside into the forms the local store keeps.
//
// Dates and date-times are kept as text in one form, "YYYY-MM-DD HH:MM:SS", so that comparing
// the texts orders them as dates. Years run from 1 to 9999.

// Whether a time of day without a date is read. A time alone stands for that time on 30 December
// 1899, the day zero of desktop databases; it makes sense for a time column only.
enum class TimeAlone
{
    Refused,
    Accepted
};

// Reads a date and time the way a desktop database reads typed dates. The fields come in the
// order year, month, day:
//   - "2018-12-5", "2018/12/05", "2018.12.5" (one separator used twice, blanks around it allowed)
//     or "2018年12月5日";
//   - a year of four or three digits as written, or of two digits: 00-29 are 2000-2029, 30-99
//     are 1930-1999;
//   - optionally a time after blanks or a "T" (after "日" nothing is needed): hour and minute,
//     optional seconds with an optional fraction that is dropped ("9:5", "09:05:07.250");
//   - the time may carry AM/PM (any letter case) or 上午/下午, before or after it; then the hour runs
//     from 1 to 12 and may stand alone ("9 PM"), 12 AM being midnight.
// With TimeAlone::Accepted such a time without a date is read as well. Surrounding blanks are
// ignored. Returns nullopt for any other text, including the empty one, and for a date or time
// that does not exist.
std::optional<QDateTime> ReadJetDateTime(const QString& text, TimeAlone timeAlone = TimeAlone::Refused);

// The stored form of such a text; nullopt where ReadJetDateTime gives nothing.
std::optional<QString> StoredDateTimeText(const QString& text, TimeAlone timeAlone = TimeAlone::Refused);

// The same form of a date at midnight; nullopt for an invalid date or a year outside 1..9999.
std::optional<QString> StoredDateTimeText(const QDate& date);

// The same form of a date and time as the value itself holds it (no time-zone conversion).
std::optional<QString> StoredDateTimeText(const QDateTime& dateTime);

// Reads a shop id: a decimal 32-bit signed integer, optionally signed, with surrounding blanks
// allowed. Anything else (fractions, exponents, other text, values beyond 32 bits) gives nullopt.
std::optional<qint32> StoredShopId(const QString& text);

} // namespace pelvanto::text
