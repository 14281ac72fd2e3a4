#include "ui/BackofficeTab.h"

#include "browser/EmbeddedBrowser.h"
#include "ui/ResizeLayout.h"

namespace pelvanto::ui {

BackofficeTab::BackofficeTab(browser::EmbeddedBrowser::ProfileSource profile, const QString& backofficeUrl,
                             QWidget* parent)
    : QWidget(parent), m_browser(new browser::EmbeddedBrowser(std::move(profile), this))
{
    m_browser->setObjectName(QStringLiteral("超文本浏览框3"));
    m_browser->setGeometry(6, 23 - TabPageTop, 992, 592);
    m_browser->setDesignAddress(backofficeUrl);
    // The back office's links that ask for a window get one, as in a desktop browser.
    m_browser->setNewWindowPolicy(browser::EmbeddedBrowser::NewWindowPolicy::OpenSeparateWindow);
}

} // namespace pelvanto::ui
