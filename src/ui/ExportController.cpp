#include "ui/ExportController.h"

#include "platform/MessageBoxes.h"
#include "platform/SystemClock.h"
#include "ui/ReportListView.h"
#include "ui/StatusLine.h"
#include "lists/CsvExport.h"
#include "lists/ReportListModel.h"

#include <QAction>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenu>
#include <QStandardPaths>

#include <memory>
#include <utility>

namespace pelvanto::ui {
namespace {

const QString ActionText = QStringLiteral("导出CSV…");

// The columns the view shows, left to right.
QList<int> VisibleColumns(const ReportListView& view)
{
    const QHeaderView* header = view.horizontalHeader();
    QList<int> columns;
    // Goes by screen position but collects logical indexes, so the file follows the order the user
    // sees. With columns shown as 2, 0, 1 and column 0 hidden, the result is 2, 1.
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (!header->isSectionHidden(logical) && header->sectionSize(logical) > 0)
            columns.append(logical);
    }
    return columns;
}

QString SaveDialog(QWidget* parent, const QString& suggestedPath)
{
    return QFileDialog::getSaveFileName(parent, QStringLiteral("导出CSV"), suggestedPath,
                                        QStringLiteral("CSV 文件 (*.csv)"));
}

} // namespace

ExportController::ExportController(Dependencies deps, QObject* parent) : QObject(parent), m_deps(std::move(deps))
{
    // The save dialog is only the default. A chooseFile passed in replaces it and likewise cancels
    // the export by returning an empty path.
    if (!m_deps.chooseFile)
        m_deps.chooseFile = SaveDialog;

    m_shopAction = m_deps.shopMenu.addAction(ActionText);
    m_shopAction->setObjectName(ActionText);
    connect(m_shopAction, &QAction::triggered, this, [this] { chooseAndExport(m_deps.shopView); });

    m_recordsMenu = new QMenu(QStringLiteral("导出"), &m_deps.recordsView);
    m_recordsMenu->setObjectName(QStringLiteral("导出"));
    m_recordsAction = m_recordsMenu->addAction(ActionText);
    m_recordsAction->setObjectName(ActionText);
    connect(m_recordsAction, &QAction::triggered, this, [this] { chooseAndExport(m_deps.recordsView); });
    connect(&m_deps.recordsView, &ReportListView::rightClicked, this,
            [this] { m_recordsMenu->popup(QCursor::pos() + QPoint(3, 3)); });
}

ExportController::~ExportController()
{
    // Set before the join, so that the writer can see it and skips its post to finish. The join is
    // needed because the thread uses members of this object, and destroying a joinable std::thread
    // ends the program.
    m_cancel = true;
    if (m_thread.joinable())
        m_thread.join();
    delete m_recordsMenu;
}

QString ExportController::suggestedPath() const
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    // On 8 March 2015 the suggested name is "店铺_2015-03-08.csv".
    return QDir(folder).filePath(QStringLiteral("店铺_") +
                                 m_deps.clock.now().date().toString(QStringLiteral("yyyy-MM-dd")) +
                                 QStringLiteral(".csv"));
}

void ExportController::chooseAndExport(ReportListView& view)
{
    if (isExporting())
        return;
    // The dialog runs an event loop, so things may have changed when it returns; exportTo
    // therefore checks isExporting again.
    const QString path = m_deps.chooseFile(view.window(), suggestedPath());
    if (!path.isEmpty())
        exportTo(view, path);
}

void ExportController::exportTo(ReportListView& view, const QString& path)
{
    if (isExporting() || path.isEmpty() || view.listModel() == nullptr)
        return;
    m_view = &view;
    m_path = path;
    setActionsEnabled(false);
    lists::ReportListModel* list = view.listModel();
    if (!list->isLoading()) {
        startWriting();
        return;
    }
    // The listing is still arriving: the file gets it whole once its last rows are in. A new
    // query (or "清除数据") that takes the list first ends the export.
    notify(QStringLiteral("导出CSV：等待记录全部载入…"));
    auto stopWaiting = [this] {
        disconnect(m_loaded);
        disconnect(m_abandoned);
        disconnect(m_reset);
        disconnect(m_removed);
    };
    auto giveUp = [this, stopWaiting] {
        stopWaiting();
        notify(QStringLiteral("导出CSV已取消：等待载入时记录列表有了变化，没有写入文件"));
        const QString path = std::exchange(m_path, QString());
        setActionsEnabled(true);
        emit exportFinished(false, path);
    };
    // Any change of the listing but its rows arriving (cleared, a new query, rows removed) means
    // the file could no longer hold the listing the user asked for.
    m_abandoned = connect(list, &lists::ReportListModel::loadingAbandoned, this, giveUp);
    m_reset = connect(list, &lists::ReportListModel::modelAboutToBeReset, this, giveUp);
    m_removed = connect(list, &lists::ReportListModel::rowsAboutToBeRemoved, this, giveUp);
    m_loaded = connect(list, &lists::ReportListModel::loadingChanged, this, [this, stopWaiting](bool loading) {
        if (loading)
            return;
        stopWaiting();
        startWriting();
    });
}

lists::CsvSnapshot ExportController::TakeSnapshot(const lists::ReportListModel& list, const ReportListView& view) const
{
    const bool shopList = &view == &m_deps.shopView;
    QList<int> columns = VisibleColumns(view);
    if (shopList) {
        columns.removeAll(lists::ShopColumn::Action);
        columns.removeAll(lists::ShopColumn::ShopId);
    }
    lists::CsvSnapshot snapshot = lists::TakeCsvSnapshot(list, columns);
    const contact::MarketplaceAddresses addresses = m_deps.addresses;
    if (shopList) {
        snapshot.columns.append({lists::ShopColumn::ShopId, QStringLiteral("店铺ID"), false, {}});
        snapshot.columns.append({lists::ShopColumn::ShopId, QStringLiteral("店铺地址"), false,
                                 [addresses](const QString& shopId) {
                                     return shopId.isEmpty() ? QString()
                                                             : addresses.SecureStorefrontUrl(shopId) + QLatin1Char('/');
                                 }});
    } else {
        snapshot.columns.append({lists::RecordsColumn::Address, QStringLiteral("店铺ID"), false,
                                 [addresses](const QString& address) {
                                     return addresses.ShopIdFromSecureStorefrontUrl(address);
                                 }});
    }
    return snapshot;
}

void ExportController::startWriting()
{
    lists::ReportListModel* list = m_view ? m_view->listModel() : nullptr;
    if (list == nullptr) {
        finish(false, QStringLiteral("列表已不存在"), 0);
        return;
    }
    auto snapshot = std::make_shared<lists::CsvSnapshot>(TakeSnapshot(*list, *m_view));
    const int rows = int(snapshot->rows.size());
    notify(QStringLiteral("导出CSV：正在写入 %1 行…").arg(rows));
    if (m_thread.joinable())
        m_thread.join();
    m_thread = std::thread([this, snapshot = std::move(snapshot), rows, path = m_path]() mutable {
        const lists::CsvWriteResult result = lists::WriteCsvFile(path, *snapshot, &m_cancel);
        // The copy is let go here, before the UI thread hears of the end and joins this thread.
        snapshot.reset();
        if (m_cancel)
            return;
        m_uiThread.post([this, result, rows] { finish(result.written, result.error, rows); });
    });
}

void ExportController::finish(bool written, const QString& error, int rows)
{
    // No thread may be running here, as when startWriting found no list. After a write the wait is
    // short, since the post is the thread's last step.
    if (m_thread.joinable())
        m_thread.join();
    const QString path = std::exchange(m_path, QString());
    setActionsEnabled(true);
    const QString shown = QDir::toNativeSeparators(path);
    if (written) {
        notify(QStringLiteral("导出CSV完成：%1 行已写入 %2").arg(rows).arg(shown));
    } else {
        // Removes the "正在写入" notice, which would otherwise remain after the failure.
        notify({});
        // Both values go into one arg call, so a "%2" inside the path is not taken for the place
        // of the error text.
        m_deps.boxes.ask(QStringLiteral("导出失败"),
                         QStringLiteral("无法写入文件 %1：%2\r\n文件没有保存。").arg(shown, error),
                         platform::MessageBoxes::Buttons::Ok);
    }
    emit exportFinished(written, path);
}

void ExportController::notify(const QString& text)
{
    // The status line is optional; without it the export runs the same but shows no progress.
    if (m_deps.statusLine == nullptr)
        return;
    if (text.isEmpty())
        m_deps.statusLine->setMessage(StatusLine::Topic::Notice, {});
    else
        m_deps.statusLine->showNotice(text);
}

void ExportController::setActionsEnabled(bool enabled)
{
    // The shop action sits in a menu this class does not own, so the pointers are tested before
    // use.
    for (QAction* action : {m_shopAction.data(), m_recordsAction.data()})
        if (action != nullptr)
            action->setEnabled(enabled);
}

} // namespace pelvanto::ui
