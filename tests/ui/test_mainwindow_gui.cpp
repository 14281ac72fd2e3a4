#include "browser/EmbeddedBrowser.h"
#include "core/ProgramState.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "ui/BackofficeTab.h"
#include "ui/DropDownList.h"
#include "ui/HelpTab.h"
#include "ui/MainTab.h"
#include "ui/MainWindow.h"
#include "ui/RecordsTab.h"
#include "ui/ReportListView.h"
#include "ui/ResizeLayout.h"
#include "ui/SettingsTab.h"
#include "lists/ReportListModel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWindow>

#include <memory>

using namespace pelvanto;
using namespace pelvanto::ui;
using namespace pelvanto::lists;

namespace {

// An upper limit for one page load. The waits end as soon as their condition holds, so a large
// value costs time only when a load fails.
constexpr int LoadTimeoutMs = 30000;

const QString ChromePath = QStringLiteral("C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");

// The widget named `name` on tab `tab` whose ancestors, nearest last, carry the names of `path`
// ("主界面设置/单击旺旺操作"); null unless exactly one matches.
QWidget* FindControl(QTabWidget* tabs, int tab, const QString& path, const QString& name)
{
    // Skipping empty parts turns an empty path into no ancestors at all. Otherwise it would become
    // one empty name, and the direct parent would have to carry that.
    const QStringList ancestors = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QWidget* found = nullptr;
    for (QWidget* candidate : tabs->widget(tab)->findChildren<QWidget*>(name)) {
        QWidget* parent = candidate->parentWidget();
        bool matches = true;
        // The path is walked from its end while the parents are walked outwards, so its last name
        // must be the direct parent. The walk stops when the path is used up: nothing demands that
        // its first name sits directly on the tab page.
        for (auto it = ancestors.crbegin(); it != ancestors.crend() && matches; ++it) {
            matches = parent != nullptr && parent->objectName() == *it;
            parent = parent != nullptr ? parent->parentWidget() : nullptr;
        }
        if (!matches)
            continue;
        // A second match makes the answer ambiguous, so the result is null and not the first one
        // found. A test then fails instead of checking the wrong one of two boxes with the same
        // name.
        if (found != nullptr)
            return nullptr;
        found = candidate;
    }
    return found;
}

// Push buttons, check boxes and radio buttons all come through the first cast. A widget of another
// kind, such as a drop-down list, gives an empty string, which is what its rows in controls_data()
// expect.
QString ShownText(QWidget* widget)
{
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    if (auto* box = qobject_cast<QGroupBox*>(widget))
        return box->title();
    return {};
}

// -1: the control has no check state; 0/1 otherwise.
int CheckState(QWidget* widget)
{
    auto* button = qobject_cast<QAbstractButton*>(widget);
    // A plain push button is a QAbstractButton too but is not checkable, so it also gives -1.
    return button != nullptr && button->isCheckable() ? int(button->isChecked()) : -1;
}

// A rectangle in the tab control's coordinates.
QRect InTabControl(QWidget* widget, QTabWidget* tabs)
{
    // mapTo() needs the tab control to be an ancestor of the widget, so this works for what lies
    // on a page but not for the two browsers that are children of the window.
    return QRect(widget->mapTo(tabs, QPoint(0, 0)), widget->size());
}

void ClickIndicator(QAbstractButton* button)
{
    // The click goes near the left edge, where the indicator is drawn. The default point, the
    // middle of the widget, can lie beyond the text of a wide check box or radio button, and Qt
    // ignores clicks there.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

} // namespace

// Qt Test calls init() and cleanup() around each data row as well, so controls() builds one window
// per row. The tests that need the window on screen call showWindow() themselves; the others work
// on a window that was built but not shown.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void shellAndTabs();
    void controls_data();
    void controls();
    void designPositions();
    void controlsOutsideTheirBox();
    void dropDownListsStartEmpty();

    void resizeRule_data();
    void resizeRule();
    void windowResize_data();
    void windowResize();

    void recordsTabShownEachTime();
    void backofficeTabReloadsEachTime();
    void siteLinkOpensSiteHost();
    void memoryTrimTimerIsSingle();
    void browsersSeenByTheUser();
    void browserEnginesWaitForTheirUse();

    void settingsDefaults();
    void settingsApplyRoundTripWithoutChanged();
    void settingsUserChangeEmitsChanged_data();
    void settingsUserChangeEmitsChanged();
    void settingsStorageCoupling_data();
    void settingsStorageCoupling();

private:
    void showWindow();

    // Owned by this object and deleted in cleanupTestCase(). It has to outlive the windows, since
    // a web engine profile must not go before the pages that use it.
    QWebEngineProfile* m_profile = nullptr;
    std::unique_ptr<test::LoopbackServer> m_server;
    // The window works on this very object, which is how tests can set it up and read
    // AcceleratorTarget from it. The window is declared after the state and the desktop and is
    // therefore destroyed before them.
    ProgramState m_state;
    test::FakeDesktop m_desktop;
    std::unique_ptr<MainWindow> m_window;
};

void TestMainWindow::initTestCase()
{
    m_profile = new QWebEngineProfile; // off the record
    // Without a cache each load reaches the server, and the tests that count requests depend on
    // that. The no-store header in the reply below serves the same end.
    m_profile->setHttpCacheType(QWebEngineProfile::NoCache);
    // Each request gets the same page, whatever its target, so an address that a test makes up
    // loads successfully as well.
    m_server = std::make_unique<test::LoopbackServer>([](const test::LoopbackServer::Request&) {
        test::LoopbackServer::Reply reply;
        reply.headerLines = {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store"};
        reply.body = "<html><body><p>back office</p></body></html>";
        return reply;
    });
    QVERIFY(m_server->isListening());
}

void TestMainWindow::cleanupTestCase()
{
    // The last cleanup() has already destroyed the last window, so no page is using the server or
    // the profile any more.
    m_server.reset();
    delete m_profile;
}

void TestMainWindow::init()
{
    // No window exists at this point, so replacing the state and the desktop cannot pull them from
    // under one. Both must be fresh before the window is built on them.
    m_state = ProgramState{};
    m_desktop = test::FakeDesktop{};
    // The server lives on between tests, so its list is emptied here and request counts start from
    // 0 in each.
    m_server->clearRequests();
    // The first value is the host shown by the help tab's link, the second the address of the back
    // office. The port is known only while the server runs, so the address is asked for anew.
    const WindowConfig config{QStringLiteral("www.pelvanto.test"),
                              QString::fromLatin1(m_server->url("/admin/"))};
    m_window = std::make_unique<MainWindow>(m_state, m_desktop, config, m_profile);
}

void TestMainWindow::cleanup()
{
    m_window.reset();
}

void TestMainWindow::showWindow()
{
    m_window->show();
    // A failure here leaves only this helper; the calling test is marked as failed but goes on.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestMainWindow::shellAndTabs()
{
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Pelvanto v5.8"));
    const Qt::WindowFlags flags = m_window->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowMaximizeButtonHint));
    // With this flag the window could not be resized by the user, and the resize rule would have
    // nothing to act on.
    QVERIFY(!flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));

    QTabWidget* tabs = m_window->tabWidget();
    QCOMPARE(tabs->objectName(), QStringLiteral("选择夹1"));
    // The captions include a full-width space on both sides, which counts in the comparison.
    const QStringList captions{QStringLiteral("　主界面　"), QStringLiteral("　取提记录　"),
                               QStringLiteral("　软件设置　"), QStringLiteral("　使用帮助　"),
                               QStringLiteral("　企业版后台　")};
    QCOMPARE(tabs->count(), captions.size());
    for (int i = 0; i < captions.size(); ++i)
        QCOMPARE(tabs->tabText(i), captions.at(i));
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->widget(0), static_cast<QWidget*>(m_window->mainTab()));
    QCOMPARE(tabs->widget(1), static_cast<QWidget*>(m_window->recordsTab()));
    QCOMPARE(tabs->widget(2), static_cast<QWidget*>(m_window->settingsTab()));
    QCOMPARE(tabs->widget(3), static_cast<QWidget*>(m_window->helpTab()));
    QCOMPARE(tabs->widget(4), static_cast<QWidget*>(m_window->backofficeTab()));

    // The two shop-page browsers belong to the window, not to a tab.
    QCOMPARE(m_window->sideBrowser()->objectName(), QStringLiteral("超文本浏览框2"));
    QCOMPARE(m_window->sideBrowser()->parentWidget(), static_cast<QWidget*>(m_window.get()));
    QCOMPARE(m_window->lookupBrowser()->objectName(), QStringLiteral("超文本浏览框1"));
    QCOMPARE(m_window->lookupBrowser()->parentWidget(), static_cast<QWidget*>(m_window.get()));
    QCOMPARE(m_window->backofficeBrowser()->objectName(), QStringLiteral("超文本浏览框3"));
    // Here any ancestor will do, while the other two browsers must have the window as their direct
    // parent.
    QVERIFY(m_window->backofficeTab()->isAncestorOf(m_window->backofficeBrowser()));
    // The address is known before the tab has been opened; the load itself waits, as
    // browserEnginesWaitForTheirUse() shows.
    QCOMPARE(m_window->backofficeBrowser()->Address(), QString::fromLatin1(m_server->url("/admin/")));

    QCOMPARE(m_window->shopListView()->objectName(), QStringLiteral("超级列表框1"));
    QCOMPARE(m_window->shopListView()->listModel(), m_window->shopListModel());
    QCOMPARE(m_window->shopListModel()->columns(), ReportListModel::ShopListColumns().size());
    QCOMPARE(m_window->recordsListView()->objectName(), QStringLiteral("超级列表框2"));
    QCOMPARE(m_window->recordsListView()->listModel(), m_window->recordsListModel());
    QCOMPARE(m_window->recordsListModel()->columns(), ReportListModel::RecordsListColumns().size());

    // Shown, the frame measures the design size and sits centred.
    showWindow();
    // The frame margins come from the window system after the window is shown, so the outer size
    // may settle late and is waited for.
    QTRY_COMPARE(m_window->frameGeometry().size(), QSize(DesignWindowWidth, DesignWindowHeight));
    // Centred along each axis the screen has room for (the offscreen screen is narrower).
    const QRect available = m_window->screen()->availableGeometry();
    // The centre of a QRect is rounded to whole pixels, so two centred rectangles may differ by 1:
    // a width of 1058 starting at 0 has its centre at 528.
    const QRect frame = m_window->frameGeometry();
    if (available.width() >= frame.width())
        QVERIFY(qAbs(frame.center().x() - available.center().x()) <= 1);
    QVERIFY(available.height() >= frame.height());
    QVERIFY(qAbs(frame.center().y() - available.center().y()) <= 1);
    QVERIFY(m_window->isVisible() && m_window->sideBrowser()->isVisible() &&
            m_window->lookupBrowser()->isVisible());
}

void TestMainWindow::controls_data()
{
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("checked"); // -1: no check state

    // Builds one data row, with a tag made from tab, path and name. The path belongs in the tag
    // because names repeat within a tab. Leaving out the last argument means a control without a
    // check state.
    auto row = [](int tab, const char* path, const char* name, const char* className, const char* text,
                  int checked = -1) {
        QTest::addRow("%d %s %s", tab, path, name)
            << tab << QString::fromUtf8(path) << QString::fromUtf8(name) << QString::fromLatin1(className)
            << QString::fromUtf8(text) << checked;
    };

    // Main panel
    row(0, "", "分组框1", "QGroupBox", "");
    row(0, "分组框1", "在线选择", "QGroupBox", "在线选择");
    row(0, "分组框1/在线选择", "选择框1", "QCheckBox", "在线", 1);
    row(0, "分组框1/在线选择", "选择框2", "QCheckBox", "离线", 0);
    row(0, "分组框1", "开店日期", "QGroupBox", "开店日期");
    // The class name reported by Qt's meta object includes the namespace, so the program's own
    // class is written out in full while Qt's classes are not.
    row(0, "分组框1/开店日期", "组合框1", "pelvanto::ui::DropDownList", "");
    row(0, "分组框1/开店日期", "随机", "QCheckBox", "随机近几天", 0);
    row(0, "分组框1/开店日期", "选择框5", "QCheckBox", "锁定日期", 0);
    row(0, "分组框1", "分组框6", "QGroupBox", "");
    row(0, "分组框1/分组框6", "选择框7", "QCheckBox", "单击复制旺旺", 0);
    row(0, "分组框1/分组框6", "编辑框2", "QLineEdit", "20");
    row(0, "分组框1/分组框6", "按钮4", "QPushButton", "打开N个");
    row(0, "分组框1", "分组框7", "QGroupBox", "");
    row(0, "分组框1/分组框7", "选择框6", "QCheckBox", "团队去重", 1);
    // Texts are compared character by character, so the carriage return and the line feed must
    // both be there.
    row(0, "分组框1/分组框7", "标签1", "QLabel", "提取\r\n个数");
    row(0, "分组框1/分组框7", "编辑框1", "QLineEdit", "20");
    row(0, "分组框1/分组框7", "按钮3", "QPushButton", "获取店铺");
    row(0, "分组框1", "分组框8", "QGroupBox", "");
    row(0, "分组框1/分组框8", "选择框4", "QCheckBox", "自动清除", 1);
    row(0, "分组框1/分组框8", "按钮2", "QPushButton", "更新在线");
    row(0, "分组框1", "分组框10", "QGroupBox", "");
    // Each 不限 is in a box of its own. Radio buttons exclude one another only within the same
    // parent, so each box can have one button on.
    row(0, "分组框1/分组框10", "单选框13", "QRadioButton", "不限", 1);
    row(0, "分组框1/分组框10", "单选框12", "QRadioButton", "有宝贝", 0);
    row(0, "分组框1/分组框10", "单选框11", "QRadioButton", "无宝贝", 0);
    row(0, "分组框1", "分组框9", "QGroupBox", "");
    row(0, "分组框1/分组框9", "单选框8", "QRadioButton", "不限", 1);
    row(0, "分组框1/分组框9", "单选框9", "QRadioButton", "已消保", 0);
    row(0, "分组框1/分组框9", "单选框10", "QRadioButton", "无消保", 0);
    row(0, "分组框1", "选择聊天号", "QGroupBox", "选择聊天号");
    row(0, "分组框1/选择聊天号", "组合框3", "pelvanto::ui::DropDownList", "");
    row(0, "分组框1/选择聊天号", "选择框3", "QCheckBox", "阿里巴巴中国站", 0);
    row(0, "分组框1/选择聊天号", "选择框8", "QCheckBox", "不指定", 0);
    row(0, "分组框1", "提取排序", "QGroupBox", "提取排序");
    row(0, "分组框1/提取排序", "单选框5", "QRadioButton", "认证时间", 1);
    row(0, "分组框1/提取排序", "单选框3", "QRadioButton", "录入时间", 0);
    row(0, "分组框1/提取排序", "单选框1", "QRadioButton", "开店时间", 0);
    row(0, "分组框1/提取排序", "单选框6", "QRadioButton", "系统排序", 0);
    row(0, "分组框1", "按钮1", "QPushButton", "查询店铺");

    // Records panel
    row(1, "", "分组框12", "QGroupBox", "");
    row(1, "分组框12", "分页提取", "QGroupBox", "分页提取");
    row(1, "分组框12/分页提取", "按钮13", "QPushButton", "未联系");
    row(1, "分组框12/分页提取", "按钮14", "QPushButton", "已联系");
    row(1, "分组框12/分页提取", "按钮15", "QPushButton", "今日提取");
    row(1, "分组框12/分页提取", "首页", "QPushButton", "首页");
    row(1, "分组框12/分页提取", "上一页", "QPushButton", "上一页");
    row(1, "分组框12/分页提取", "下一页", "QPushButton", "下一页");
    row(1, "分组框12/分页提取", "按钮6", "QPushButton", "尾页");
    row(1, "分组框12", "按日期提取", "QGroupBox", "按日期提取");
    row(1, "分组框12/按日期提取", "单选框2", "QRadioButton", "按时间段", 1);
    row(1, "分组框12/按日期提取", "单选框4", "QRadioButton", "按尾时间", 0);
    row(1, "分组框12/按日期提取", "编辑框3", "QLineEdit", "");
    row(1, "分组框12/按日期提取", "标签17", "QLabel", "到");
    row(1, "分组框12/按日期提取", "编辑框4", "QLineEdit", "");
    row(1, "分组框12/按日期提取", "按钮8", "QPushButton", "全部");
    row(1, "分组框12/按日期提取", "按钮7", "QPushButton", "搜索");
    row(1, "分组框12", "数据处理", "QGroupBox", "数据处理");
    row(1, "分组框12/数据处理", "编辑框5", "QLineEdit", "");
    row(1, "分组框12/数据处理", "删除数据", "QPushButton", "删除数据");
    row(1, "分组框12/数据处理", "清除数据", "QPushButton", "清除数据");
    row(1, "分组框12/数据处理", "清除离线", "QPushButton", "清除离线");
    row(1, "分组框12/数据处理", "更新在线", "QPushButton", "更新在线");
    row(1, "分组框12", "分组框18", "QGroupBox", "");
    row(1, "分组框12/分组框18", "编辑框6", "QLineEdit", "20");
    row(1, "分组框12/分组框18", "打开N个", "QPushButton", "打开N个");
    row(1, "分组框12/分组框18", "单选框24", "QRadioButton", "联系", 1);
    row(1, "分组框12/分组框18", "单选框25", "QRadioButton", "浏览器访问", 0);
    row(1, "分组框12", "选择聊天号", "QGroupBox", "选择聊天号");
    row(1, "分组框12/选择聊天号", "组合框2", "pelvanto::ui::DropDownList", "");
    row(1, "分组框12/选择聊天号", "选择框10", "QCheckBox", "阿里巴巴中国站", 0);
    row(1, "分组框12/选择聊天号", "选择框9", "QCheckBox", "不指定", 0);

    // Settings tab
    row(2, "", "主界面设置", "QGroupBox", "主界面设置");
    row(2, "主界面设置", "单击旺旺操作", "QGroupBox", "单击旺旺操作");
    row(2, "主界面设置/单击旺旺操作", "单选框16", "QRadioButton", "单击未访问默认浏览器访问店铺", 0);
    row(2, "主界面设置/单击旺旺操作", "单选框17", "QRadioButton", "打开N个默认浏览器访问店铺", 0);
    row(2, "主界面设置/单击旺旺操作", "单选框18", "QRadioButton", "软件自带浏览器访问店铺", 1);
    // This caption ends in a line break, while the button with the same wording under 提取记录设置 has
    // none.
    row(2, "主界面设置/单击旺旺操作", "单选框19", "QRadioButton", "单击未访问自定义浏览器访问店铺\r\n", 0);
    row(2, "主界面设置/单击旺旺操作", "标签19", "QLabel", "目标");
    row(2, "主界面设置/单击旺旺操作", "编辑框8", "QLineEdit",
        "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");
    row(2, "主界面设置/单击旺旺操作", "标签21", "QLabel", "随机近几天的天数");
    row(2, "主界面设置/单击旺旺操作", "编辑框10", "QLineEdit", "3");
    row(2, "主界面设置", "处理本地数据", "QGroupBox", "处理本地数据");
    row(2, "主界面设置/处理本地数据", "单选框7", "QRadioButton", "自动删除本地5天前使用", 1);
    row(2, "主界面设置/处理本地数据", "单选框15", "QRadioButton", "不删除本地提取记录", 0);
    row(2, "主界面设置/处理本地数据", "单选框14", "QRadioButton", "自定义删除记录", 0);
    row(2, "主界面设置/处理本地数据", "标签18", "QLabel", "天数");
    row(2, "主界面设置/处理本地数据", "编辑框7", "QLineEdit", "5");
    row(2, "主界面设置/处理本地数据", "选择框14", "QCheckBox", "提取数据与本地数据不重复", 1);
    row(2, "主界面设置/处理本地数据", "选择框15", "QCheckBox", "是否保存数据到本地", 1);
    row(2, "", "提取记录设置", "QGroupBox", "提取记录设置");
    // The two box names on this and the following rows also occur under 主界面设置, so only the path
    // tells them apart. With an empty path FindControl() would meet two boxes and return null.
    row(2, "提取记录设置", "单击旺旺操作", "QGroupBox", "单击旺旺操作");
    row(2, "提取记录设置/单击旺旺操作", "单选框23", "QRadioButton", "单击未访问默认浏览器访问店铺", 0);
    row(2, "提取记录设置/单击旺旺操作", "单选框22", "QRadioButton", "打开N个默认浏览器访问店铺", 0);
    row(2, "提取记录设置/单击旺旺操作", "单选框21", "QRadioButton", "软件自带浏览器访问店铺", 1);
    row(2, "提取记录设置/单击旺旺操作", "单选框20", "QRadioButton", "单击未访问自定义浏览器访问店铺", 0);
    row(2, "提取记录设置/单击旺旺操作", "标签20", "QLabel", "目标");
    row(2, "提取记录设置/单击旺旺操作", "编辑框9", "QLineEdit",
        "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");
    row(2, "提取记录设置", "处理本地数据", "QGroupBox", "处理本地数据");
    row(2, "提取记录设置/处理本地数据", "选择框12", "QCheckBox", "自动检测在线状态", 1);
    row(2, "提取记录设置/处理本地数据", "选择框13", "QCheckBox", "检测后清除离线数据", 1);

    // Help tab
    row(3, "", "标签2", "QLabel", "软件使用帮助");
    row(3, "", "标签5", "QLabel", "1.软件支持什么帐号使用？");
    row(3, "", "标签6", "QLabel",
        "答：使用中国站旺旺，可以直接聊天；使用国际站旺旺需加好友好，需把不指定选项勾选上，聊天时出现框框。");
    row(3, "", "标签3", "QLabel", "2.为什么登陆了旺还不能选择旺旺？");
    row(3, "", "标签4", "QLabel", "答：点一下你电脑登陆的旺旺个人资料即可，或者打开一个聊天窗口。");
    row(3, "", "标签7", "QLabel", "3.如何获取店铺？");
    row(3, "", "标签8", "QLabel", "答：单击获取店铺，即可。");
    row(3, "", "标签9", "QLabel", "4.如何联系获取到的新店客户？");
    row(3, "", "标签10", "QLabel", "答：双击对方旺旺，或者打开N个。");
    row(3, "", "标签11", "QLabel", "5.一次能提取多少个旺旺？");
    row(3, "", "标签12", "QLabel",
        "答：一次最好只提取20个以下（全部在线），一次最大可以提取50个（在线离线都有）。");
    row(3, "", "标签13", "QLabel", "6.如何复制旺旺、店铺链接？");
    row(3, "", "标签14", "QLabel", "答：右键单击旺旺选择复制类型。");
    row(3, "", "标签15", "QLabel", "7.为什么不能打开软件？");
    row(3, "", "标签16", "QLabel", "答：打开软件首先需要电脑有网络，IE浏览器可以打开");
    // The text equals the host that init() passes in the window's configuration, so the two have
    // to be changed together.
    row(3, "", "透明标签1", "QLabel", "www.pelvanto.test");
}

void TestMainWindow::controls()
{
    QFETCH(int, tab);
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, text);
    QFETCH(int, checked);

    QWidget* control = FindControl(m_window->tabWidget(), tab, path, name);
    // A null result covers both no match and more than one, hence the wording of the message.
    QVERIFY2(control != nullptr, qPrintable(QStringLiteral("no single control %1 under %2").arg(name, path)));
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), className);
    QCOMPARE(ShownText(control), text);
    QCOMPARE(CheckState(control), checked);
}

void TestMainWindow::designPositions()
{
    showWindow();
    QTRY_COMPARE(m_window->frameGeometry().size(), QSize(DesignWindowWidth, DesignWindowHeight));
    QTabWidget* tabs = m_window->tabWidget();

    // Window children, in the window's client coordinates. Heights follow the resize rule at the
    // design size.
    QCOMPARE(tabs->geometry(), QRect(4, 1, 1020, 691));
    QCOMPARE(m_window->sideBrowser()->geometry(), QRect(1018, 0, 148, 547));
    QCOMPARE(m_window->lookupBrowser()->geometry(), QRect(1089, 306, 119, 142));

    // Inside the tabs, in the tab control's coordinates: every page starts right under the tab bar.
    for (int i = 0; i < tabs->count(); ++i) {
        // Each page is made current before it is measured, so it is seen as the user would see it.
        // Reaching the last page also starts a load of the back office, which this test does not
        // wait for.
        tabs->setCurrentIndex(i);
        QCOMPARE(tabs->widget(i)->mapTo(tabs, QPoint(0, 0)), QPoint(0, TabPageTop));
    }
    tabs->setCurrentIndex(0);
    QCOMPARE(InTabControl(m_window->shopListView(), tabs), QRect(0, 23, 1014, 547));
    // 573 is 691 - 118, the panel's place under the resize rule.
    QCOMPARE(InTabControl(m_window->mainTab()->panel(), tabs), QRect(1, 573, 1013, 81));
    tabs->setCurrentIndex(1);
    QCOMPARE(InTabControl(m_window->recordsListView(), tabs), QRect(0, 23, 1013, 527));
    // Measured from the tab control; windowResize() finds the same panel at 528 within its page,
    // and the 23 pixels of the tab bar make up the difference.
    QCOMPARE(InTabControl(m_window->recordsTab()->panel(), tabs), QRect(0, 551, 1015, 96));
    tabs->setCurrentIndex(3);
    QLabel* link = m_window->helpTab()->siteLink();
    // Where the link goes follows the font in use (test_helptab_gui); its size is the design's
    // unless the host name needs more.
    QCOMPARE(link->height(), 24);
    QVERIFY(link->width() >= 136);
    for (QLabel* label : m_window->helpTab()->findChildren<QLabel*>()) {
        if (label == link)
            continue;
        QCOMPARE(label->x(), 8);
        // The width is checked as a range and not as one value, while the left edge is the same 8
        // for all these labels.
        QVERIFY2(label->width() >= 222 && label->width() <= 262, qPrintable(label->objectName()));
        QCOMPARE(label->font().pixelSize(), label->objectName() == QStringLiteral("标签2") ? 20 : 14);
        QCOMPARE(label->font().bold(), label->objectName() == QStringLiteral("标签2"));
        if (label->objectName() != QStringLiteral("标签2"))
            QVERIFY(label->wordWrap());
    }
    tabs->setCurrentIndex(4);
    QCOMPARE(InTabControl(m_window->backofficeBrowser(), tabs), QRect(6, 23, 992, 592));
}

void TestMainWindow::controlsOutsideTheirBox()
{
    MainTab* tab = m_window->mainTab();
    // Both rectangles are in the parent's coordinates. A child that does not meet its parent's
    // rectangle is clipped away completely and cannot be seen.
    const auto outside = [](QWidget* control) {
        return !control->parentWidget()->rect().intersects(control->geometry());
    };
    QCOMPARE(tab->queryShopsButton()->y(), 92);
    QVERIFY(outside(tab->queryShopsButton()));
    auto* sort = qobject_cast<QGroupBox*>(tab->sortByCertificationOption()->parentWidget());
    QVERIFY(sort != nullptr);
    QCOMPARE(sort->objectName(), QStringLiteral("提取排序"));
    QCOMPARE(sort->y(), 177);
    QVERIFY(outside(sort));
    // The check box starts at 72 in a box that is 61 high, so all of it lies below the lower edge.
    QCOMPARE(tab->lockDateCheck()->y(), 72);
    QCOMPARE(tab->lockDateCheck()->parentWidget()->height(), 61);
    QVERIFY(outside(tab->lockDateCheck()));
    // Out of sight, yet working controls with their states.
    QVERIFY(tab->sortByCertificationOption()->isChecked());
    QVERIFY(tab->queryShopsButton()->isEnabled());
}

void TestMainWindow::dropDownListsStartEmpty()
{
    // An empty list has current index -1. Code that reads a choice must expect that for as long as
    // nothing has been filled in.
    for (QComboBox* box : {static_cast<QComboBox*>(m_window->mainTab()->openDateChooser()),
                           static_cast<QComboBox*>(m_window->mainTab()->chatAccountChooser()),
                           static_cast<QComboBox*>(m_window->recordsTab()->chatAccountChooser())}) {
        QCOMPARE(box->count(), 0);
        QCOMPARE(box->currentIndex(), -1);
        QVERIFY(!box->isEditable());
    }
}

void TestMainWindow::resizeRule_data()
{
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<bool>("raise");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("browserWidth");
    QTest::addColumn<int>("browserHeight");
    QTest::addColumn<int>("panelTop");
    QTest::addColumn<int>("listHeight");

    // The heights follow from the outer height: the browser and the list take 144 less, the
    // panel's top lies 118 above it, and the browser's width is the outer width less 910. For 1058
    // by 691 that gives 148, 547, 573 and 547.
    QTest::newRow("design size") << 1058 << 691 << false << 691 << 148 << 547 << 573 << 547;
    QTest::newRow("dragged to 400 high") << 1058 << 400 << true << 500 << 148 << 356 << 382 << 356;
    // The limit itself counts as too low: at 500 raiseWindow is set although the height stays the
    // same, and at 501 it is not.
    QTest::newRow("exactly 500") << 1058 << 500 << true << 500 << 148 << 356 << 382 << 356;
    QTest::newRow("501") << 1058 << 501 << false << 501 << 148 << 357 << 383 << 357;
    QTest::newRow("wider") << 1400 << 691 << false << 691 << 490 << 547 << 573 << 547;
    // 800 - 910 = -110. The function hands out negative widths as they are; the widget ends up
    // with width 0, as windowResize() checks.
    QTest::newRow("narrower than 910") << 800 << 691 << false << 691 << -110 << 547 << 573 << 547;
    QTest::newRow("zero") << 0 << 0 << true << 500 << -910 << 356 << 382 << 356;
}

void TestMainWindow::resizeRule()
{
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(bool, raise);
    QFETCH(int, height);
    QFETCH(int, browserWidth);
    QFETCH(int, browserHeight);
    QFETCH(int, panelTop);
    QFETCH(int, listHeight);

    // The function takes numbers and returns numbers, so the rule is tested here without resizing
    // a window.
    const ResizeLayout layout = ComputeResizeLayout(w, h);
    QCOMPARE(layout.raiseWindow, raise);
    QCOMPARE(layout.windowHeight, height);
    QCOMPARE(layout.sideBrowserWidth, browserWidth);
    QCOMPARE(layout.sideBrowserHeight, browserHeight);
    QCOMPARE(layout.mainPanelTop, panelTop);
    QCOMPARE(layout.shopListHeight, listHeight);
    QCOMPARE(layout.tabControlHeight, height);
}

void TestMainWindow::windowResize_data()
{
    // This is the size with the frame, the one the rule works with, and not the client size that
    // resize() takes.
    QTest::addColumn<QSize>("outer");
    QTest::addColumn<int>("height"); // outer height after the rule
    QTest::addColumn<int>("browserWidth");

    QTest::newRow("design size") << QSize(1058, 691) << 691 << 148;
    QTest::newRow("dragged to 400 high") << QSize(1058, 400) << 500 << 148;
    QTest::newRow("taller and wider") << QSize(1300, 900) << 900 << 390;
    // 700 - 910 would be -210, and the browser is left with width 0. The height of 600 is above
    // the limit and stays.
    QTest::newRow("narrower than 910") << QSize(700, 600) << 600 << 0;
}

void TestMainWindow::windowResize()
{
    QFETCH(QSize, outer);
    QFETCH(int, height);
    QFETCH(int, browserWidth);

    showWindow();
    QTRY_COMPARE(m_window->frameGeometry().size(), QSize(DesignWindowWidth, DesignWindowHeight));
    // resize() sets the size without the frame, so the frame's share is measured first and taken
    // off the wanted outer size.
    const QSize frameExtra = m_window->frameGeometry().size() - m_window->size();
    m_window->resize(outer - frameExtra);
    // For the row with 400 the window has to grow back to 500 by itself, so the final size is
    // waited for. The positions below are valid only after that.
    QTRY_COMPARE(m_window->frameGeometry().size(), QSize(outer.width(), height));

    QTabWidget* tabs = m_window->tabWidget();
    QCOMPARE(m_window->sideBrowser()->geometry(), QRect(1018, 0, browserWidth, height - 144));
    // The tab control follows the height alone; its width stays 1020 however wide the window
    // becomes.
    QCOMPARE(tabs->geometry(), QRect(4, 1, 1020, height));
    QCOMPARE(InTabControl(m_window->shopListView(), tabs), QRect(0, 23, 1014, height - 144));
    QCOMPARE(InTabControl(m_window->mainTab()->panel(), tabs), QRect(1, height - 118, 1013, 81));
    // Nothing else moves or changes size.
    QCOMPARE(m_window->lookupBrowser()->geometry(), QRect(1089, 306, 119, 142));
    // This geometry and the next two are relative to the parent, so they start at the page's own
    // top and leave out the tab bar.
    QCOMPARE(m_window->recordsListView()->geometry(), QRect(0, 0, 1013, 527));
    QCOMPARE(m_window->recordsTab()->panel()->geometry(), QRect(0, 528, 1015, 96));
    QCOMPARE(m_window->backofficeBrowser()->geometry(), QRect(6, 0, 992, 592));
}

void TestMainWindow::recordsTabShownEachTime()
{
    QSignalSpy shown(m_window.get(), &MainWindow::recordsTabShown);
    QTabWidget* tabs = m_window->tabWidget();
    for (int index : {1, 0, 2, 1, 3, 1})
        tabs->setCurrentIndex(index);
    QCOMPARE(shown.count(), 3);
    // Tabs other than the back office leave the browsers alone.
    QCOMPARE(m_server->requestCount(), 0);
}

void TestMainWindow::backofficeTabReloadsEachTime()
{
    showWindow();
    browser::EmbeddedBrowser* backoffice = m_window->backofficeBrowser();
    const QString address = QString::fromLatin1(m_server->url("/admin/"));
    QSignalSpy finished(backoffice, &browser::EmbeddedBrowser::loadFinished);
    const auto adminRequests = [this] {
        int count = 0;
        for (const test::LoopbackServer::Request& request : m_server->requests())
            count += request.target == "/admin/" ? 1 : 0;
        return count;
    };

    QTabWidget* tabs = m_window->tabWidget();
    tabs->setCurrentIndex(4);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, LoadTimeoutMs);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(adminRequests(), 1);
    QCOMPARE(backoffice->Address(), address);

    tabs->setCurrentIndex(0);
    tabs->setCurrentIndex(4);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, LoadTimeoutMs);
    QCOMPARE(adminRequests(), 2);
}

void TestMainWindow::siteLinkOpensSiteHost()
{
    m_window->tabWidget()->setCurrentIndex(3);
    showWindow();
    QLabel* link = m_window->helpTab()->siteLink();
    QTest::mouseClick(link, Qt::LeftButton);
#if defined(Q_OS_WIN)
    // On Windows the link starts a named browser program with the host as its argument; on other
    // systems the host goes to the desktop's open call.
    QCOMPARE(m_desktop.started.size(), 1);
    QCOMPARE(m_desktop.started.at(0).first,
             QStringLiteral("C:\\Program Files\\Internet Explorer\\iexplore.exe"));
    QCOMPARE(m_desktop.started.at(0).second, QStringLiteral("www.pelvanto.test"));
#else
    QCOMPARE(m_desktop.opened, QStringList{QStringLiteral("www.pelvanto.test")});
    QVERIFY(m_desktop.started.isEmpty());
#endif
    // A right click or a press dragged off the label opens nothing.
    QTest::mouseClick(link, Qt::RightButton);
    QTest::mousePress(link, Qt::LeftButton);
    // The release is 20 pixels to the right of the label, so the press does not complete a click.
    QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(link->width() + 20, 5));
    // The sum covers both ways of opening, so it holds on each system: still just the one from the
    // first click.
    QCOMPARE(m_desktop.opened.size() + m_desktop.started.size(), 1);
}

void TestMainWindow::memoryTrimTimerIsSingle()
{
    // The search by name is repeated at each call, so a second timer created by a later arming
    // would be noticed.
    const auto timers = [this] { return m_window->findChildren<QTimer*>(QStringLiteral("内存_优化")); };
    QCOMPARE(timers().size(), 1);
    QTimer* timer = timers().constFirst();
    QVERIFY(!timer->isActive()); // not before it is first armed

    struct Arm
    {
        int period;
        bool usePeriod;
        int expected;
    };
    // The given period counts only if the flag is set and it is at least 1000; otherwise the
    // interval is 3000. 999 and 1000 stand on both sides of that limit, 5000 is ignored for want
    // of the flag, and the last entry shows that an earlier period does not linger.
    for (const Arm& arm : {Arm{0, false, 3000}, Arm{1500, true, 1500}, Arm{999, true, 3000},
                           Arm{5000, false, 3000}, Arm{1000, true, 1000}, Arm{0, false, 3000}}) {
        m_window->ArmMemoryTrim(arm.period, arm.usePeriod);
        QCOMPARE(timers().size(), 1);
        // Arming again has to reuse the timer that existed from the start, not replace it.
        QCOMPARE(timers().constFirst(), timer);
        QVERIFY(timer->isActive());
        QVERIFY(!timer->isSingleShot());
        QCOMPARE(timer->interval(), arm.expected);
    }
}

// At the design size the built-in browser shows a 40-pixel strip and the lookup browser none:
// neither takes the keyboard from the window; a window wide enough to show most of the built-in
// browser lets it, and the back office is seen whenever its tab is shown.
void TestMainWindow::browsersSeenByTheUser()
{
    showWindow();
    QVERIFY(!m_window->sideBrowser()->IsSeenByUser());
    QVERIFY(!m_window->lookupBrowser()->IsSeenByUser());
    QVERIFY(!m_window->sideBrowser()->MakeKeyboardTarget());
    QVERIFY(!m_window->backofficeBrowser()->IsSeenByUser());
    m_window->tabWidget()->setCurrentIndex(4);
    QVERIFY(m_window->backofficeBrowser()->IsSeenByUser());
    m_window->resize(1400, m_window->height());
    QTRY_VERIFY(m_window->sideBrowser()->IsSeenByUser());
}

// No box brings up its engine before it is used; the startup's navigation of the built-in
// browser waits until the window has been shown and painted.
void TestMainWindow::browserEnginesWaitForTheirUse()
{
    const QString address = QString::fromLatin1(m_server->url("/home"));
    m_window->NavigateSideBrowserWhenShown(address);
    // Gives anything already queued a chance to run, so the checks that follow show that the
    // navigation waits for the window and not merely for the event loop.
    QCoreApplication::processEvents();
    QVERIFY(!m_window->sideBrowser()->hasEngine());
    QCOMPARE(m_server->requestCount(), 0);
    showWindow();
    QSignalSpy finished(m_window->sideBrowser(), &browser::EmbeddedBrowser::loadFinished);
    QTRY_VERIFY(m_window->sideBrowser()->hasEngine());
    QCOMPARE(m_window->sideBrowser()->Address(), address);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, LoadTimeoutMs);
    // Loading one browser must not bring up the engines of the other two.
    QVERIFY(!m_window->lookupBrowser()->hasEngine());
    QVERIFY(!m_window->backofficeBrowser()->hasEngine());

    // Once shown, a navigation starts at once.
    m_window->NavigateSideBrowserWhenShown(address + QStringLiteral("?again"));
    // The query makes the second address differ from the first, so its request can be told apart
    // in the server's list.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, LoadTimeoutMs);
    QByteArrayList targets;
    for (const test::LoopbackServer::Request& request : m_server->requests())
        targets.append(request.target);
    // The second argument prints the targets that did arrive if the check fails.
    QVERIFY2(targets.contains("/home?again"), targets.join(' ').constData());
}

// The values in SettingsControls and the initial states of the widgets are two separate sources,
// so a changed default has to be entered in both, and in the rows of controls_data() too.
void TestMainWindow::settingsDefaults()
{
    // The form's initial states are those the first save stores.
    QCOMPARE(m_window->settingsTab()->snapshot(), SettingsControls{});
}

void TestMainWindow::settingsApplyRoundTripWithoutChanged()
{
    SettingsTab tab;
    QSignalSpy changed(&tab, &SettingsTab::changed);

    SettingsControls custom;
    custom.mainClick = {false, false, false, true};
    custom.mainBrowserPath = QStringLiteral("\"C:\\x.exe\"");
    custom.randomDays = QStringLiteral("7");
    // Qt does not let the checked button of an exclusive group be unchecked, so apply() can reach
    // this state only by lifting the exclusivity for a while.
    custom.localData = {false, false, false}; // a group may show none checked
    custom.ageDays = QStringLiteral("12");
    custom.dedupeWithLocal = false;
    custom.saveToLocal = false;
    custom.recordsClick = {true, false, false, false};
    // Quotes and an apostrophe inside a path must come back unchanged.
    custom.recordsBrowserPath = QStringLiteral("D:\\b'r o\"w.exe");
    custom.autoCheckOnline = false;
    custom.clearOffline = true;

    tab.apply(custom);
    QCOMPARE(tab.snapshot(), custom);
    tab.apply(SettingsControls{});
    QCOMPARE(tab.snapshot(), SettingsControls{});
    // Loading stored settings is not an edit by the user, so neither apply() may emit changed().
    QCOMPARE(changed.count(), 0);

    // After an apply the groups are exclusive again.
    tab.apply(custom);
    ClickIndicator(tab.findChild<QRadioButton*>(QStringLiteral("单选框15")));
    QCOMPARE(tab.snapshot().localData, (std::array<bool, 3>{false, true, false}));
    // This click turns one button off and another on, yet the count below rises by one only:
    // changed() is emitted per click, not per button.
    ClickIndicator(tab.findChild<QRadioButton*>(QStringLiteral("单选框14")));
    QCOMPARE(tab.snapshot().localData, (std::array<bool, 3>{false, false, true}));
    QCOMPARE(changed.count(), 2);
}

void TestMainWindow::settingsUserChangeEmitsChanged_data()
{
    QTest::addColumn<QString>("name");
    for (const char* name : {"单选框16", "单选框17", "单选框18", "单选框19", "单选框7", "单选框15",
                             "单选框14", "单选框23", "单选框22", "单选框21", "单选框20", "选择框12",
                             "选择框13", "选择框14", "选择框15", "编辑框7", "编辑框8", "编辑框9", "编辑框10"})
        QTest::newRow(name) << QString::fromUtf8(name);
}

void TestMainWindow::settingsUserChangeEmitsChanged()
{
    QFETCH(QString, name);
    SettingsTab tab;
    tab.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tab));
    QSignalSpy changed(&tab, &SettingsTab::changed);
    // On this tab the names of the controls themselves are unique, so no path is needed, unlike
    // for the boxes around them.
    QWidget* control = tab.findChild<QWidget*>(name);
    QVERIFY(control != nullptr);

    SettingsControls expected;
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        edit->setFocus();
        // With the cursor at the end, typing 9 and deleting it turns 5 into 59 and back to 5. Both
        // steps count as changes, and the full snapshot must equal the defaults again.
        edit->end(false);
        QTest::keyClick(edit, Qt::Key_9);
        QCOMPARE(changed.count(), 1);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(tab.snapshot(), expected);
        return;
    }

    auto* button = qobject_cast<QAbstractButton*>(control);
    QVERIFY(button != nullptr);
    const bool radio = qobject_cast<QRadioButton*>(button) != nullptr;
    const bool wasChecked = button->isChecked();
    ClickIndicator(button);
    // This holds for a radio button that was already on as well, such as 单选框18: the click alters
    // no state but is still reported.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(button->isChecked(), radio ? true : !wasChecked);

    // The other groups keep their states; within the clicked group only this button is checked.
    const SettingsControls now = tab.snapshot();
    // Both box names are joined because the inner ones occur twice on the tab.
    const QString group = button->parentWidget()->parentWidget()->objectName() + QLatin1Char('/') +
                          button->parentWidget()->objectName();
    if (group != QStringLiteral("主界面设置/单击旺旺操作"))
        QCOMPARE(now.mainClick, expected.mainClick);
    if (group != QStringLiteral("提取记录设置/单击旺旺操作"))
        QCOMPARE(now.recordsClick, expected.recordsClick);
    // Two check boxes share this box with the three radio buttons. A click on one of them must
    // leave the radio buttons alone, so only a radio button is exempt from the comparison.
    if (!radio || group != QStringLiteral("主界面设置/处理本地数据"))
        QCOMPARE(now.localData, expected.localData);
    if (radio) {
        int checkedInGroup = 0;
        for (QRadioButton* sibling : button->parentWidget()->findChildren<QRadioButton*>())
            checkedInGroup += sibling->isChecked() ? 1 : 0;
        QCOMPARE(checkedInGroup, 1);
    }
}

void TestMainWindow::settingsStorageCoupling_data()
{
    QTest::addColumn<bool>("dedupeBefore");
    QTest::addColumn<bool>("saveBefore");
    QTest::addColumn<QString>("clicked");
    QTest::addColumn<bool>("dedupeAfter");
    QTest::addColumn<bool>("saveAfter");

    // The rule behind the rows is that dedupe on with save off does not occur. Switching save off
    // takes dedupe with it, and switching dedupe on brings save along; the two opposite clicks
    // leave the other box as it was.
    const QString dedupe = QStringLiteral("选择框14");
    const QString save = QStringLiteral("选择框15");
    QTest::newRow("unchecking save also unchecks dedupe") << true << true << save << false << false;
    QTest::newRow("checking dedupe also checks save") << false << false << dedupe << true << true;
    QTest::newRow("unchecking dedupe keeps save") << true << true << dedupe << false << true;
    QTest::newRow("checking save leaves dedupe off") << false << false << save << false << true;
    QTest::newRow("unchecking save with dedupe off") << false << true << save << false << false;
}

void TestMainWindow::settingsStorageCoupling()
{
    QFETCH(bool, dedupeBefore);
    QFETCH(bool, saveBefore);
    QFETCH(QString, clicked);
    QFETCH(bool, dedupeAfter);
    QFETCH(bool, saveAfter);

    SettingsTab tab;
    tab.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tab));
    SettingsControls start;
    start.dedupeWithLocal = dedupeBefore;
    start.saveToLocal = saveBefore;
    // The starting state is applied before the handler is connected, so the list of snapshots
    // holds nothing but what the click causes.
    tab.apply(start);

    // The snapshot taken when changed() arrives already shows both boxes in their new states.
    QList<SettingsControls> seen;
    connect(&tab, &SettingsTab::changed, &tab, [&] { seen.append(tab.snapshot()); });
    ClickIndicator(tab.findChild<QCheckBox*>(clicked));
    // One click that switches both boxes must arrive as one signal. Two would mean that a receiver
    // could see the state halfway through.
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.at(0).dedupeWithLocal, dedupeAfter);
    QCOMPARE(seen.at(0).saveToLocal, saveAfter);
}

int main(int argc, char** argv)
{
    // WebEngine needs shared GL contexts decided before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Fixes the resolution used for fonts, so that text sizes and the pixel checks do not vary
    // with the screen's DPI setting.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Created after the application and destroyed before it, so the windows and the web profile it
    // holds live entirely within the application's lifetime.
    TestMainWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_mainwindow_gui.moc"
