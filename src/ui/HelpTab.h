#pragma once

#include <QWidget>

class QLabel;

namespace pelvanto::platform {
class Desktop;
}

namespace pelvanto::ui {

// Tab 3 "　使用帮助　": the help texts and the link to the service's web site. Clicking the link
// opens the site host: with Internet Explorer on Windows, with the default browser elsewhere.
//
// The labels keep their designed places as long as the font lets them: a label whose text needs
// more lines than its designed height grows, and the labels below move down by as much. The link
// reads on from the last answer's last line, right after "可以打开", when it fits there within the
// column of help texts, and starts the next line otherwise. Both follow the font in use, which is
// rarely the one the design was drawn with.
class HelpTab : public QWidget
{
    Q_OBJECT

public:
    // desktop must outlive this tab.
    HelpTab(const QString& siteHost, platform::Desktop& desktop, QWidget* parent = nullptr);

    QLabel* siteLink() const { return m_siteLink; } // "透明标签1"

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void layOut();
    void openSite();

    platform::Desktop& m_desktop;
    QLabel* m_title = nullptr;
    QList<QLabel*> m_lines; // the questions and answers, top to bottom
    QLabel* m_siteLink = nullptr;
};

} // namespace pelvanto::ui
