#pragma once

class QAbstractButton;

namespace pelvanto::ui {

// The one place that decides whether "获取店铺" takes a click: not while a fetch runs (from the
// click to the end of its run, the network probe included), and not while the shop list is
// checked online (the check writes into the rows a fetch would add to). The fetch and the check
// each say when they start and end; whichever ends last gives the button back.
class FetchButtonRule
{
public:
    explicit FetchButtonRule(QAbstractButton* button);

    void setFetchRunning(bool running);
    void setShopListChecked(bool checked);
    bool fetchRunning() const { return m_fetchRunning; }

private:
    void apply();

    QAbstractButton* m_button;
    bool m_fetchRunning = false;
    bool m_shopListChecked = false;
};

} // namespace pelvanto::ui
