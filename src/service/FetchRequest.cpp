#include "service/FetchRequest.h"

#include "text/TextCodec.h"

#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace pelvanto::service {

int OnlineFilterCodeFor(bool onlineChecked, bool offlineChecked)
{
    if (onlineChecked && !offlineChecked)
        return 1;
    if (offlineChecked && !onlineChecked)
        return 0;
    return 3;
}

QString FetchCountText(const QString& countText)
{
    const double number = text::TextToNumber(countText);
    // Also catches NaN: every comparison with it is false.
    if (!(number >= FetchCountFloor))
        return text::NumberText(FetchCountFloor);
    if (number > FetchCountCeiling)
        return text::NumberText(FetchCountCeiling);
    return text::NumberText(int(number)); // the whole-number part
}

QString BuildFetchUrl(const FetchSnapshot& s, int sortCode, int onlineFilterCode, const QString& hostName)
{
    QString url = s.fetchUrlTemplate;
    url.replace(QStringLiteral("domain"), hostName, Qt::CaseSensitive);
    url += QStringLiteral("?date=") + s.dateText;
    url += QStringLiteral("&l=") + text::NumberText(onlineFilterCode);
    url += QStringLiteral("&ym=") + s.installationId;
    url += QStringLiteral("&system=") + text::NumberText(sortCode);
    url += QStringLiteral("&tianshu=") + s.randomDaysSetting;
    url += QStringLiteral("&max=") + FetchCountText(s.countText);
    url += QStringLiteral("&lock=") + text::NumberText(s.lockDate ? 1 : 0);
    url += QStringLiteral("&team=") + text::NumberText(s.teamDedupe ? 1 : 0);
    url += QStringLiteral("&bb=") + text::NumberText(s.itemsFilterCode);
    url += QStringLiteral("&xb=") + text::NumberText(s.guaranteeFilterCode);
    url += s.requestSignature;
    url += QStringLiteral("&shoper=") + s.shoperValue;
    return url;
}

QDate AgeOutCutoff(LocalDataRule localDataPolicy, const QString& ageDaysText, const QDate& today)
{
    if (localDataPolicy == LocalDataRule::AgeOutFiveDays)
        return today.addDays(-5);
    if (localDataPolicy != LocalDataRule::AgeOutDaysBox)
        return {};
    return today.addDays(-AgeOutDays(ageDaysText));
}

qint64 AgeOutDays(const QString& text)
{
    // A text that does not start with a digit reads as 0 days: atof would skip blanks and take a
    // sign, and a negative count would age out every stored shop.
    if (text.isEmpty() || text.front().unicode() < '0' || text.front().unicode() > '9')
        return 0;
    // The longest prefix atof reads: digits, a fraction, an exponent.
    static const QRegularExpression number(QStringLiteral("^[0-9]+(?:\\.[0-9]*)?(?:[eE][+-]?[0-9]+)?"));
    const std::string digits = number.match(text).captured(0).toStdString();
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Out of range means huge here (an underflow reads as 0): no stored shop is that old.
    if (error == std::errc::result_out_of_range)
        value = digits.find_first_of("-") == std::string::npos ? kMaxAgeOutDays : 0;
    else if (error != std::errc())
        return 0;
    return qint64(std::min(std::trunc(value), double(kMaxAgeOutDays)));
}

} // namespace pelvanto::service
