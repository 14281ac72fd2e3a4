#include "browser/EmbeddedBrowser.h"


#include <QQuickWidget>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace pelvanto::browser {

EmbeddedBrowser::EmbeddedBrowser(ProfileSource profile, QWidget* parent)
    : QWidget(parent), m_profile(std::move(profile))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The engine's view draws through the scene graph (a QQuickWidget), and a shown window that
    // gains such a child is destroyed and made anew by the toolkit when it draws with OpenGL (it
    // blinks and loses the keyboard). This hidden stand-in of the same kind makes the window
    // ready for the view from its first show on.
    m_viewStandIn = new QQuickWidget(this);
    m_viewStandIn->hide();
}

EmbeddedBrowser::EmbeddedBrowser(QWebEngineProfile* profile, QWidget* parent)
    : EmbeddedBrowser(ProfileSource([profile] { return profile; }), parent)
{
}

// The page is a child of the view and goes with it, before the caller's profile.
EmbeddedBrowser::~EmbeddedBrowser() = default;

void EmbeddedBrowser::createEngine()
{
    if (m_page != nullptr)
        return;
    delete m_viewStandIn;
    m_viewStandIn = nullptr;
    m_view = new QWebEngineView(this);
    m_page = new QWebEnginePage(m_profile(), m_view);
    m_view->setPage(m_page);
    layout()->addWidget(m_view);
    setFocusProxy(m_view);
    if (isVisible())
        m_view->show();

    connect(m_page, &QWebEnginePage::loadingChanged, this, &EmbeddedBrowser::onLoadingChanged);
    connect(m_page, &QWebEnginePage::newWindowRequested, this, &EmbeddedBrowser::onNewWindowRequested);
    connect(m_page, &QWebEnginePage::linkHovered, this, &EmbeddedBrowser::onLinkHovered);
}

QWebEnginePage* EmbeddedBrowser::page()
{
    createEngine();
    return m_page;
}

QWebEngineView* EmbeddedBrowser::view()
{
    createEngine();
    return m_view;
}

void EmbeddedBrowser::Navigate(const QString& address)
{
    load(QUrl::fromUserInput(address.trimmed()));
}

QString EmbeddedBrowser::Address() const
{
    if (!m_navigated)
        return m_designAddress;
    const QUrl current = m_page->url();
    return current.isEmpty() ? m_requestedAddress : current.toString();
}

void EmbeddedBrowser::Stop()
{
    if (m_page != nullptr)
        m_page->triggerAction(QWebEnginePage::Stop);
}

bool EmbeddedBrowser::IsSeenByUser() const
{
    if (!isVisible() || width() <= 0 || height() <= 0 || window()->isMinimized())
        return false;
    // The part of the box inside each of its parents up to the window, in the window's
    // coordinates (the box's own page covers all of it, so visibleRegion() tells nothing).
    QRect seen = rect();
    for (const QWidget* widget = this; !widget->isWindow() && widget->parentWidget() != nullptr;
         widget = widget->parentWidget())
        seen = seen.translated(widget->pos()).intersected(widget->parentWidget()->rect());
    return 2 * qint64(seen.width()) * seen.height() >= qint64(width()) * height();
}

bool EmbeddedBrowser::MakeKeyboardTarget()
{
    if (!IsSeenByUser())
        return false;
    // Qt hands key events to the focused page itself; focus is all a box needs to get its keys.
    view()->setFocus(Qt::OtherFocusReason);
    return true;
}

void EmbeddedBrowser::load(const QUrl& url)
{
    createEngine();
    m_navigated = true;
    m_requestedAddress = url.toString();
    m_page->load(url);
}

void EmbeddedBrowser::onLoadingChanged(const QWebEngineLoadingInfo& info)
{
    if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
        m_finishedAddress = info.url();
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        emit loadStarted();
        return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        emit loadFinished(true);
        return;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        // A non-2xx reply still shows the server's page; only a load without one has failed.
        emit loadFinished(info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain);
        return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        emit loadFinished(false);
        return;
    }
}

void EmbeddedBrowser::onNewWindowRequested(QWebEngineNewWindowRequest& request)
{
    if (m_newWindowPolicy == NewWindowPolicy::OpenSeparateWindow) {
        auto* popup = new EmbeddedBrowser(m_page->profile(), window());
        popup->createEngine();
        popup->setWindowFlag(Qt::Window);
        popup->setAttribute(Qt::WA_DeleteOnClose);
        popup->setNewWindowPolicy(NewWindowPolicy::OpenSeparateWindow);
        popup->m_navigated = true;
        popup->m_requestedAddress = request.requestedUrl().toString();
        const QRect geometry = request.requestedGeometry();
        popup->resize(geometry.isValid() && !geometry.isEmpty() ? geometry.size() : QSize(1024, 768));
        connect(popup->m_page, &QWebEnginePage::windowCloseRequested, popup, &QWidget::close);
        request.openIn(popup->m_page);
        popup->show();
        return;
    }
    // The link opens in this box; the new window is never created.
    m_statusText = request.requestedUrl().toString();
    load(request.requestedUrl());
}

void EmbeddedBrowser::onLinkHovered(const QString& url)
{
    m_statusText = url;
}

} // namespace pelvanto::browser
