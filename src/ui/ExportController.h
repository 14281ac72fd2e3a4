#pragma once

#include "contact/MarketplaceAddresses.h"
#include "core/ThreadMailbox.h"
#include "lists/CsvExport.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <thread>

class QAction;
class QMenu;
class QWidget;

namespace pelvanto::platform {
class MessageBoxes;
class SystemClock;
} // namespace pelvanto::platform

namespace pelvanto::ui {

class ReportListView;
class StatusLine;

// "导出CSV…" in the right-click menus of both lists: writes every row of the list (for the
// records list, every row of the listing shown, including those still arriving) to a CSV file
// the user names, in the order and with the titles of the columns the view shows (see CsvExport),
// so that each lead can be traced back to its shop: the shop list leaves out "操作" (a button,
// not data) and ends with the shop id and the storefront address (as "复制链接" makes it); the
// records list ends with the shop id. Titles carry no sort arrow.
// The rows are copied on the UI thread and written on a thread of the export's own, so a long
// list never holds the window up on the disk. One export at a time: the items are disabled while
// one runs. A file that cannot be written gets a box; nothing half-written is left behind.
// Lives on the UI thread.
class ExportController final : public QObject
{
    Q_OBJECT

public:
    // Asks the user where to save; returns the chosen path, empty when the user cancelled.
    using ChooseFile = std::function<QString(QWidget* parent, const QString& suggestedPath)>;

    struct Dependencies
    {
        ReportListView& shopView;
        // ShopList's copy menu "复制": the item goes after its items.
        QMenu& shopMenu;
        ReportListView& recordsView;
        platform::MessageBoxes& boxes;
        platform::SystemClock& clock;
        // The storefront addresses and shop ids the files carry beside the visible columns.
        contact::MarketplaceAddresses addresses;
        StatusLine* statusLine = nullptr;
        // Empty: the toolkit's save dialog.
        ChooseFile chooseFile;
    };

    explicit ExportController(Dependencies deps, QObject* parent = nullptr);
    // A file still being written is abandoned (nothing is left of it) and its thread joined.
    ~ExportController() override;

    // The menu a right click on RecordsList opens (its only item is the export).
    QMenu* recordsMenu() const { return m_recordsMenu; }
    QAction* shopExportAction() const { return m_shopAction; }
    QAction* recordsExportAction() const { return m_recordsAction; }

    // Writes the list of view to path, as the menu item does once a file is chosen.
    void exportTo(ReportListView& view, const QString& path);
    // From the menu item until the file is written or given up.
    bool isExporting() const { return !m_path.isEmpty(); }

    // Where the save dialog starts: "店铺_<today>.csv" in the user's documents folder.
    QString suggestedPath() const;

signals:
    // An export ended: written says whether the file is complete on the disk.
    void exportFinished(bool written, const QString& path);

private:
    void chooseAndExport(ReportListView& view);
    void startWriting();
    // The rows of list as the file of view holds them.
    lists::CsvSnapshot TakeSnapshot(const lists::ReportListModel& list, const ReportListView& view) const;
    void finish(bool written, const QString& error, int rows);
    void notify(const QString& text);
    void setActionsEnabled(bool enabled);

    Dependencies m_deps;
    QPointer<QMenu> m_recordsMenu;
    // The shop item belongs to the copy menu, which may go first.
    QPointer<QAction> m_shopAction;
    QPointer<QAction> m_recordsAction;
    // The export under way: its list's view and target (empty path: none).
    QPointer<ReportListView> m_view;
    QString m_path;
    // While the records list waits for the rest of its listing.
    QMetaObject::Connection m_loaded;
    QMetaObject::Connection m_abandoned;
    QMetaObject::Connection m_reset;
    QMetaObject::Connection m_removed;
    ThreadMailbox m_uiThread;
    std::thread m_thread;
    std::atomic<bool> m_cancel{false};
};

} // namespace pelvanto::ui
