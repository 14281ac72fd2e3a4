#include "core/SettingsRecord.h"

#include "core/ProgramState.h"

namespace pelvanto {
namespace {

// The code is the position of the first checked button, counted from 1: only the second checked
// gives "2". With none checked the fallback is used.
template <std::size_t N> QString checkedCode(const std::array<bool, N>& buttons, const char* fallback)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (buttons[i])
            return QString::number(i + 1);
    }
    return QString::fromLatin1(fallback);
}

// Sets exactly one button. The fallback must lie in 1..N, since it is used as an index without a
// further check.
template <std::size_t N> std::array<bool, N> buttonsForCode(const QString& code, int fallback)
{
    bool ok = false;
    int n = code.toInt(&ok);
    // Comparing with the number's own text also refuses spellings that toInt accepts, such as "03"
    // or "+3".
    if (!ok || n < 1 || n > int(N) || code != QString::number(n))
        n = fallback;
    std::array<bool, N> buttons{};
    buttons[n - 1] = true;
    return buttons;
}

QString withoutQuotes(QString text)
{
    return text.remove(QLatin1Char('"'));
}

// The codes run against intuition: checked is "0". ControlsFromSettings tests for "0" alone, so an
// empty or unknown text reads as unchecked.
QString checkText(bool checked)
{
    return checked ? QStringLiteral("0") : QStringLiteral("1");
}

} // namespace

SettingsRecord SettingsRecord::fromValues(const std::array<QString, 11>& v)
{
    // Values are taken by position, so v must follow the order in which SettingsRecord declares
    // its fields.
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
}

SettingsRecord DeriveSettings(const SettingsControls& c)
{
    SettingsRecord r;
    r.zmb = withoutQuotes(c.mainBrowserPath);
    r.zts = withoutQuotes(c.ageDays);
    r.tmb = withoutQuotes(c.recordsBrowserPath);
    r.zsjts = withoutQuotes(c.randomDays);
    r.tdjcz = checkedCode(c.recordsClick, "3");
    r.zdjcz = checkedCode(c.mainClick, "3");
    r.zclsj = checkedCode(c.localData, "1");
    r.zbcf = checkText(c.dedupeWithLocal);
    r.zsfbc = checkText(c.saveToLocal);
    r.tjczx = checkText(c.autoCheckOnline);
    r.tjchqc = checkText(c.clearOffline);
    return r;
}

SettingsControls ControlsFromSettings(const SettingsRecord& r)
{
    SettingsControls c;
    c.mainClick = buttonsForCode<4>(r.zdjcz, 3);
    c.mainBrowserPath = r.zmb;
    c.randomDays = r.zsjts;
    c.localData = buttonsForCode<3>(r.zclsj, 1);
    c.ageDays = r.zts;
    c.dedupeWithLocal = r.zbcf == QLatin1String("0");
    c.saveToLocal = r.zsfbc == QLatin1String("0");
    c.recordsClick = buttonsForCode<4>(r.tdjcz, 3);
    c.recordsBrowserPath = r.tmb;
    c.autoCheckOnline = r.tjczx == QLatin1String("0");
    c.clearOffline = r.tjchqc == QLatin1String("0");
    return c;
}

ShopClickAction ShopClickActionFromCode(const QString& code)
{
    for (const ShopClickAction action : {ShopClickAction::DefaultBrowser, ShopClickAction::OpenNDefaultBrowser,
                                         ShopClickAction::BuiltInBrowser, ShopClickAction::NamedBrowser})
        if (code == QString::number(int(action)))
            return action;
    return ShopClickAction::BuiltInBrowser;
}

LocalDataRule LocalDataRuleFromCode(const QString& code)
{
    for (const LocalDataRule rule : {LocalDataRule::AgeOutFiveDays, LocalDataRule::KeepAll, LocalDataRule::AgeOutDaysBox})
        if (code == QString::number(int(rule)))
            return rule;
    return LocalDataRule::AgeOutFiveDays;
}

void StoreSettingsCopies(const SettingsRecord& r, ProgramState& state)
{
    state.RecordsClickAction = ShopClickActionFromCode(r.tdjcz);
    state.MainClickAction = ShopClickActionFromCode(r.zdjcz);
    state.MainBrowserPath = r.zmb;
    state.RecordsBrowserPath = r.tmb;
    state.SaveToLocal = r.zsfbc == QLatin1String("0");
    state.RandomDays = r.zsjts;
    state.LocalDataPolicy = LocalDataRuleFromCode(r.zclsj);
    state.DedupeWithLocal = r.zbcf == QLatin1String("0");
}

} // namespace pelvanto
