#include "contact/ContactLauncher.h"

#include "contact/ChatUri.h"
#include "core/ProgramState.h"
#include "platform/Clipboard.h"
#include "platform/Desktop.h"
#include "platform/MessageBoxes.h"
#include "text/TextCodec.h"
#include "store/LocalStore.h"
#include "store/StoreQueue.h"
#include "lists/ReportListModel.h"

// Off by default: the launches and copies the window keeps quiet about.
Q_LOGGING_CATEGORY(lcContact, "pelvanto.contact", QtCriticalMsg)

namespace pelvanto::contact {
namespace {

using lists::CellMark::Contacted;
using lists::CellMark::Copied;
using lists::CellMark::Visited;

using Buttons = platform::MessageBoxes::Buttons;

QString RecordsContactedText(qint64 count)
{
    return lists::CellMark::RecordsContactCount(QString::number(count), true);
}

} // namespace

// Most dependencies are references, so the objects behind them must outlive the launcher; the
// addresses and the callbacks are held by value.
ContactLauncher::ContactLauncher(Dependencies deps) : m_deps(std::move(deps)) {}

bool ContactLauncher::launchChat(const QString& name, const QString& sitePrefix, const QString& sender,
                                 bool withSender, Failures& failures)
{
    const QString link = ChatUri(name, sitePrefix, sender, withSender);
    if (m_deps.desktop.launchChat(link, m_deps.state.WangwangLaunchCommand))
        return true;
    qCWarning(lcContact) << "chat link not launched; registered command:"
                         << m_deps.state.WangwangLaunchCommand;
    // Set and never cleared here, so one failed row in a bulk run is still reported after later
    // rows succeed.
    failures.chat = true;
    return false;
}

bool ContactLauncher::openInDefaultBrowser(const QString& address, Failures& failures)
{
    if (m_deps.desktop.openInDefaultBrowser(address))
        return true;
    qCWarning(lcContact) << "default browser not started for" << address;
    failures.defaultBrowser = true;
    return false;
}

bool ContactLauncher::openShopPage(const QString& address, ShopClickAction action, const QString& browserPath,
                                   Failures& failures)
{
    if (action == ShopClickAction::DefaultBrowser)
        return openInDefaultBrowser(address, failures);
    if (action == ShopClickAction::NamedBrowser) {
        if (!browserPath.isEmpty() && m_deps.desktop.startProgram(browserPath, address))
            return true;
        qCWarning(lcContact) << "browser" << browserPath << "not started";
        failures.namedBrowser = browserPath.isEmpty() ? QStringLiteral("\"\"") : browserPath;
        return false;
    }
    if (m_deps.navigateSideBrowser)
        m_deps.navigateSideBrowser(address);
    return true;
}

// Shows one box for each kind of failure however many rows it hit, and nothing for an empty
// record.
void ContactLauncher::report(const Failures& failures)
{
    if (failures.chat)
        m_deps.boxes.ask(QStringLiteral("打开旺旺失败"),
                         QStringLiteral("没有找到已注册的旺旺客户端，无法打开聊天。\r\n"
                                        "请先安装旺旺或千牛。未能打开聊天的店铺没有标记为已联系。"),
                         Buttons::Ok);
    if (failures.defaultBrowser)
        m_deps.boxes.ask(QStringLiteral("打开浏览器失败"),
                         QStringLiteral("无法用默认浏览器打开店铺，未能打开的店铺没有标记为已访问。"),
                         Buttons::Ok);
    if (!failures.namedBrowser.isEmpty())
        m_deps.boxes.ask(
            QStringLiteral("打开浏览器失败"),
            QStringLiteral("无法启动浏览器：") + failures.namedBrowser +
                QStringLiteral("\r\n请在 软件设置 中检查浏览器路径。未能打开的店铺没有标记为已访问。"),
            Buttons::Ok);
}

void ContactLauncher::countContact(const QString& shopId)
{
    m_deps.store.write(store::StoreWrite::CountContact(shopId));
}

void ContactLauncher::ChatFromShopList(lists::ReportListModel& list, int row, const ChatOptions& options)
{
    const QString name = list.cell(row, lists::ShopColumn::Account);
    m_deps.state.ChatSitePrefix = ChatSitePrefix(options.chinaSite);
    Failures failures;
    // The row is marked and counted only inside this branch, which keeps a failed chat open for
    // another try.
    if (launchChat(name, m_deps.state.ChatSitePrefix, options.account, !options.noSender, failures)) {
        list.setCell(row, lists::ShopColumn::State, Contacted);
        countContact(list.cell(row, lists::ShopColumn::ShopId));
    }
    report(failures);
}

QString ContactLauncher::NoShoperText()
{
    return QStringLiteral("服务器没有给出授权（shoper），取提记录中的联系和访问暂不可用");
}

bool ContactLauncher::recordsActionsAllowed()
{
    if (!m_deps.state.ShoperValue.isEmpty())
        return true;
    if (m_deps.notify)
        m_deps.notify(NoShoperText());
    return false;
}

void ContactLauncher::ChatFromRecordsList(lists::ReportListModel& list, int row, const ChatOptions& options)
{
    if (!recordsActionsAllowed())
        return;
    const QString name = list.cell(row, lists::RecordsColumn::Account);
    m_deps.state.ChatSitePrefix = ChatSitePrefix(options.chinaSite);
    const qint64 count = lists::CellMark::RecordsContactCountOf(list.cell(row, lists::RecordsColumn::State));
    Failures failures;
    if (launchChat(name, m_deps.state.ChatSitePrefix, options.account, !options.noSender, failures)) {
        list.setCell(row, lists::RecordsColumn::State, RecordsContactedText(count + 1));
        countContact(m_deps.addresses.ShopIdFromSecureStorefrontUrl(list.cell(row, lists::RecordsColumn::Address)));
    }
    report(failures);
}

void ContactLauncher::ClickShopList(lists::ReportListModel& list, int row, int column, bool copyOnClick)
{
    if (copyOnClick) {
        if (m_deps.clipboard.setText(list.cell(row, lists::ShopColumn::Account)))
            list.setCell(row, lists::ShopColumn::State, Copied);
        else
            qCWarning(lcContact) << "clipboard did not take the name";
        return;
    }
    if (text::TextToNumber(list.cell(row, lists::ShopColumn::ShopId)) <= 0)
        return;
    if (column == lists::ShopColumn::Visit) {
        if (m_deps.focusSideBrowser)
            m_deps.focusSideBrowser();
        Failures failures;
        const QString address = m_deps.addresses.SecureStorefrontUrl(list.cell(row, lists::ShopColumn::ShopId));
        if (openShopPage(address, m_deps.state.MainClickAction, m_deps.state.MainBrowserPath, failures)) {
            list.setCell(row, lists::ShopColumn::Visit, Visited);
            if (m_deps.visitedShop)
                m_deps.visitedShop(row);
        }
        report(failures);
    } else if (column == lists::ShopColumn::Action) {
        list.removeRow(row);
    }
}

void ContactLauncher::ClickRecordsList(lists::ReportListModel& list, int row, int column)
{
    if (list.cell(row, lists::RecordsColumn::Account).isEmpty())
        return;
    if (column != lists::RecordsColumn::Action)
        return;
    if (!recordsActionsAllowed())
        return;
    if (m_deps.focusSideBrowser)
        m_deps.focusSideBrowser();
    Failures failures;
    if (openShopPage(list.cell(row, lists::RecordsColumn::Address), m_deps.state.RecordsClickAction,
                     m_deps.state.RecordsBrowserPath, failures))
        list.setCell(row, lists::RecordsColumn::Action, Visited);
    report(failures);
}

void ContactLauncher::OpenNShopList(lists::ReportListModel& list, const ChatOptions& options,
                                    const std::function<int()>& count)
{
    ProgramState& state = m_deps.state;
    state.ChatSitePrefix = ChatSitePrefix(options.chinaSite);
    Failures failures;
    int handled = 0;
    for (int row = 0; row < list.rows(); ++row) {
        // "已联系", "已访问" and "已复制" are the 6-byte marks.
        if (text::GbkLength(list.cell(row, lists::ShopColumn::State)) != 6) {
            ++handled;
            const QString name = list.cell(row, lists::ShopColumn::Account);
            const QString shopId = list.cell(row, lists::ShopColumn::ShopId);
            if (state.MainClickAction == ShopClickAction::OpenNDefaultBrowser) {
                if (openInDefaultBrowser(m_deps.addresses.PlainStorefrontUrl(shopId), failures))
                    list.setCell(row, lists::ShopColumn::State, Visited);
            } else if (launchChat(name, state.ChatSitePrefix, options.account, !options.noSender, failures)) {
                list.setCell(row, lists::ShopColumn::State, Contacted);
                countContact(shopId);
            }
        }
        if (row + 1 >= list.rows() || handled >= count())
            break;
    }
    report(failures);
}

void ContactLauncher::OpenNRecordsList(lists::ReportListModel& list, const ChatOptions& options,
                                       RecordsBulkMode mode, const std::function<int()>& count)
{
    ProgramState& state = m_deps.state;
    if (!recordsActionsAllowed())
        return;
    state.ChatSitePrefix = ChatSitePrefix(options.chinaSite);
    Failures failures;
    int handled = 0;
    for (int row = 0; row < list.rows(); ++row) {
        const QString stateCell = list.cell(row, lists::RecordsColumn::State);
        if (!stateCell.startsWith(Contacted)) {
            const qint64 contacts = lists::CellMark::RecordsContactCountOf(stateCell);
            const QString name = list.cell(row, lists::RecordsColumn::Account);
            const QString address = list.cell(row, lists::RecordsColumn::Address);
            ++handled;
            if (mode == RecordsBulkMode::BrowserVisit && state.RecordsClickAction == ShopClickAction::OpenNDefaultBrowser) {
                if (openInDefaultBrowser(address, failures))
                    list.setCell(row, lists::RecordsColumn::Action, Visited);
            } else {
                // "浏览器访问" with any other click action chats as well, always naming the sender.
                const bool withSender = mode == RecordsBulkMode::BrowserVisit || !options.noSender;
                if (launchChat(name, state.ChatSitePrefix, options.account, withSender, failures)) {
                    list.setCell(row, lists::RecordsColumn::State, RecordsContactedText(contacts + 1));
                    countContact(m_deps.addresses.ShopIdFromSecureStorefrontUrl(address));
                }
            }
        }
        if (row + 1 >= list.rows() || handled >= count())
            break;
    }
    report(failures);
}

QString ContactLauncher::CopyText(const lists::ReportListModel& list, int row, CopyItem item) const
{
    const QString name = list.cell(row, lists::ShopColumn::Account);
    const QString link = m_deps.addresses.SecureStorefrontUrl(list.cell(row, lists::ShopColumn::ShopId)) + QLatin1Char('/');
    switch (item) {
    case CopyItem::Name:
        return name;
    case CopyItem::Link:
        return link;
    case CopyItem::NameAndLink:
        // The combined text is returned after the switch, so that every path through the function
        // returns a value.
        break;
    }
    return QStringLiteral("旺旺：") + name + QStringLiteral("，链接：") + link;
}

// Leaves the row unmarked, unlike the copy made by a click in ClickShopList; the result tells the
// caller whether the clipboard took the text.
bool ContactLauncher::CopyFromShopList(const lists::ReportListModel& list, int row, CopyItem item)
{
    if (m_deps.clipboard.setText(CopyText(list, row, item)))
        return true;
    qCWarning(lcContact) << "clipboard did not take the copied text";
    return false;
}

bool ContactLauncher::CopyNameFromRecordsList(const lists::ReportListModel& list, int row)
{
    if (row < 0 || row >= list.rows())
        return false;
    if (m_deps.clipboard.setText(list.cell(row, lists::RecordsColumn::Account)))
        return true;
    qCWarning(lcContact) << "clipboard did not take the copied text";
    return false;
}

} // namespace pelvanto::contact
