#include "platform/InstallLocation.h"

#include <QDir>
#include <QFileInfo>

namespace pelvanto::platform {

bool IsSystemProgramFolder(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    // /bin is a link to /usr/bin on merged-/usr systems; a folder that does not exist keeps its
    // cleaned absolute form.
    QString path = QFileInfo(folder).canonicalFilePath();
    if (path.isEmpty())
        path = QDir::cleanPath(QDir(folder).absolutePath());
    for (const char* root : {"/usr", "/opt", "/bin", "/sbin"}) {
        const QString r = QString::fromLatin1(root);
        if (path == r || path.startsWith(r + QLatin1Char('/')))
            return true;
    }
    return false;
}

QString ProgramFilesFolder(const QString& programFolder, const QString& userDataFolder)
{
    return IsSystemProgramFolder(programFolder) ? userDataFolder : programFolder;
}

} // namespace pelvanto::platform
