#pragma once

#include <QLoggingCategory>

namespace pelvanto::browser::scraping {

// Pages the scraping carries on without (a read dropped, a pattern abandoned, a lookup chain
// ended early). Off by default; QT_LOGGING_RULES="pelvanto.browser.warning=true" switches them on.
Q_DECLARE_LOGGING_CATEGORY(lcBrowser)

} // namespace pelvanto::browser::scraping
