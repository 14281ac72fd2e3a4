#pragma once

#include "browser/EmbeddedBrowser.h"

#include <QWidget>

namespace pelvanto::ui {

// Tab 4 "　企业版后台　": the back-office browser "超文本浏览框3", whose design-time address is the
// service's back-office address.
class BackofficeTab : public QWidget
{
    Q_OBJECT

public:
    // The profile must outlive this tab.
    BackofficeTab(browser::EmbeddedBrowser::ProfileSource profile, const QString& backofficeUrl,
                  QWidget* parent = nullptr);

    browser::EmbeddedBrowser* browser() const { return m_browser; }

private:
    browser::EmbeddedBrowser* m_browser = nullptr;
};

} // namespace pelvanto::ui
