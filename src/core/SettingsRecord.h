#pragma once

#include <QString>

#include <array>

namespace pelvanto {

struct ProgramState;

// What a click that visits a shop does: the radio group "单击旺旺操作" of "主界面设置" (zdjcz) and
// of "提取记录设置" (tdjcz), whose row codes are "1" to "4" in this order.
enum class ShopClickAction
{
    DefaultBrowser = 1,      // "单击未访问默认浏览器访问店铺"
    OpenNDefaultBrowser = 2, // "打开N个默认浏览器访问店铺"
    BuiltInBrowser = 3,      // "软件自带浏览器访问店铺"
    NamedBrowser = 4,        // "单击未访问自定义浏览器访问店铺"
};

// What a fetch does with older local records: the radio group "处理本地数据" (zclsj), codes "1" to
// "3" in this order.
enum class LocalDataRule
{
    AgeOutFiveDays = 1, // "自动删除本地5天前使用"
    KeepAll = 2,        // "不删除本地提取记录"
    AgeOutDaysBox = 3,  // "自定义删除记录": the days of "编辑框7"
};

// The choice a stored code stands for; any other text counts as the group's default
// (BuiltInBrowser, AgeOutFiveDays), as the controls show it.
ShopClickAction ShopClickActionFromCode(const QString& code);
LocalDataRule LocalDataRuleFromCode(const QString& code);

// The states of the eleven settings-tab controls that the settings row mirrors, in a plain
// snapshot. The settings tab produces it on every change and applies it on load.
struct SettingsControls
{
    // "单击旺旺操作" of "主界面设置": 单选框16, 单选框17, 单选框18, 单选框19
    std::array<bool, 4> mainClick{false, false, true, false};
    QString mainBrowserPath =
        QStringLiteral("C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"); // 编辑框8
    QString randomDays = QStringLiteral("3");                                               // 编辑框10
    // "处理本地数据": 单选框7, 单选框15, 单选框14
    std::array<bool, 3> localData{true, false, false};
    QString ageDays = QStringLiteral("5"); // 编辑框7
    bool dedupeWithLocal = true;           // 选择框14 "提取数据与本地数据不重复"
    bool saveToLocal = true;               // 选择框15 "是否保存数据到本地"
    // "单击旺旺操作" of "提取记录设置": 单选框23, 单选框22, 单选框21, 单选框20
    std::array<bool, 4> recordsClick{false, false, true, false};
    QString recordsBrowserPath =
        QStringLiteral("C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"); // 编辑框9
    bool autoCheckOnline = true; // 选择框12 "自动检测在线状态"
    bool clearOffline = true;    // 选择框13 "检测后清除离线数据"

    bool operator==(const SettingsControls&) const = default;
};

// The one row of the table cofing, column by column. Every value is a short code or an edit-box
// text with its double quotes removed.
struct SettingsRecord
{
    QString zdjcz, zmb, zclsj, zts, zbcf, zsjts, zsfbc, tdjcz, tmb, tjczx, tjchqc;

    std::array<QString, 11> values() const
    {
        return {zdjcz, zmb, zclsj, zts, zbcf, zsjts, zsfbc, tdjcz, tmb, tjczx, tjchqc};
    }
    static SettingsRecord fromValues(const std::array<QString, 11>& v);
    bool operator==(const SettingsRecord&) const = default;
};

// The row that saving the given controls writes (radio groups: first checked button wins, the
// group's default when none is; check boxes: "0" checked, "1" unchecked).
SettingsRecord DeriveSettings(const SettingsControls& controls);

// The control states that loading the row shows. Codes other than the listed ones show as their
// group's default choice.
SettingsControls ControlsFromSettings(const SettingsRecord& record);

// Sets the eight program-wide copies from a derived row, typed: the choices as enums, the check
// boxes as whether they are checked (their "0"), the texts as they are.
void StoreSettingsCopies(const SettingsRecord& record, ProgramState& state);

} // namespace pelvanto
