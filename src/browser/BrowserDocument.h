#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWebEnginePage;

namespace pelvanto::browser {

class EmbeddedBrowser;

// A handle on the document a browser box shows, attached afresh in each handler and released at
// its end. The engine keeps documents in another process and answers reads asynchronously, so
// ReadTextProperty hands its text to a callback.
//
// Attaching: the box itself is the attachment point; the engine has no document window below the
// box to search for. A box that has never loaded anything has no document.
//
// UI thread only.
class BrowserDocument
{
public:
    using TextCallback = std::function<void(const QString& text)>;

    // True when the box shows a document; otherwise the handle stays empty.
    bool AttachToWindow(EmbeddedBrowser* box);

    // Reads a text property and calls done with it on the UI thread, unless context is destroyed
    // first. "innerText" and "outerHTML" are read from the root element, any other name from the
    // document itself. The read runs in a script world of its own, which the page's scripts cannot
    // reach or fake, and works with page scripts switched off. innerText comes in the Windows form
    // (every line feed written as CR LF, so an empty line between paragraphs reads CR LF CR LF).
    // An empty handle, a property that is not a text, or a page that goes away gives the empty
    // text; the callback may then come at once.
    void ReadTextProperty(const QString& name, QObject* context, TextCallback done) const;

    void Release() { m_page.clear(); }

private:
    QPointer<QWebEnginePage> m_page;
};

} // namespace pelvanto::browser
