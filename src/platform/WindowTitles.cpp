#include "platform/WindowTitles.h"

#include <QLoggingCategory>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace pelvanto::platform {
namespace {

Q_LOGGING_CATEGORY(lcWindowTitles, "pelvanto.platform.windowtitles", QtWarningMsg)

// Windows may vanish while they are examined; Xlib's default error handler would end the process
// on the resulting BadWindow. The handler is process-wide, so scans are serialised and the
// previous handler is put back afterwards.
std::mutex g_scanMutex;

int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

class ErrorHandlerScope
{
public:
    ErrorHandlerScope() : m_previous(XSetErrorHandler(&IgnoreXError)) {}
    ~ErrorHandlerScope() { XSetErrorHandler(m_previous); }
    ErrorHandlerScope(const ErrorHandlerScope&) = delete;
    ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;

private:
    XErrorHandler m_previous;
};

struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};

struct PropertyData
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned char* data = nullptr;

    PropertyData() = default;
    PropertyData(const PropertyData&) = delete;
    PropertyData& operator=(const PropertyData&) = delete;
    ~PropertyData()
    {
        if (data)
            XFree(data);
    }
};

// Reads a whole property; false when the window or the property is missing.
bool ReadProperty(Display* display, Window window, Atom property, Atom type, PropertyData& out)
{
    unsigned long bytesAfter = 0;
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 20, False, type, &out.type,
                                          &out.format, &out.items, &bytesAfter, &out.data);
    return status == Success && out.type != None && out.data != nullptr;
}

std::vector<Window> WindowList(const PropertyData& property)
{
    std::vector<Window> windows;
    if (property.type != XA_WINDOW || property.format != 32)
        return windows;
    // Xlib hands 32-bit items out as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(property.data);
    windows.assign(items, items + property.items);
    return windows;
}

bool HasProperty(Display* display, Window window, Atom property)
{
    PropertyData data;
    return ReadProperty(display, window, property, AnyPropertyType, data);
}

// The client window inside a window manager's frame: the first window below it that carries
// WM_STATE, searched depth first. None when there is none.
Window FindClient(Display* display, Window window, Atom wmState, int depth = 0)
{
    if (HasProperty(display, window, wmState))
        return window;
    if (depth > 4)
        return None;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return None;
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; ++i)
        found = FindClient(display, children[i], wmState, depth + 1);
    if (children)
        XFree(children);
    return found;
}

// Front to back: the viewable children of the root (bottom to top in XQueryTree's answer), each
// replaced by its client window when it is a frame.
std::vector<Window> WindowsFromTree(Display* display, Window rootWindow, Atom wmState)
{
    std::vector<Window> windows;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, rootWindow, &root, &parent, &children, &count))
        return windows;
    for (unsigned int i = count; i-- > 0;) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes))
            continue;
        if (attributes.map_state != IsViewable || attributes.override_redirect)
            continue;
        const Window client = FindClient(display, children[i], wmState);
        windows.push_back(client == None ? children[i] : client);
    }
    if (children)
        XFree(children);
    return windows;
}

QString TitleOf(Display* display, Window window, Atom netWmName, Atom utf8String)
{
    {
        PropertyData name;
        if (ReadProperty(display, window, netWmName, utf8String, name) && name.type == utf8String &&
            name.format == 8)
            return QString::fromUtf8(reinterpret_cast<const char*>(name.data), qsizetype(name.items));
    }
    XTextProperty text{};
    if (!XGetWMName(display, window, &text) || !text.value)
        return {};
    QString title;
    if (text.encoding == XA_STRING && text.format == 8) {
        title = QString::fromLatin1(reinterpret_cast<const char*>(text.value), qsizetype(text.nitems));
    } else {
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list) {
            for (int i = 0; i < count; ++i)
                title += QString::fromUtf8(list[i]);
            XFreeStringList(list);
        } else {
            qCDebug(lcWindowTitles) << "undecodable WM_NAME on window" << window;
        }
    }
    XFree(text.value);
    // A title ends at its first zero, as the platform's title reading ends there.
    const qsizetype zero = title.indexOf(QChar(0));
    return zero < 0 ? title : title.left(zero);
}

} // namespace

QStringList X11WindowTitles::listTopLevelTitles()
{
    std::lock_guard scan(g_scanMutex);
    ErrorHandlerScope errors;
    std::unique_ptr<Display, DisplayCloser> display(
        XOpenDisplay(m_displayName.isEmpty() ? nullptr : m_displayName.constData()));
    if (!display) {
        qCDebug(lcWindowTitles) << "cannot open the X display";
        return {};
    }
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    const Atom stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", True);
    const Atom wmState = XInternAtom(d, "WM_STATE", False);
    const Atom netWmName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8String = XInternAtom(d, "UTF8_STRING", False);

    std::vector<Window> windows;
    PropertyData list;
    if (stacking != None && ReadProperty(d, root, stacking, XA_WINDOW, list)) {
        windows = WindowList(list); // bottom to top
        std::reverse(windows.begin(), windows.end());
    } else {
        windows = WindowsFromTree(d, root, wmState);
    }

    QStringList titles;
    titles.reserve(qsizetype(windows.size()));
    for (Window window : windows)
        titles.append(TitleOf(d, window, netWmName, utf8String));
    return titles;
}

} // namespace pelvanto::platform
