/*
 * Checks the window titles read from an X server, their front-to-back order and their text
 * encodings, against real windows on a private Xvfb display. A test starts the display, optionally
 * adds openbox, creates windows whose titles are stored in different properties and encodings, and
 * asks an X11WindowTitles object, which is given only the display's name, what it sees. The
 * windows are made over the test's own connection, so requests are synced before the lister is
 * asked. Openbox handles them in its own time, so tests that use it poll with a limit instead of
 * expecting a result at once.
 */
#include "platform/WindowTitles.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

#include <unistd.h>

using pelvanto::platform::X11WindowTitles;

namespace {

// An X server of the test's own, so that no other program's windows take part, optionally with
// openbox as its window manager.
class PrivateDisplay
{
public:
    // Closes the test's connection while the server still runs, then stops the window manager
    // before the server it depends on. Each process gets three seconds to end by itself before it
    // is killed.
    ~PrivateDisplay()
    {
        if (m_display)
            XCloseDisplay(m_display);
        for (QProcess* process : {&m_windowManager, &m_server}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(3000))
                    process->kill();
                process->waitForFinished(3000);
            }
        }
    }

    // Finds a free display number, starts Xvfb on it and connects. On false there is no
    // connection, and the other methods must not be used.
    bool start()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Gives numbers from 200 to 499, starting at a place that depends on the process, so
            // parallel tests seldom collide. Process 1000 tries 200 + 1000 % 300 = 300 first, then
            // 200 + 1007 % 300 = 307.
            const int number = 200 + (getpid() + attempt * 7) % 300;
            // An X server leaves this lock file for the display number it holds.
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
                continue;
            m_name = ":" + QByteArray::number(number);
            m_server.start(QStringLiteral("Xvfb"), {QString::fromLatin1(m_name), QStringLiteral("-screen"),
                                                    QStringLiteral("0"), QStringLiteral("800x600x24"),
                                                    QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            // If the program cannot be started at all, another display number would not help.
            if (!m_server.waitForStarted(3000))
                return false;
            // The process runs before it accepts connections, so connecting is tried for about
            // five seconds (100 times 50 ms). If Xvfb exits early, say because another server took
            // the number, the loop ends and the next number is tried.
            for (int wait = 0; wait < 100 && m_server.state() == QProcess::Running; ++wait) {
                m_display = XOpenDisplay(m_name.constData());
                if (m_display)
                    return true;
                QTest::qWait(50);
            }
            m_server.kill();
            m_server.waitForFinished(3000);
        }
        return false;
    }

    // Needs a successful start(), since it uses both the display name and the connection. Returns
    // true only when openbox has managed the probe window and the probe is gone again.
    bool startOpenbox()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_name));
        m_windowManager.setProcessEnvironment(env);
        m_windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        if (!m_windowManager.waitForStarted(3000))
            return false;
        // Openbox announces itself before it has finished starting, and a window mapped in
        // between can stay unmanaged. A probe window, mapped again until openbox manages it,
        // shows that it has settled.
        bool announced = false;
        for (int wait = 0; wait < 200 && !announced; ++wait) {
            announced = RootHasProperty("_NET_SUPPORTING_WM_CHECK", XA_WINDOW) &&
                        RootHasProperty("_NET_CLIENT_LIST_STACKING", XA_WINDOW);
            if (!announced)
                QTest::qWait(50);
        }
        if (!announced)
            return false;
        const Window probe =
            XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 10, 10, 0, 0, 0);
        XStoreName(m_display, probe, "probe");
        const QString probeTitle = QStringLiteral("probe");
        X11WindowTitles lister(m_name);
        bool managed = false;
        for (int attempt = 0; attempt < 100 && !managed; ++attempt) {
            XMapWindow(m_display, probe);
            XSync(m_display, False);
            QTest::qWait(100);
            managed = lister.listTopLevelTitles().contains(probeTitle);
        }
        XDestroyWindow(m_display, probe);
        XSync(m_display, False);
        // A probe still listed would be counted by waitForClients, which compares only the number
        // of titles.
        for (int wait = 0; wait < 100 && lister.listTopLevelTitles().contains(probeTitle); ++wait)
            QTest::qWait(50);
        return managed && !lister.listTopLevelTitles().contains(probeTitle);
    }

    bool RootHasProperty(const char* name, Atom type) const
    {
        // True asks for an existing atom only: if no client has ever used the name, the property
        // cannot be set either.
        const Atom property = XInternAtom(m_display, name, True);
        if (property == None)
            return false;
        Atom actual = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_display, DefaultRootWindow(m_display), property, 0, 1, False, type, &actual,
                           &format, &items, &after, &data);
        if (data)
            XFree(data);
        // The actual type stays None when the property is missing, and names the real type when
        // that differs from the one asked for, so one comparison covers both cases.
        return actual == type;
    }

    // Waits until the window manager lists count clients. Openbox can leave a request it read
    // during its start unhandled until the next event reaches it: a short-lived window nudges it.
    bool waitForClients(X11WindowTitles& lister, int count)
    {
        QElapsedTimer timer;
        timer.start();
        while (lister.listTopLevelTitles().size() < count) {
            if (timer.elapsed() > 10000)
                return false;
            // The nudge is never mapped, so it does not become a client and cannot raise the
            // count.
            const Window nudge =
                XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
            XDestroyWindow(m_display, nudge);
            XSync(m_display, False);
            QTest::qWait(100);
        }
        return true;
    }

    Display* display() const { return m_display; }
    QByteArray name() const { return m_name; }

private:
    // In the form ":300", as XOpenDisplay and the DISPLAY variable take it.
    QByteArray m_name;
    QProcess m_server;
    QProcess m_windowManager;
    // Null until start() has connected; the destructor relies on that.
    Display* m_display = nullptr;
};

// Selects which title properties MakeWindow writes, and in which encoding.
enum class TitleKind
{
    NetWmNameUtf8, // _NET_WM_NAME as UTF8_STRING only
    CompoundText,  // WM_NAME as COMPOUND_TEXT only
    Latin1String,  // WM_NAME as STRING only
    WmNameUtf8,    // WM_NAME as UTF8_STRING only
    BothDiffer     // _NET_WM_NAME and a different WM_NAME: the former wins
};

// Creates a window with its title set before it is mapped, so a window manager finds the title
// when it adopts the window. The final sync makes the server process all requests before the
// window is returned. The window lasts until it is destroyed or the connection closes.
Window MakeWindow(Display* display, const QString& title, TitleKind kind, bool map = true)
{
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 80, 0, 0, 0xffffff);
    const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
    const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    const QByteArray utf8 = title.toUtf8();
    switch (kind) {
    case TitleKind::NetWmNameUtf8:
    case TitleKind::BothDiffer:
        XChangeProperty(display, window, netWmName, utf8String, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.constData()), int(utf8.size()));
        if (kind == TitleKind::BothDiffer)
            XStoreName(display, window, "legacy name");
        break;
    case TitleKind::CompoundText: {
        XTextProperty property{};
        char* list[] = {const_cast<char*>(utf8.constData())};
        // A positive result counts characters that could not be converted, so Success means the
        // whole title fits the encoding; otherwise the window stays without a title.
        if (Xutf8TextListToTextProperty(display, list, 1, XCompoundTextStyle, &property) == Success) {
            XSetWMName(display, window, &property);
            XFree(property.value);
        }
        break;
    }
    case TitleKind::Latin1String: {
        // Works only for titles made up of Latin-1 characters, as Latin1Title is.
        const QByteArray latin1 = title.toLatin1();
        XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.constData()), int(latin1.size()));
        break;
    }
    case TitleKind::WmNameUtf8:
        XChangeProperty(display, window, XA_WM_NAME, utf8String, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.constData()), int(utf8.size()));
        break;
    }
    if (map)
        XMapWindow(display, window);
    XSync(display, False);
    return window;
}

// Gives the encoding in which WM_NAME is really stored, or None without one. It proves that a
// window carries the kind of title its test relies on.
Atom WmNameType(Display* display, Window window)
{
    XTextProperty property{};
    if (!XGetWMName(display, window, &property))
        return None;
    if (property.value)
        XFree(property.value);
    return property.encoding;
}

// The emoji lies outside the basic plane: two UTF-16 units in the QString, four bytes in UTF-8.
const QString Utf8Title = QStringLiteral("店主小王 - 千牛 😀");
const QString CompoundTitle = QStringLiteral("中文帐号-阿里旺旺");
const QString Latin1Title = QStringLiteral("Müller Ünïcødé, ça va");
const QString WmNameUtf8Title = QStringLiteral("阿里旺旺 - 买家甲");
const QString BothTitle = QStringLiteral("旺旺号，点击查看详细资料");

} // namespace

class WindowTitlesX11Test : public QObject
{
    Q_OBJECT

private:
    // Creates the five titled windows bottom to top, plus one that is never mapped.
    QList<Window> makeWindows(Display* display)
    {
        // Without a window manager a newly mapped window goes on top, so the last one made is the
        // front one.
        QList<Window> windows;
        windows.append(MakeWindow(display, Utf8Title, TitleKind::NetWmNameUtf8));
        windows.append(MakeWindow(display, CompoundTitle, TitleKind::CompoundText));
        windows.append(MakeWindow(display, Latin1Title, TitleKind::Latin1String));
        windows.append(MakeWindow(display, WmNameUtf8Title, TitleKind::WmNameUtf8));
        windows.append(MakeWindow(display, BothTitle, TitleKind::BothDiffer));
        MakeWindow(display, QStringLiteral("hidden - 千牛"), TitleKind::NetWmNameUtf8, false);
        return windows;
    }

    // Expects a started display without other titled windows, as the counts and the full lists
    // cover everything on it.
    void checkTitlesFrontToBack(PrivateDisplay& x, bool withWindowManager)
    {
        Display* display = x.display();
        const QList<Window> windows = makeWindows(display);
        // Makes sure the titles were stored in the old encodings; otherwise the lister would not
        // be tested on them.
        QCOMPARE(WmNameType(display, windows.at(1)), XInternAtom(display, "COMPOUND_TEXT", False));
        QCOMPARE(WmNameType(display, windows.at(2)), XA_STRING);

        X11WindowTitles lister(x.name());
        // The reverse of the order of creation, front window first. The unmapped window must not
        // appear.
        const QStringList expected = {BothTitle, WmNameUtf8Title, Latin1Title, CompoundTitle, Utf8Title};
        if (withWindowManager) {
            // The window manager adopts the windows one by one and lists them as it manages them.
            QVERIFY(x.waitForClients(lister, 5));
            const QStringList listed = lister.listTopLevelTitles();
            // Openbox decides the initial stacking itself, so only the set of titles is compared
            // here.
            QCOMPARE(QSet<QString>(listed.cbegin(), listed.cend()),
                     QSet<QString>(expected.cbegin(), expected.cend()));
        } else {
            QCOMPARE(lister.listTopLevelTitles(), expected);
        }

        // Raising the bottom window brings it to the front of the list.
        XRaiseWindow(display, windows.at(0));
        XSync(display, False);
        // With openbox the raise is a request that it carries out later, so the list is polled.
        QTRY_COMPARE_WITH_TIMEOUT(lister.listTopLevelTitles().value(0), Utf8Title, 5000);
        if (!withWindowManager)
            QCOMPARE(lister.listTopLevelTitles(),
                     (QStringList{Utf8Title, BothTitle, WmNameUtf8Title, Latin1Title, CompoundTitle}));

        // A window that goes away is simply no longer listed.
        XDestroyWindow(display, windows.at(2));
        XSync(display, False);
        QTRY_VERIFY_WITH_TIMEOUT(!lister.listTopLevelTitles().contains(Latin1Title), 5000);
        // Five mapped windows less the destroyed one; a listed hidden window would make it five
        // again.
        QCOMPARE(lister.listTopLevelTitles().size(), 4);
    }

private slots:
    void withoutWindowManager()
    {
        PrivateDisplay x;
        if (!x.start())
            QSKIP("Xvfb could not be started");
        checkTitlesFrontToBack(x, false);
    }

    void withOpenbox()
    {
        PrivateDisplay x;
        if (!x.start())
            QSKIP("Xvfb could not be started");
        if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            QSKIP("openbox is not installed");
        QVERIFY(x.startOpenbox());
        checkTitlesFrontToBack(x, true);
    }

    // With openbox running, windows mapped before it started are adopted as well.
    void openboxAdoptsEarlierWindows()
    {
        PrivateDisplay x;
        if (!x.start())
            QSKIP("Xvfb could not be started");
        // Mapped while no window manager runs, so openbox has to find it when it starts.
        MakeWindow(x.display(), CompoundTitle, TitleKind::CompoundText);
        if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            QSKIP("openbox is not installed");
        QVERIFY(x.startOpenbox());
        MakeWindow(x.display(), Utf8Title, TitleKind::NetWmNameUtf8);
        X11WindowTitles lister(x.name());
        QVERIFY(x.waitForClients(lister, 2));
        QVERIFY(lister.listTopLevelTitles().contains(CompoundTitle));
        // The window manager puts its name on a helper window of its own, which is not a client
        // and must stay out of the list.
        QVERIFY(!lister.listTopLevelTitles().contains(QStringLiteral("Openbox")));
    }

    void unreachableDisplayGivesNoTitles()
    {
        // Outside the range that start() uses, so no test display can answer here.
        X11WindowTitles lister(":4999");
        QVERIFY(lister.listTopLevelTitles().isEmpty());
    }
};

// Runs without a GUI application, so Qt itself needs no display; the X connections are the ones
// the tests open.
QTEST_GUILESS_MAIN(WindowTitlesX11Test)
#include "test_windowtitles_x11.moc"
