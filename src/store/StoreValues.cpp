/*
 * Checks dates and shop ids given as text or Qt values and brings them into stored form, with
 * nullopt for whatever does not fit. Date texts go through a pattern and then a calendar check,
 * and the three StoredDateTimeText overloads end in formatted, so "2018/3/5 9:5" becomes
 * "2018-03-05 09:05:00".
 */
#include "store/StoreValues.h"

#include <QRegularExpression>

namespace pelvanto::store {
namespace {

constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

std::optional<QString> formatted(const QDate& date, const QTime& time)
{
    // Four-digit years keep text order equal to date order; "10000" would sort before "9999".
    if (!date.isValid() || !time.isValid() || date.year() < kMinYear || date.year() > kMaxYear)
        return std::nullopt;
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ') +
           time.toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

std::optional<QDateTime> ReadJetDateTime(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^([0-9]{4})[-/]([0-9]{1,2})[-/]([0-9]{1,2})(?: +([0-9]{1,2}):([0-9]{1,2})(?::([0-9]{1,2}))?)?$"));
    // The pattern checks only the shape: "2018-2-30" matches and is refused below, where QDate
    // finds no such day.
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const auto number = [&match](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    const int hour = match.captured(4).isEmpty() ? 0 : number(4);
    const int minute = match.captured(4).isEmpty() ? 0 : number(5);
    const int second = match.captured(6).isEmpty() ? 0 : number(6);
    if (!date.isValid() || !QTime::isValid(hour, minute, second))
        return std::nullopt;
    return QDateTime(date, QTime(hour, minute, second));
}

std::optional<QString> StoredDateTimeText(const QString& text)
{
    const auto dateTime = ReadJetDateTime(text);
    if (!dateTime)
        return std::nullopt;
    return formatted(dateTime->date(), dateTime->time());
}

std::optional<QString> StoredDateTimeText(const QDate& date)
{
    return formatted(date, QTime(0, 0));
}

std::optional<QString> StoredDateTimeText(const QDateTime& dateTime)
{
    if (!dateTime.isValid())
        return std::nullopt;
    // Milliseconds are cut, not rounded: 14:05:07.900 is stored as 14:05:07.
    const QTime time = dateTime.time();
    return formatted(dateTime.date(), QTime(time.hour(), time.minute(), time.second()));
}

std::optional<qint32> StoredShopId(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    const QString trimmed = text.trimmed();
    if (!pattern.match(trimmed).hasMatch())
        return std::nullopt;
    bool ok = false;
    // The pattern sets no limit on length, so the range is checked here: "2147483647" passes,
    // "2147483648" does not.
    const int value = trimmed.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace pelvanto::store
