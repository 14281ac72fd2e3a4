#include "ui/Translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace pelvanto::ui {

bool InstallChineseTranslations(QCoreApplication& app, const QString& directory)
{
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    // The web engine takes its language (menus, error pages, the language pages are asked for)
    // from the default locale when it starts.
    QLocale::setDefault(chinese);
    const QString folder = directory.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : directory;
    bool all = true;
    for (const char* module : {"qtbase", "qtwebengine"}) {
        auto* translator = new QTranslator(&app);
        if (translator->load(chinese, QString::fromLatin1(module), QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator);
            continue;
        }
        delete translator;
        all = false;
        qWarning("pelvanto: the toolkit's Chinese translation %s_zh_CN.qm was not found in %s; its own texts "
                 "stay English",
                 module, qPrintable(QDir::toNativeSeparators(folder)));
    }
    return all;
}

} // namespace pelvanto::ui
