/*
 * Builds the text of shop search pages, wraps it in HTML and packs it into replies for a
 * LoopbackServer handler. The text builders return plain strings; Preformatted() or LateText()
 * turns one into a UTF-8 document, and Html() puts that into a Reply. ShopNumber() works on the
 * request side and reads from the Host header which shop is asked for.
 */
#include "support/ShopPages.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace pelvanto::test::shoppages {

namespace {

QString Spaced(const QString& first, const QString& second)
{
    return first + QString(6, QLatin1Char(' ')) + second;
}

} // namespace

QByteArray Preformatted(const QString& text)
{
    return "<!DOCTYPE html><html><head><meta charset='utf-8'><title>search</title></head><body><div id='p' "
           "style='white-space:pre'>" +
           text.toHtmlEscaped().toUtf8() + "</div></body></html>";
}

QByteArray LateText(const QString& text, int delayMs)
{
    // QJsonDocument holds an array or object at its top, so text travels as a one-element array
    // and the script picks [0]. The JSON escapes keep quotes, backslashes and line breaks valid
    // inside the JavaScript literal.
    const QByteArray quoted = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body><pre id='p'>正在加载</pre><script>"
           "setTimeout(function(){document.getElementById('p').textContent=" +
           quoted + "[0];}, " + QByteArray::number(delayMs) + ");</script></body></html>";
}

QString PersonalText(const QString& keeper, const QString& name, int items, bool online, bool protectedShop)
{
    return QStringLiteral("淘宝网 店铺搜索\n\n店铺： ") + name + QStringLiteral("进入店铺\n掌柜：") + keeper +
           (online ? QStringLiteral("\n旺旺在线\n") : QStringLiteral("\n旺旺离线\n")) +
           (protectedShop ? QStringLiteral("已签署消费者保障协议\n") : QString()) +
           QStringLiteral("\n搜索到 ") + QString::number(items) + QStringLiteral(" 个符合条件的宝贝\n");
}

QString BusinessText(const QString& keeper, const QString& name, int items, const QString& qualification)
{
    QString text = QStringLiteral("搜索页-") + name + QStringLiteral("-淘宝网\n工商执照\n") +
                   Spaced(QStringLiteral("掌"), QStringLiteral("柜：")) + keeper + QStringLiteral("\n\n") +
                   Spaced(QStringLiteral("客"), QStringLiteral("服：")) + QStringLiteral("在线\n");
    if (!qualification.isEmpty())
        text += Spaced(QStringLiteral("资"), QStringLiteral("质：")) + QStringLiteral(" ") + qualification +
                QStringLiteral("元\n");
    return text + QStringLiteral("搜索到 ") + QString::number(items) + QStringLiteral(" 个符合条件的宝贝\n");
}

// The shop name, the 9 items and the qualification of 5000 are fixed; the domain line follows the
// item count as the last line.
QString TmallText(const QString& keeper, const QString& tmallDomain)
{
    return BusinessText(keeper, QStringLiteral("天猫旗舰店"), 9, QStringLiteral("5000")) +
           QStringLiteral("天猫") + tmallDomain + QLatin1Char('\n');
}

QString HostileText(int sizeBytes)
{
    // The closers come first, so every marker is present and no pattern can match after them.
    QString text = QStringLiteral(" 个符合条件 进入店铺 -淘宝网 元\n旺旺在线\n旺旺离线\n\n") +
                   Spaced(QStringLiteral("客"), QStringLiteral("服：")) + QLatin1Char('\n');
    const QString openers = QStringLiteral("搜索到 店铺： 掌柜：搜索页-") +
                            Spaced(QStringLiteral("掌"), QStringLiteral("柜：")) +
                            Spaced(QStringLiteral("资"), QStringLiteral("质：")) + QStringLiteral(" \n");
    // Counted in UTF-8 bytes, because a Chinese character takes three of them but a single QChar
    // in the string.
    const int openerBytes = static_cast<int>(openers.toUtf8().size());
    text.reserve(sizeBytes / 2);
    // Whole copies are added until sizeBytes is reached, so the openers may overshoot by less than
    // one copy: with 100-byte openers, 250 gives three copies. The closers come on top of that,
    // and a size of 0 leaves them alone.
    for (int bytes = 0; bytes < sizeBytes; bytes += openerBytes)
        text += openers;
    return text;
}

LoopbackServer::Reply Html(const QByteArray& body, int status)
{
    LoopbackServer::Reply reply;
    reply.status = status;
    // no-store keeps the browser from reusing a stored page, so a repeated visit reaches the
    // server again.
    reply.headerLines = {"Content-Type: text/html; charset=UTF-8", "Cache-Control: no-store"};
    reply.body = body;
    return reply;
}

int ShopNumber(const LoopbackServer::Request& request)
{
    const QByteArray host = request.header("Host");
    if (!host.startsWith("shop"))
        return -1;
    const qsizetype dot = host.indexOf('.');
    // Just the nine characters after the first dot are compared, which leaves the port out of the
    // match.
    if (dot < 0 || host.mid(dot + 1, 9) != "localhost")
        return -1;
    bool ok = false;
    // For "shop12.localhost:8080" dot is 6, so two characters from index 4 give 12. With
    // "shop.localhost" the piece is empty, toInt() fails and the result is -1.
    const int number = host.mid(4, dot - 4).toInt(&ok);
    return ok ? number : -1;
}

} // namespace pelvanto::test::shoppages
