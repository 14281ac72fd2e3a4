#pragma once

#include <QString>
#include <QTemporaryDir>

#include <filesystem>
#include <system_error>

namespace pelvanto::test {

// A copy of an executable that any user can run. Tests that start a program as another user
// (nobody) use it: the build may lie in a folder only its owner can enter (a checkout under a
// private temporary folder), and another user could not start it from there. The copy and its
// folder go with this object.
class ReachableCopy
{
public:
    // The copy of executable, named name, in a folder of its own that every user may enter;
    // empty when it could not be made.
    QString copy(const QString& executable, const QString& name)
    {
        const QString path = m_dir.filePath(name);
        const auto open = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec;
        std::error_code ec;
        if (!m_dir.isValid() ||
            !std::filesystem::copy_file(executable.toStdString(), path.toStdString(),
                                        std::filesystem::copy_options::overwrite_existing, ec))
            return {};
        std::filesystem::permissions(m_dir.path().toStdString(), open, ec);
        if (!ec)
            std::filesystem::permissions(path.toStdString(), open, ec);
        return ec ? QString() : path;
    }

private:
    QTemporaryDir m_dir;
};

} // namespace pelvanto::test
