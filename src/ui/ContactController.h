#pragma once

#include "contact/ContactLauncher.h"

#include <QMenu>
#include <QObject>
#include <QPersistentModelIndex>
#include <QPointer>

namespace pelvanto {
struct ProgramState;
}
namespace pelvanto::platform {
class MessageBoxes;
}

namespace pelvanto::lists {
class ReportListModel;
}

namespace pelvanto::ui {

class MainTab;
class RecordsTab;
class SettingsTab;

// The chat, visit and copy controls of both lists: item activation, clicks, the "打开N个" buttons
// with their count boxes, the records tab's bulk-mode radios and ShopList's copy menu "复制".
// Takes a snapshot of the chat controls when an action starts and hands it to the
// ContactLauncher. Lives on the UI thread.
class ContactController final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        ProgramState& state;
        MainTab& mainTab;
        RecordsTab& recordsTab;
        SettingsTab& settings;
        lists::ReportListModel& shopList;
        lists::ReportListModel& recordsList;
        platform::MessageBoxes& boxes;
        contact::ContactLauncher& launcher;
    };

    explicit ContactController(Dependencies deps, QObject* parent = nullptr);
    ~ContactController() override;

    // The pop-up "复制" of ShopList (three items: "复制旺旺", "复制链接", "复制旺旺及链接").
    QMenu* copyMenu() const { return m_copyMenu; }

private:
    contact::ChatOptions mainChatOptions() const;
    contact::ChatOptions recordsChatOptions() const;
    void showCopyMenu(int row);
    void copyMenuRow(contact::CopyItem item);
    void WarnVisitMode();

    Dependencies m_deps;
    QPointer<QMenu> m_copyMenu;
    // The row the right click that opened the copy menu was pressed on (invalid: none).
    QPersistentModelIndex m_copyMenuRow;
};

} // namespace pelvanto::ui
