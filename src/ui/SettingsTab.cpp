/*
 * Builds the settings page and moves its state in and out as one SettingsControls value:
 * snapshot() reads the widgets and apply() writes them. User input reaches emitChanged() either
 * directly or through the slots that keep the two storage check boxes consistent. While apply()
 * runs, m_applying holds back changed(), because text boxes signal programmatic writes too. The
 * radio button arrays and the flag arrays in SettingsControls correspond by position.
 */
#include "ui/SettingsTab.h"

#include "ui/FormControls.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>

namespace pelvanto::ui {

using namespace form;

namespace {

const QString ChromePath = QStringLiteral("C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");

// Position i of the result belongs to buttons[i], so the order in which a member array is filled
// decides which flag means which option.
template <std::size_t N> std::array<bool, N> CheckedStates(const std::array<QRadioButton*, N>& buttons)
{
    std::array<bool, N> states{};
    for (std::size_t i = 0; i < N; ++i)
        states[i] = buttons[i]->isChecked();
    return states;
}

// Exclusive groups refuse to uncheck their checked button; lifting exclusivity for the write
// lets a group show any combination, including none checked.
template <std::size_t N>
void SetCheckedStates(const std::array<QRadioButton*, N>& buttons, const std::array<bool, N>& states)
{
    // All buttons are freed before the first write: with {true, true, false, false}, a group that
    // is still exclusive would uncheck the first button when the second is checked.
    for (QRadioButton* button : buttons)
        button->setAutoExclusive(false);
    for (std::size_t i = 0; i < N; ++i)
        buttons[i]->setChecked(states[i]);
    // Turning exclusivity back on leaves the written states alone; it governs later clicks.
    for (QRadioButton* button : buttons)
        button->setAutoExclusive(true);
}

} // namespace

SettingsTab::SettingsTab(QWidget* parent) : QWidget(parent)
{
    auto* main = GroupBox(this, QStringLiteral("主界面设置"), QStringLiteral("主界面设置"), 8, 8, 470, 400);

    // Each set of radio buttons has its own group box, because Qt's exclusivity spans the radio
    // buttons of one parent.
    auto* mainClick =
        GroupBox(main, QStringLiteral("单击旺旺操作"), QStringLiteral("单击旺旺操作"), 8, 20, 454, 200);
    m_mainClick = {
        RadioButton(mainClick, QStringLiteral("单选框16"), QStringLiteral("单击未访问默认浏览器访问店铺"),
                    false, 10, 20, 300, 22),
        RadioButton(mainClick, QStringLiteral("单选框17"), QStringLiteral("打开N个默认浏览器访问店铺"), false,
                    10, 44, 300, 22),
        RadioButton(mainClick, QStringLiteral("单选框18"), QStringLiteral("软件自带浏览器访问店铺"), true, 10,
                    68, 300, 22),
        // The form's caption of this one ends with a line break.
        RadioButton(mainClick, QStringLiteral("单选框19"),
                    QStringLiteral("单击未访问自定义浏览器访问店铺\r\n"), false, 10, 92, 300, 36),
    };
    Label(mainClick, QStringLiteral("标签19"), QStringLiteral("目标"), 10, 134, 40, 22);
    m_mainBrowserPath = Edit(mainClick, QStringLiteral("编辑框8"), ChromePath, 52, 134, 390, 22);
    Label(mainClick, QStringLiteral("标签21"), QStringLiteral("随机近几天的天数"), 10, 166, 120, 22);
    m_randomDays = Edit(mainClick, QStringLiteral("编辑框10"), QStringLiteral("3"), 132, 166, 60, 22);

    auto* mainLocal =
        GroupBox(main, QStringLiteral("处理本地数据"), QStringLiteral("处理本地数据"), 8, 230, 454, 160);
    // The array follows the rows on screen, not the numbers in the names: index 1 is 单选框15 and
    // index 2 is 单选框14.
    m_localData = {
        RadioButton(mainLocal, QStringLiteral("单选框7"), QStringLiteral("自动删除本地5天前使用"), true, 10,
                    20, 200, 22),
        RadioButton(mainLocal, QStringLiteral("单选框15"), QStringLiteral("不删除本地提取记录"), false, 10,
                    44, 200, 22),
        RadioButton(mainLocal, QStringLiteral("单选框14"), QStringLiteral("自定义删除记录"), false, 10, 68,
                    160, 22),
    };
    Label(mainLocal, QStringLiteral("标签18"), QStringLiteral("天数"), 180, 68, 40, 22);
    m_ageDays = Edit(mainLocal, QStringLiteral("编辑框7"), QStringLiteral("5"), 222, 68, 60, 22);
    m_dedupeWithLocal = CheckBox(mainLocal, QStringLiteral("选择框14"),
                                 QStringLiteral("提取数据与本地数据不重复"), true, 10, 100, 240, 22);
    m_saveToLocal = CheckBox(mainLocal, QStringLiteral("选择框15"), QStringLiteral("是否保存数据到本地"),
                             true, 10, 124, 240, 22);

    auto* records =
        GroupBox(this, QStringLiteral("提取记录设置"), QStringLiteral("提取记录设置"), 490, 8, 470, 320);

    auto* recordsClick =
        GroupBox(records, QStringLiteral("单击旺旺操作"), QStringLiteral("单击旺旺操作"), 8, 20, 454, 170);
    // The numbers in the names run downwards here, but the positions match m_mainClick: index 2 is
    // "软件自带浏览器访问店铺" in both.
    m_recordsClick = {
        RadioButton(recordsClick, QStringLiteral("单选框23"), QStringLiteral("单击未访问默认浏览器访问店铺"),
                    false, 10, 20, 300, 22),
        RadioButton(recordsClick, QStringLiteral("单选框22"), QStringLiteral("打开N个默认浏览器访问店铺"),
                    false, 10, 44, 300, 22),
        RadioButton(recordsClick, QStringLiteral("单选框21"), QStringLiteral("软件自带浏览器访问店铺"), true,
                    10, 68, 300, 22),
        RadioButton(recordsClick, QStringLiteral("单选框20"),
                    QStringLiteral("单击未访问自定义浏览器访问店铺"), false, 10, 92, 300, 22),
    };
    Label(recordsClick, QStringLiteral("标签20"), QStringLiteral("目标"), 10, 126, 40, 22);
    m_recordsBrowserPath = Edit(recordsClick, QStringLiteral("编辑框9"), ChromePath, 52, 126, 390, 22);

    auto* recordsLocal =
        GroupBox(records, QStringLiteral("处理本地数据"), QStringLiteral("处理本地数据"), 8, 200, 454, 100);
    m_autoCheckOnline = CheckBox(recordsLocal, QStringLiteral("选择框12"), QStringLiteral("自动检测在线状态"),
                                 true, 10, 20, 240, 22);
    m_clearOffline = CheckBox(recordsLocal, QStringLiteral("选择框13"), QStringLiteral("检测后清除离线数据"),
                              true, 10, 44, 240, 22);

    // Connected after the starting values are set, so building the page raises no changed().
    // setChecked() does not raise clicked, so choosing an option gives one changed() and none for
    // the button that loses its check.
    for (QRadioButton* button : m_mainClick)
        connect(button, &QRadioButton::clicked, this, &SettingsTab::emitChanged);
    for (QRadioButton* button : m_localData)
        connect(button, &QRadioButton::clicked, this, &SettingsTab::emitChanged);
    for (QRadioButton* button : m_recordsClick)
        connect(button, &QRadioButton::clicked, this, &SettingsTab::emitChanged);
    // textChanged comes with each edit of the text, so changed() can arrive while a path or number
    // is half typed.
    for (QLineEdit* edit : {m_ageDays, m_mainBrowserPath, m_recordsBrowserPath, m_randomDays})
        connect(edit, &QLineEdit::textChanged, this, &SettingsTab::emitChanged);
    connect(m_autoCheckOnline, &QCheckBox::clicked, this, &SettingsTab::emitChanged);
    connect(m_clearOffline, &QCheckBox::clicked, this, &SettingsTab::emitChanged);
    // These two boxes have their own slots so that the partner box is adjusted before changed()
    // goes out.
    connect(m_saveToLocal, &QCheckBox::clicked, this, &SettingsTab::onSaveToLocalClicked);
    connect(m_dedupeWithLocal, &QCheckBox::clicked, this, &SettingsTab::onDedupeWithLocalClicked);
}

SettingsControls SettingsTab::snapshot() const
{
    // Read straight from the widgets on each call. The day counts stay unconverted text, so the
    // caller has to parse them and deal with an empty box.
    SettingsControls controls;
    controls.mainClick = CheckedStates(m_mainClick);
    controls.mainBrowserPath = m_mainBrowserPath->text();
    controls.randomDays = m_randomDays->text();
    controls.localData = CheckedStates(m_localData);
    controls.ageDays = m_ageDays->text();
    controls.dedupeWithLocal = m_dedupeWithLocal->isChecked();
    controls.saveToLocal = m_saveToLocal->isChecked();
    controls.recordsClick = CheckedStates(m_recordsClick);
    controls.recordsBrowserPath = m_recordsBrowserPath->text();
    controls.autoCheckOnline = m_autoCheckOnline->isChecked();
    controls.clearOffline = m_clearOffline->isChecked();
    return controls;
}

void SettingsTab::apply(const SettingsControls& controls)
{
    // The edit boxes announce programmatic changes too; none of them may count as a user change.
    m_applying = true;
    SetCheckedStates(m_mainClick, controls.mainClick);
    m_mainBrowserPath->setText(controls.mainBrowserPath);
    m_randomDays->setText(controls.randomDays);
    SetCheckedStates(m_localData, controls.localData);
    m_ageDays->setText(controls.ageDays);
    // setChecked() raises no clicked, so the coupling slots do not run here and both boxes take
    // exactly the values passed in.
    m_dedupeWithLocal->setChecked(controls.dedupeWithLocal);
    m_saveToLocal->setChecked(controls.saveToLocal);
    SetCheckedStates(m_recordsClick, controls.recordsClick);
    m_recordsBrowserPath->setText(controls.recordsBrowserPath);
    m_autoCheckOnline->setChecked(controls.autoCheckOnline);
    m_clearOffline->setChecked(controls.clearOffline);
    // Cleared after the last setText(), whose textChanged reaches emitChanged() before setText()
    // returns.
    m_applying = false;
}

void SettingsTab::emitChanged()
{
    if (!m_applying)
        emit changed();
}

void SettingsTab::onSaveToLocalClicked(bool checked)
{
    // Checking this box leaves the other alone. The partner's setChecked() raises no clicked, so
    // the call below is the single announcement, and a listener that calls snapshot() sees both
    // boxes settled.
    if (!checked)
        m_dedupeWithLocal->setChecked(false);
    emitChanged();
}

void SettingsTab::onDedupeWithLocalClicked(bool checked)
{
    // Unchecking this box leaves saving as it is, since storing without skipping duplicates is a
    // valid combination.
    if (checked)
        m_saveToLocal->setChecked(true);
    emitChanged();
}

} // namespace pelvanto::ui
