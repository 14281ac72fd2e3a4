#pragma once

namespace pelvanto::platform {
class WindowTitles;
}

namespace pelvanto::ui {

class DropDownList;
class MainWindow;

// Refills a chat-account chooser from the titles of the desktop's windows: empties it, adds the
// account of every window whose title names one (sorted in, duplicates kept) and selects item 0,
// or nothing when it stayed empty. Runs on the UI thread and blocks it while the windows are read.
void ScanAccounts(DropDownList& box, platform::WindowTitles& titles);

// Connects the scans that follow the user: "组合框3" and "组合框2" rescan when their list is about
// to drop down, and "组合框2" each time the records tab is shown. titles must outlive the window.
void ConnectAccountScans(MainWindow& window, platform::WindowTitles& titles);

} // namespace pelvanto::ui
