#include "browser/BrowserDocument.h"

#include "browser/EmbeddedBrowser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <memory>

namespace pelvanto::browser {

namespace {

// The engine hands a script's result to the UI thread in one piece; a text of megabytes would
// hold that thread for tens of milliseconds. Texts are therefore fetched in slices of this many
// UTF-16 units, one slice per turn of the event loop.
constexpr int SliceLength = 128 * 1024;

QString Quoted(const QString& text)
{
    // A JSON array literal is a valid script expression: the text reaches the page's script
    // engine as data, never as code.
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)) +
           QStringLiteral("[0]");
}

// One read in progress: the text is kept in the isolated world under a key of its own until every
// slice has been fetched.
struct SlicedRead
{
    QPointer<QWebEnginePage> page;
    QPointer<QObject> context;
    BrowserDocument::TextCallback done;
    QString key;
    QString text;
    qsizetype length = 0;  // of the text in the page, in UTF-16 units
    qsizetype fetched = 0; // of that length
    bool crlf = false;
};

quint64 g_nextReadKey = 0; // UI thread only

void Finish(const std::shared_ptr<SlicedRead>& read, const QString& text)
{
    if (!read->page.isNull())
        read->page->runJavaScript(QStringLiteral("delete window[%1];").arg(Quoted(read->key)),
                                  QWebEngineScript::ApplicationWorld);
    if (!read->context.isNull())
        read->done(text);
}

void FetchSlice(const std::shared_ptr<SlicedRead>& read)
{
    if (read->page.isNull() || read->context.isNull())
        return Finish(read, QString());
    if (read->fetched >= read->length)
        return Finish(read, read->text);
    const QString script = QStringLiteral("(function(k,s,n){var t=window[k];return typeof t==='string'?"
                                          "t.substr(s,n):null;})(%1,%2,%3)")
                               .arg(Quoted(read->key))
                               .arg(read->fetched)
                               .arg(SliceLength);
    read->page->runJavaScript(script, QWebEngineScript::ApplicationWorld, [read](const QVariant& value) {
        // A new document replaced the world, or the page went: the text cannot be completed.
        if (value.typeId() != QMetaType::QString || value.toString().isEmpty())
            return Finish(read, QString());
        QString slice = value.toString();
        read->fetched += slice.size();
        if (read->crlf)
            slice.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
        read->text += slice;
        FetchSlice(read);
    });
}

} // namespace

bool BrowserDocument::AttachToWindow(EmbeddedBrowser* box)
{
    m_page.clear();
    if (box == nullptr || !box->hasEngine() || box->page()->url().isEmpty())
        return false;
    m_page = box->page();
    return true;
}

void BrowserDocument::ReadTextProperty(const QString& name, QObject* context, TextCallback done) const
{
    if (m_page.isNull()) {
        QTimer::singleShot(0, context, [done = std::move(done)] { done(QString()); });
        return;
    }
    auto read = std::make_shared<SlicedRead>();
    read->page = m_page;
    read->context = context;
    read->done = std::move(done);
    read->key = QStringLiteral("pelvantoText%1").arg(++g_nextReadKey);
    read->crlf = name == QLatin1String("innerText");
    const bool onRoot = name == QLatin1String("innerText") || name == QLatin1String("outerHTML");
    const QString script =
        QStringLiteral("(function(k,n){var o=%1;var v=o?o[n]:undefined;"
                       "if(typeof v!=='string')return -1;window[k]=v;return v.length;})(%2,%3)")
            .arg(onRoot ? QStringLiteral("document.documentElement") : QStringLiteral("document"),
                 Quoted(read->key), Quoted(name));
    m_page->runJavaScript(script, QWebEngineScript::ApplicationWorld, [read](const QVariant& value) {
        bool ok = false;
        const qsizetype length = value.toLongLong(&ok);
        if (!ok || length <= 0)
            return Finish(read, QString());
        read->length = length;
        read->text.reserve(length + length / 8);
        FetchSlice(read);
    });
}

} // namespace pelvanto::browser
