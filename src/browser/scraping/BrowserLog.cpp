#include "browser/scraping/BrowserLog.h"

namespace pelvanto::browser::scraping {

// Only critical messages pass unless the logging rules enable more.
Q_LOGGING_CATEGORY(lcBrowser, "pelvanto.browser", QtCriticalMsg)

} // namespace pelvanto::browser::scraping
