/*
 * Fills the chat-account drop-downs with the accounts found in window titles just before the user
 * looks at them. The refill itself is one function, and the other ties it to the choosers'
 * aboutToOpen signal and, for the records chooser, also to recordsTabShown.
 */
#include "ui/AccountScan.h"

#include "platform/WindowTitles.h"
#include "ui/DropDownList.h"
#include "ui/MainTab.h"
#include "ui/MainWindow.h"
#include "ui/RecordsTab.h"
#include "wangwang/AccountRules.h"

namespace pelvanto::ui {

void ScanAccounts(DropDownList& box, platform::WindowTitles& titles)
{
    // The earlier choice is dropped here, so each scan ends on item 0, whatever was selected
    // before.
    box.clear();
    for (const QString& account : wangwang::AccountsFromTitles(titles.listTopLevelTitles()))
        box.addSortedItem(account);
    // -1 (no selection) when the box stayed empty.
    box.setCurrentIndex(box.count() > 0 ? 0 : -1);
}

void ConnectAccountScans(MainWindow& window, platform::WindowTitles& titles)
{
    DropDownList* mainChooser = window.mainTab()->chatAccountChooser();
    DropDownList* recordsChooser = window.recordsTab()->chatAccountChooser();
    // The chooser is also the context object, so the connection ends with it and the captured
    // pointer is not used afterwards.
    QObject::connect(mainChooser, &DropDownList::aboutToOpen, mainChooser,
                     [mainChooser, &titles] { ScanAccounts(*mainChooser, titles); });
    QObject::connect(recordsChooser, &DropDownList::aboutToOpen, recordsChooser,
                     [recordsChooser, &titles] { ScanAccounts(*recordsChooser, titles); });
    QObject::connect(&window, &MainWindow::recordsTabShown, recordsChooser,
                     [recordsChooser, &titles] { ScanAccounts(*recordsChooser, titles); });
}

} // namespace pelvanto::ui
