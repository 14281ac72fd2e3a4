#pragma once

#include <QString>

namespace pelvanto::ui {

// Build-configured addresses the main window shows.
struct WindowConfig
{
    QString siteHost;      // host name of the service's web site, shown and opened on the help tab
    QString backofficeUrl; // design-time address of the back-office browser
};

} // namespace pelvanto::ui
