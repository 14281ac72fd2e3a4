#pragma once

#include <QString>

namespace pelvanto::platform {

// The folder in which the program keeps the files it would keep beside itself (its local store):
// its own folder when it runs from a build tree or a folder of its own, the user's data folder
// when it is installed in a system folder (under /usr, /opt, /bin or /sbin; symbolic links
// resolved), which it must never write to, not even when root runs it and could.
QString ProgramFilesFolder(const QString& programFolder, const QString& userDataFolder);

// True when the folder is such a system folder.
bool IsSystemProgramFolder(const QString& folder);

} // namespace pelvanto::platform
