#pragma once

#include <QString>

class QCoreApplication;

namespace pelvanto::ui {

// Everything the program's users read is Chinese, the toolkit's own texts included (the edit
// boxes' menus, the file dialogs, the browser boxes' menus and error pages). Makes Chinese (China)
// the default locale, whatever the system's, and loads the toolkit's Simplified Chinese
// translations of its widgets and its web engine from directory (empty: the toolkit's own
// translations folder) into app. Call before the first widget or browser box is made. Returns
// false when a translation file is missing or unreadable: that part then stays in the toolkit's
// English, and the reason is logged.
bool InstallChineseTranslations(QCoreApplication& app, const QString& directory = {});

} // namespace pelvanto::ui
