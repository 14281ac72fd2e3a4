#include "ui/ContactController.h"

#include "platform/MessageBoxes.h"
#include "text/TextCodec.h"
#include "ui/DropDownList.h"
#include "ui/MainTab.h"
#include "ui/RecordsTab.h"
#include "ui/ReportListView.h"
#include "ui/SettingsTab.h"
#include "lists/ReportListModel.h"

#include <QCheckBox>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>

namespace pelvanto::ui {
namespace {

// The selected account of an account box; empty when none is selected.
QString SelectedAccount(const DropDownList* chooser)
{
    return chooser->currentIndex() < 0 ? QString() : chooser->currentText();
}

// The count box of an "打开N个" button as a whole number, held within what an int holds.
int BulkCount(const QLineEdit* edit)
{
    // Clamped as qint64 before the cast, because WholeNumber can return values up to 1e15 in size,
    // which an int cannot hold. "5000000000" gives 2000000000, "12x" gives 12 and an empty box
    // gives 0.
    return int(std::clamp(text::WholeNumber(edit->text()), qint64(-2000000000), qint64(2000000000)));
}

} // namespace

ContactController::ContactController(Dependencies deps, QObject* parent) : QObject(parent), m_deps(deps)
{
    MainTab& main = m_deps.mainTab;
    RecordsTab& records = m_deps.recordsTab;
    contact::ContactLauncher& launcher = m_deps.launcher;
    ReportListView* shopView = main.shopListView();
    ReportListView* recordsView = records.recordsListView();

    connect(shopView, &ReportListView::rowActivated, this, [this, &launcher](int row) {
        launcher.ChatFromShopList(m_deps.shopList, row, mainChatOptions());
    });
    connect(recordsView, &ReportListView::rowActivated, this, [this, &launcher](int row) {
        launcher.ChatFromRecordsList(m_deps.recordsList, row, recordsChatOptions());
    });
    connect(shopView, &ReportListView::rowClicked, this, [this, &launcher](int row, int column) {
        launcher.ClickShopList(m_deps.shopList, row, column, m_deps.mainTab.copyOnClickCheck()->isChecked());
    });
    connect(recordsView, &ReportListView::rowClicked, this,
            [this, &launcher](int row, int column) { launcher.ClickRecordsList(m_deps.recordsList, row, column); });

    connect(main.openNButton(), &QPushButton::clicked, this, [this, &launcher] {
        QLineEdit* count = m_deps.mainTab.openCountEdit();
        launcher.OpenNShopList(m_deps.shopList, mainChatOptions(), [count] { return BulkCount(count); });
    });
    connect(records.openNButton(), &QPushButton::clicked, this, [this, &launcher] {
        QLineEdit* count = m_deps.recordsTab.openCountEdit();
        const auto mode = m_deps.recordsTab.browserVisitOption()->isChecked()
                              ? contact::RecordsBulkMode::BrowserVisit
                              : contact::RecordsBulkMode::Contact;
        launcher.OpenNRecordsList(m_deps.recordsList, recordsChatOptions(), mode,
                                  [count] { return BulkCount(count); });
    });

    connect(main.openCountEdit(), &QLineEdit::textChanged, this, [this](const QString& text) {
        m_deps.mainTab.openNButton()->setText(QStringLiteral("打开") + text + QStringLiteral("个"));
    });
    connect(main.openCountEdit(), &QLineEdit::editingFinished, this, [this] {
        QLineEdit* edit = m_deps.mainTab.openCountEdit();
        if (text::TextToNumber(edit->text()) < 1)
            edit->setText(QStringLiteral("1"));
    });
    connect(records.openCountEdit(), &QLineEdit::textChanged, this, [this](const QString& text) {
        QLineEdit* edit = m_deps.recordsTab.openCountEdit();
        if (text.isEmpty()) {
            // Raises this handler again with "1", which writes the caption.
            edit->setText(QStringLiteral("1"));
            return;
        }
        m_deps.recordsTab.openNButton()->setText(QStringLiteral("打开") + text + QStringLiteral("个"));
    });
    connect(records.browserVisitOption(), &QRadioButton::clicked, this, &ContactController::WarnVisitMode);

    m_copyMenu = new QMenu(QStringLiteral("复制"), shopView);
    m_copyMenu->setObjectName(QStringLiteral("复制"));
    const std::pair<QString, contact::CopyItem> items[] = {
        {QStringLiteral("复制旺旺"), contact::CopyItem::Name},
        {QStringLiteral("复制链接"), contact::CopyItem::Link},
        {QStringLiteral("复制旺旺及链接"), contact::CopyItem::NameAndLink}};
    for (const auto& [text, item] : items) {
        QAction* action = m_copyMenu->addAction(text);
        action->setObjectName(text);
        connect(action, &QAction::triggered, this, [this, item = item] { copyMenuRow(item); });
    }
    connect(shopView, &ReportListView::rightClicked, this, &ContactController::showCopyMenu);

    // The keys people expect in a list: Ctrl+C copies the row's nickname (as "复制旺旺"), Delete
    // removes a shop-list row (as its "操作" does).
    connect(shopView, &ReportListView::copyRequested, this, [this, &launcher](int row) {
        launcher.CopyFromShopList(m_deps.shopList, row, contact::CopyItem::Name);
    });
    connect(recordsView, &ReportListView::copyRequested, this,
            [this, &launcher](int row) { launcher.CopyNameFromRecordsList(m_deps.recordsList, row); });
    connect(shopView, &ReportListView::deleteRequested, this, [this](int row) { m_deps.shopList.removeRow(row); });
}

ContactController::~ContactController()
{
    // The menu's parent is the shop list view, so it would not go with the controller by itself.
    // If the view went first, the QPointer is null and the delete does nothing.
    delete m_copyMenu;
}

contact::ChatOptions ContactController::mainChatOptions() const
{
    const MainTab& tab = m_deps.mainTab;
    // The values are filled in by position, so their order must match ChatOptions; the records
    // version below follows the same order.
    return {tab.alibabaSiteCheck()->isChecked(), tab.unspecifiedAccountCheck()->isChecked(),
            SelectedAccount(tab.chatAccountChooser())};
}

contact::ChatOptions ContactController::recordsChatOptions() const
{
    const RecordsTab& tab = m_deps.recordsTab;
    return {tab.alibabaSiteCheck()->isChecked(), tab.unspecifiedAccountCheck()->isChecked(),
            SelectedAccount(tab.chatAccountChooser())};
}

void ContactController::showCopyMenu(int row)
{
    // popup returns at once, so rows can be inserted or removed while the menu is open. A plain
    // row number could then mean another shop, whereas the persistent index moves with its row.
    m_copyMenuRow = QPersistentModelIndex(m_deps.shopList.index(row, 0));
    // Any mouse button chooses an item; the menu opens just below and right of the pointer.
    m_copyMenu->popup(QCursor::pos() + QPoint(3, 3));
}

void ContactController::copyMenuRow(contact::CopyItem item)
{
    // The row the menu was opened on, wherever it has moved since; none when it has left.
    const int row = m_copyMenuRow.isValid() ? m_copyMenuRow.row() : -1;
    m_deps.launcher.CopyFromShopList(m_deps.shopList, row, item);
}

// Only informs the user: the radio button stays selected, and the "打开N个" handler still takes its
// mode from it.
void ContactController::WarnVisitMode()
{
    // "打开N个默认浏览器访问店铺" of "提取记录设置" ("单选框22").
    if (m_deps.settings.snapshot().recordsClick[1])
        return;
    m_deps.boxes.ask(QStringLiteral("选择无效"),
                     QStringLiteral("请确认\r\n软件设置->提取记录设置->选中 打开N个默认浏览器访问店铺 "),
                     platform::MessageBoxes::Buttons::Ok);
}

} // namespace pelvanto::ui
