#pragma once

#include "contact/MarketplaceAddresses.h"
#include "core/SettingsRecord.h"

#include <QLoggingCategory>
#include <QString>

#include <functional>

namespace pelvanto {
struct ProgramState;
}
namespace pelvanto::platform {
class Clipboard;
class Desktop;
class MessageBoxes;
} // namespace pelvanto::platform
namespace pelvanto::store {
class StoreQueue;
}
namespace pelvanto::lists {
class ReportListModel;
}

Q_DECLARE_LOGGING_CATEGORY(lcContact)

namespace pelvanto::contact {

// The chat controls of one tab, read when the action starts.
struct ChatOptions
{
    bool chinaSite = false; // "阿里巴巴中国站": the sending account is a China-site account
    bool noSender = false;  // "不指定": links name no sending account
    QString account;        // the selected account as the account box shows it; empty when none
};

// The records tab's bulk mode radios.
enum class RecordsBulkMode
{
    Contact,     // "联系"
    BrowserVisit // "浏览器访问"
};

// The copy menu's items.
enum class CopyItem
{
    Name,       // "复制旺旺"
    Link,       // "复制链接"
    NameAndLink // "复制旺旺及链接"
};

// Turns rows of ShopList ("超级列表框1") and RecordsList ("超级列表框2") into chats, visits and
// clipboard texts, and marks the rows it handled. Columns are those of the two lists: ShopList
// name 1, "状态" 4, shop id 5, "访问" 6; RecordsList name 1, "店铺地址" 2, "状态" 6, "操作" 7.
//
// A launch that fails (no chat client registered, a browser that cannot be started) leaves its
// row unmarked and uncounted; the user is told once per action, after the action has run.
// Clipboard failures are only logged. Rows are indexes into the list; a row that does not exist
// reads as empty text.
//
// Thread affinity: the UI thread.
class ContactLauncher
{
public:
    struct Dependencies
    {
        ProgramState& state;
        // Contacts are counted on the store's own thread; a count the file is locked for waits
        // there and is written when the file is free.
        store::StoreQueue& store;
        platform::Desktop& desktop;
        platform::Clipboard& clipboard;
        platform::MessageBoxes& boxes;
        MarketplaceAddresses addresses;
        // Gives the built-in browser "超文本浏览框2" the keyboard (MakeKeyboardTarget).
        std::function<void()> focusSideBrowser;
        // Starts loading an address in the built-in browser "超文本浏览框2".
        std::function<void(const QString&)> navigateSideBrowser;
        // Tells the user on the window's status line why an action did nothing. May be empty.
        std::function<void(const QString&)> notify;
        // A ShopList row whose storefront page was opened (the page reading fills that row from
        // the built-in browser). May be empty.
        std::function<void(int row)> visitedShop;
    };

    // What the status line says when the records list's contacts and visits are off because the
    // service gave no shoper value.
    static QString NoShoperText();

    explicit ContactLauncher(Dependencies deps);

    // Item activation (double-click or Enter) on a row.
    void ChatFromShopList(lists::ReportListModel& list, int row, const ChatOptions& options);
    // Does nothing while ShoperValue is empty.
    void ChatFromRecordsList(lists::ReportListModel& list, int row, const ChatOptions& options);

    // A left click on a row, pressed in column (the list's own column, wherever the user has
    // resized or scrolled it): "访问" visits the shop, "操作" removes the row.
    void ClickShopList(lists::ReportListModel& list, int row, int column, bool copyOnClick);
    // A press on "操作" visits the shop. Does nothing while ShoperValue is empty.
    void ClickRecordsList(lists::ReportListModel& list, int row, int column);

    // "打开N个": count gives N and is asked afresh after every handled row.
    void OpenNShopList(lists::ReportListModel& list, const ChatOptions& options,
                       const std::function<int()>& count);
    // Does nothing while ShoperValue is empty.
    void OpenNRecordsList(lists::ReportListModel& list, const ChatOptions& options, RecordsBulkMode mode,
                          const std::function<int()>& count);

    // The copy menu of ShopList: the text of an item for a row, and putting it on the clipboard.
    QString CopyText(const lists::ReportListModel& list, int row, CopyItem item) const;
    bool CopyFromShopList(const lists::ReportListModel& list, int row, CopyItem item);
    // The nickname of a RecordsList row to the clipboard.
    bool CopyNameFromRecordsList(const lists::ReportListModel& list, int row);

private:
    // False, after saying why on the status line, while the service gave no shoper value.
    bool recordsActionsAllowed();
    // What one action could not launch; reported once when the action ends.
    struct Failures
    {
        bool chat = false;
        bool defaultBrowser = false;
        QString namedBrowser; // the path that could not be started, empty when none
    };

    bool launchChat(const QString& name, const QString& sitePrefix, const QString& sender, bool withSender,
                    Failures& failures);
    // OpenShopPage: "1" default browser, "4" the named program, anything else the built-in browser.
    bool openShopPage(const QString& address, ShopClickAction action, const QString& browserPath,
                      Failures& failures);
    bool openInDefaultBrowser(const QString& address, Failures& failures);
    void report(const Failures& failures);
    // The count-a-contact statement for a shop id, queued for the store.
    void countContact(const QString& shopId);

    Dependencies m_deps;
};

} // namespace pelvanto::contact
