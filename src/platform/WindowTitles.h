#pragma once

#include <QByteArray>
#include <QStringList>

namespace pelvanto::platform {

// The titles of the desktop's top-level windows.
class WindowTitles
{
public:
    virtual ~WindowTitles() = default;

    // Every top-level window's title, front to back; a window whose title cannot be read gives an
    // empty title. Empty when the desktop cannot be reached. Blocks for the time of one round of
    // window-system queries; call it on the UI thread only.
    virtual QStringList listTopLevelTitles() = 0;
};

// X11: the window manager's _NET_CLIENT_LIST_STACKING when it keeps one, else the root window's
// viewable children (each one's client window when it is a frame), front to back. A title is
// _NET_WM_NAME (UTF-8), else WM_NAME in whatever encoding its property type names (STRING is
// Latin-1, COMPOUND_TEXT and others decode through Xlib's UTF-8 conversion).
class X11WindowTitles final : public WindowTitles
{
public:
    // An empty display name means the one DISPLAY names. Each call opens its own connection.
    explicit X11WindowTitles(QByteArray displayName = {}) : m_displayName(std::move(displayName)) {}

    QStringList listTopLevelTitles() override;

private:
    QByteArray m_displayName;
};

} // namespace pelvanto::platform
