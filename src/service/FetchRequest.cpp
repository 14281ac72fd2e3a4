#include "service/FetchRequest.h"

#include "service/TextCodec.h"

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
    const double number = TextToNumber(countText);
    // Also catches NaN: every comparison with it is false.
    if (!(number >= FetchCountFloor))
        return NumberText(FetchCountFloor);
    if (number > FetchCountCeiling)
        return NumberText(FetchCountCeiling);
    return NumberText(int(number)); // the whole-number part
}

QString BuildFetchUrl(const FetchSnapshot& s, int sortCode, int onlineFilterCode, const QString& hostName)
{
    QString url = s.fetchUrlTemplate;
    url.replace(QStringLiteral("domain"), hostName, Qt::CaseSensitive);
    url += QStringLiteral("?date=") + s.dateText;
    url += QStringLiteral("&l=") + NumberText(onlineFilterCode);
    url += QStringLiteral("&ym=") + s.installationId;
    url += QStringLiteral("&system=") + NumberText(sortCode);
    url += QStringLiteral("&tianshu=") + s.randomDaysSetting;
    url += QStringLiteral("&max=") + FetchCountText(s.countText);
    url += QStringLiteral("&lock=") + NumberText(s.lockDate ? 1 : 0);
    url += QStringLiteral("&team=") + NumberText(s.teamDedupe ? 1 : 0);
    url += QStringLiteral("&bb=") + NumberText(s.itemsFilterCode);
    url += QStringLiteral("&xb=") + NumberText(s.guaranteeFilterCode);
    url += s.requestSignature;
    url += QStringLiteral("&shoper=") + s.shoperValue;
    return url;
}

QString CreditText(const QString& xinyu)
{
    if (!xinyu.startsWith(QLatin1Char('9')))
        return xinyu;
    const QString xy = xinyu.right(2);
    const QString x = xy.left(xy.size() - 1);
    const QChar y = xy.isEmpty() ? QChar() : xy.back();
    if (y == QLatin1Char('1'))
        return x + QStringLiteral("心");
    if (y == QLatin1Char('2'))
        return x + QStringLiteral("钻");
    if (y == QLatin1Char('3'))
        return x + QStringLiteral("皇冠");
    if (y == QLatin1Char('4'))
        return x + QStringLiteral("金冠");
    return xy;
}

QDate AgeOutCutoff(const QString& localDataPolicy, const QString& ageDaysText, const QDate& today)
{
    if (localDataPolicy == QLatin1String("1"))
        return today.addDays(-5);
    if (localDataPolicy != QLatin1String("3"))
        return {};
    // The days are the digits the text starts with; a leading space or sign reads as 0 days.
    qint64 days = 0;
    for (const QChar c : ageDaysText) {
        if (!c.isDigit() || c.unicode() > '9')
            break;
        days = qMin<qint64>(days * 10 + (c.unicode() - '0'), 1000000);
    }
    return today.addDays(-days);
}

} // namespace pelvanto::service
