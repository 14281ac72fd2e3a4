#include "ui/FetchButtonRule.h"

#include <QAbstractButton>

namespace pelvanto::ui {

FetchButtonRule::FetchButtonRule(QAbstractButton* button) : m_button(button) {}

void FetchButtonRule::setFetchRunning(bool running)
{
    m_fetchRunning = running;
    apply();
}

void FetchButtonRule::setShopListChecked(bool checked)
{
    m_shopListChecked = checked;
    apply();
}

void FetchButtonRule::apply()
{
    if (m_button != nullptr)
        m_button->setEnabled(!m_fetchRunning && !m_shopListChecked);
}

} // namespace pelvanto::ui
