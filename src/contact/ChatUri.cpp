/*
 * Builds the link that opens a chat: the escaped receiver part is made first, and the sender part
 * is put before it on request.
 */
#include "contact/ChatUri.h"

#include "text/TextCodec.h"

namespace pelvanto::contact {

QString ChatSitePrefix(bool chinaSite)
{
    return chinaSite ? QStringLiteral("cnalichn") : QStringLiteral("cntaobao");
}

QString EscapedChatName(const QString& name)
{
    // The result is pure ASCII, so the name cannot break the link's "&" and "=" structure: "ab"
    // becomes "%61%62".
    return text::PercentEncodeBytes(text::GbkToUtf8(text::UnicodeToGbk(name)));
}

QString ChatUri(const QString& name, const QString& sitePrefix, const QString& sender, bool withSender)
{
    const QString receiver = QStringLiteral("touid=cntaobao") + EscapedChatName(name) +
                             QStringLiteral("&siteid=cntaobao&status=1");
    if (!withSender)
        return QStringLiteral("aliim:sendmsg?") + receiver;
    return QStringLiteral("aliim:sendmsg?uid=") + sitePrefix + sender + QLatin1Char('&') + receiver;
}

} // namespace pelvanto::contact
