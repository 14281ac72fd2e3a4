#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include <optional>

namespace pelvanto::store {

// Conversions of values from outside into the forms the local store keeps.
//
// Dates and date-times are kept as text in one form, "YYYY-MM-DD HH:MM:SS", so that comparing
// the texts orders them as dates. Years run from 1 to 9999.

// Reads a date typed the way the old Jet engine accepted it: year of four digits, one- or
// two-digit month and day, "-" or "/" between them, optionally followed by blanks and a time
// of one- or two-digit hour, minute and optional second ("2018-3-5", "2018/3/5 9:5:7").
// Surrounding blanks are ignored. Returns nullopt for any other text, including the empty one,
// and for a date or time that does not exist.
std::optional<QDateTime> ReadJetDateTime(const QString& text);

// The stored form of such a text; nullopt where ReadJetDateTime gives nothing.
std::optional<QString> StoredDateTimeText(const QString& text);

// The same form of a date at midnight; nullopt for an invalid date or a year outside 1..9999.
std::optional<QString> StoredDateTimeText(const QDate& date);

// The same form of a date and time as the value itself holds it (no time-zone conversion).
std::optional<QString> StoredDateTimeText(const QDateTime& dateTime);

// Reads a shop id: a decimal 32-bit signed integer, optionally signed, with surrounding blanks
// allowed. Anything else (fractions, exponents, other text, values beyond 32 bits) gives nullopt.
std::optional<qint32> StoredShopId(const QString& text);

} // namespace pelvanto::store
