#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QWebEngineLoadingInfo;
class QWebEngineNewWindowRequest;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace pelvanto::browser {

// One browser box: a web view on the shared profile with the few operations the program uses.
// Lives on the UI thread. Before its first navigation the box shows nothing and reports its
// design-time address; the design address is not loaded by itself.
//
// The box's browser engine (its web view and page, and the shared profile with them) is made
// when it is first needed: a navigation, page() or view(), or createEngine(). Bringing up the
// engine takes a noticeable moment, which the program spends where the window has nothing else
// to do, and never for a box nobody uses.
class EmbeddedBrowser : public QWidget
{
    Q_OBJECT

public:
    // Gives the profile shared by every box (made on the first call). The profile is owned by the
    // caller and must outlive the box.
    using ProfileSource = std::function<QWebEngineProfile*()>;

    explicit EmbeddedBrowser(ProfileSource profile, QWidget* parent = nullptr);
    EmbeddedBrowser(QWebEngineProfile* profile, QWidget* parent = nullptr);
    ~EmbeddedBrowser() override;

    // Makes the engine now, when it is not made yet.
    void createEngine();
    bool hasEngine() const { return m_page != nullptr; }

    // What a page's request for a new window (a target=_blank link, window.open) does.
    enum class NewWindowPolicy
    {
        // The address opens in this box and no window is created.
        OpenInPlace,
        // A separate top-level browser window on the same profile opens it; it is a child of this
        // box's window, so it goes with it, and it closes when its page asks to.
        OpenSeparateWindow,
    };
    void setNewWindowPolicy(NewWindowPolicy policy) { m_newWindowPolicy = policy; }

    void setDesignAddress(const QString& address) { m_designAddress = address; }

    // Starts loading the address and returns at once; loadFinished follows. Addresses without a
    // scheme ("www.taobao.com", "shop1.taobao.com/search.htm") are read as a browser's address
    // bar reads them.
    void Navigate(const QString& address);
    // The current address; before any navigation the design-time address.
    QString Address() const;
    // The link under the mouse pointer (empty when none); while a new-window request is handled,
    // the address the page wants to open.
    QString StatusText() const { return m_statusText; }
    void Stop();
    // Gives this box the keyboard focus, so that keys such as Tab and Enter reach its page (Qt
    // hands key events to the focused page itself, so no message hook is needed), when the user
    // can see the box (IsSeenByUser); otherwise the focus stays where it is and false is returned. A box of which only a strip is
    // on screen (the built-in browser at the window's design size) must not take the keys the
    // user types into the window.
    bool MakeKeyboardTarget();
    // Whether the box is shown and at least half of it lies inside its window, unhidden.
    bool IsSeenByUser() const;

    // The address of the load that last reported loadFinished (scheme included); empty before.
    QUrl FinishedAddress() const { return m_finishedAddress; }

    // The engine's page and view (made here when they are not yet).
    QWebEnginePage* page();
    QWebEngineView* view();

signals:
    // A navigation of the main document started (also one the page started itself).
    void loadStarted();
    // Raised once per finished load of the shown page. QtWebEngine reports the main document's
    // load only, after its frames have loaded (a frame's own later loads and script changes raise
    // nothing), so readers that need late content read again themselves. ok is true when the page arrived,
    // also with a non-2xx HTTP status (its body is shown and readable); false when the load failed without a
    // page (connection, DNS, blocked port, download) or was stopped.
    void loadFinished(bool ok);

private:
    void load(const QUrl& url);
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onNewWindowRequested(QWebEngineNewWindowRequest& request);
    void onLinkHovered(const QString& url);

    ProfileSource m_profile;
    QWidget* m_viewStandIn = nullptr; // until the engine is made (see the constructor)
    QWebEngineView* m_view = nullptr;
    QWebEnginePage* m_page = nullptr;
    QString m_designAddress;
    QString m_requestedAddress;
    QString m_statusText;
    QUrl m_finishedAddress;
    NewWindowPolicy m_newWindowPolicy = NewWindowPolicy::OpenInPlace;
    bool m_navigated = false;
};

} // namespace pelvanto::browser
