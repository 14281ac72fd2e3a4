/*
 * Reads typed dates and times in several notations and gives them one sortable text form.
 * ReadJetDateTime tries the numeric form, then the Chinese one, then a time alone if allowed, and
 * hands the match to dateFrom and timeFrom with the numbers of their groups. These helpers report
 * failure as an invalid QDate or QTime, which becomes nullopt at the end. The StoredDateTimeText
 * overloads share formatted, which also checks the year range.
 */
#include "text/StoreValues.h"

#include <QRegularExpression>

namespace pelvanto::text {
namespace {

constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

// Two-digit years up to this one belong to the 2000s, later ones to the 1900s.
constexpr int kLastTwoDigitYearOf2000s = 29;

// Capture groups: marker before, hour, minute, second, marker after.
#define PELVANTO_TIME_PATTERN                                                                                \
    "(?:(AM|PM|上午|下午)\\s*)?([0-9]{1,2})(?::([0-9]{1,2})(?::([0-9]{1,2})(?:\\.[0-9]+)?)?)?"           \
    "(?:\\s*(AM|PM|上午|下午))?"

// The pattern must have no alternation at its top level, or "^" and "$" would each bind to one
// branch only. Ignoring case is what lets "pm" match.
QRegularExpression anchored(const char* pattern)
{
    return QRegularExpression(QStringLiteral("^") + QString::fromUtf8(pattern) + QStringLiteral("$"),
                              QRegularExpression::CaseInsensitiveOption);
}

std::optional<QString> formatted(const QDate& date, const QTime& time)
{
    if (!date.isValid() || !time.isValid() || date.year() < kMinYear || date.year() > kMaxYear)
        return std::nullopt;
    // The year is padded to four digits, so 987 is stored as "0987" and still sorts before "1900".
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ') +
           time.toString(QStringLiteral("HH:mm:ss"));
}

// The date of the year, month and day groups; an invalid date when they do not name a day.
QDate dateFrom(const QRegularExpressionMatch& match, int yearGroup, int monthGroup, int dayGroup)
{
    const QString yearText = match.captured(yearGroup);
    int year = yearText.toInt();
    // The number of digits decides, not the value: "18" becomes 2018, while "018" stays the year
    // 18.
    if (yearText.size() == 2)
        year += year <= kLastTwoDigitYearOf2000s ? 2000 : 1900;
    return QDate(year, match.captured(monthGroup).toInt(), match.captured(dayGroup).toInt());
}

bool isAfternoon(const QString& marker)
{
    return marker.compare(QLatin1String("PM"), Qt::CaseInsensitive) == 0 || marker == QStringLiteral("下午");
}

// The time of the five time groups starting at group `first`; midnight when the time is absent,
// an invalid time when it is present but unreadable.
QTime timeFrom(const QRegularExpressionMatch& match, int first)
{
    // The hour is the one group a time cannot lack, so without it there was no time at all.
    if (!match.hasCaptured(first + 1))
        return QTime(0, 0);
    const QString before = match.captured(first);
    const QString after = match.captured(first + 4);
    int hour = match.captured(first + 1).toInt();
    const bool hasMinute = match.hasCaptured(first + 2);
    const int minute = hasMinute ? match.captured(first + 2).toInt() : 0;
    const int second = match.hasCaptured(first + 3) ? match.captured(first + 3).toInt() : 0;
    // The pattern allows a marker on both sides, so "AM 9 PM" gets this far and is refused here.
    if (!before.isEmpty() && !after.isEmpty())
        return QTime();
    const QString marker = before.isEmpty() ? after : before;
    if (marker.isEmpty()) {
        // A bare number is not a time.
        if (!hasMinute)
            return QTime();
    } else {
        // With a marker the clock has twelve hours, so "0 AM" and "13 PM" are refused.
        if (hour < 1 || hour > 12)
            return QTime();
        // The remainder turns 12 into 0 before the afternoon is added: 12 AM gives 0, 12 PM gives
        // 12 and 9 PM gives 21.
        hour = hour % 12 + (isAfternoon(marker) ? 12 : 0);
    }
    if (!QTime::isValid(hour, minute, second))
        return QTime();
    return QTime(hour, minute, second);
}

} // namespace

std::optional<QDateTime> ReadJetDateTime(const QString& text, TimeAlone timeAlone)
{
    // Groups 1-4: year, separator, month, day; 5-9: the time.
    static const QRegularExpression numericDate =
        anchored("([0-9]{2,4})\\s*([-/.])\\s*([0-9]{1,2})\\s*\\2\\s*([0-9]{1,2})"
                 "(?:(?:\\s+|\\s*T\\s*)" PELVANTO_TIME_PATTERN ")?");
    // Groups 1-3: year, month, day; 4-8: the time.
    static const QRegularExpression chineseDate = anchored(
        "([0-9]{2,4})\\s*年\\s*([0-9]{1,2})\\s*月\\s*([0-9]{1,2})\\s*日(?:\\s*" PELVANTO_TIME_PATTERN ")?");
    // Groups 1-5: the time.
    static const QRegularExpression timeOnly = anchored(PELVANTO_TIME_PATTERN);

    const QString trimmed = text.trimmed();
    // Both start out invalid, so a text that matches no form falls through to nullopt.
    QDate date;
    QTime time;
    // The first form that matches is final: "2018-13-5" has the numeric shape, names no day and is
    // not tried against the others.
    if (const auto match = numericDate.match(trimmed); match.hasMatch()) {
        // Group 2 holds the separator, which the pattern needs for its back-reference; "2018-12/5"
        // therefore does not match.
        date = dateFrom(match, 1, 3, 4);
        time = timeFrom(match, 5);
    } else if (const auto match = chineseDate.match(trimmed); match.hasMatch()) {
        date = dateFrom(match, 1, 2, 3);
        // In "2018年12月5日下午3:20" group 4 is the marker, 5 the hour and 6 the minute, which gives
        // 15:20. A group added to the time pattern would shift the offsets in timeFrom.
        time = timeFrom(match, 4);
    } else if (const auto match = timeOnly.match(trimmed);
               timeAlone == TimeAlone::Accepted && match.hasMatch()) {
        date = QDate(1899, 12, 30);
        time = timeFrom(match, 1);
    }
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time);
}

#undef PELVANTO_TIME_PATTERN

std::optional<QString> StoredDateTimeText(const QString& text, TimeAlone timeAlone)
{
    const auto dateTime = ReadJetDateTime(text, timeAlone);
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
    // Rebuilt from whole seconds, so a fraction is dropped and never rounds up into the next
    // second.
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
    // Leading zeros and a plus sign are accepted, so "+007" gives 7; ok turns false when the
    // digits exceed 32 bits, as in "-2147483649".
    const int value = trimmed.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace pelvanto::text
