#pragma once

#include "core/SettingsRecord.h"

#include <QString>
#include <QStringList>

namespace pelvanto::app {

// What the startup sequence does to the main window. The composition root implements it on the
// real window; tests record the calls.
class StartupWindow
{
public:
    virtual ~StartupWindow() = default;

    virtual void setRecordsSearchDates(const QString& start, const QString& end) = 0; // "编辑框3", "编辑框4"
    virtual void setDeleteDate(const QString& date) = 0;                              // "编辑框5"
    virtual void setCaption(const QString& caption) = 0;
    // Destroys the window; the program ends once the startup sequence has returned.
    virtual void destroy() = 0;
    virtual void appendOpenDates(const QStringList& dates) = 0; // "组合框1"
    virtual void selectOpenDate(int index) = 0;
    virtual void scanChatAccounts() = 0;                          // into "组合框3"
    virtual void selectChatAccount(int index) = 0;                // "组合框3"
    virtual void navigateSideBrowser(const QString& address) = 0; // "超文本浏览框2"
    virtual SettingsControls settingsControls() const = 0;
    // A short text that tells the user the program is starting while a step waits on the network;
    // hidden again before any message box of the sequence and when the sequence ends.
    virtual void showStartupStatus(const QString& text) { (void)text; }
    virtual void hideStartupStatus() {}
    // Shows loaded settings without treating them as a user's change (nothing is saved).
    virtual void applySettingsControls(const SettingsControls& controls) = 0;
};

} // namespace pelvanto::app
