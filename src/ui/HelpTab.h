#pragma once

#include <QWidget>

class QLabel;

namespace pelvanto::platform {
class Desktop;
}

namespace pelvanto::ui {

// Tab 3 "　使用帮助　": the help texts and the link to the service's web site. Clicking the link
// opens the site host: with Internet Explorer on Windows, with the default browser elsewhere.
class HelpTab : public QWidget
{
    Q_OBJECT

public:
    // desktop must outlive this tab.
    HelpTab(const QString& siteHost, platform::Desktop& desktop, QWidget* parent = nullptr);

    QLabel* siteLink() const { return m_siteLink; } // "透明标签1"

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void openSite();

    platform::Desktop& m_desktop;
    QLabel* m_siteLink = nullptr;
};

} // namespace pelvanto::ui
