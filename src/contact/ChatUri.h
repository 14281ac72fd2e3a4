#pragma once

#include <QString>

namespace pelvanto::contact {

// "cnalichn" when the sending account is a China-site account, else "cntaobao".
QString ChatSitePrefix(bool chinaSite);

// The keeper's name as a chat link carries it: the name's GBK text recoded to UTF-8 and every
// byte written as "%" + capital hex without a leading zero. Characters GBK cannot hold (such as
// emoji) arrive as "?" per UTF-16 unit, as they would from a GBK text.
QString EscapedChatName(const QString& name);

// The aliim: link that opens a chat with the keeper. Without a sender:
// "aliim:sendmsg?touid=cntaobao" + escaped name + "&siteid=cntaobao&status=1"; with one,
// "uid=" + sitePrefix + sender (not escaped) + "&" comes before "touid". The receiving side
// always carries "cntaobao".
QString ChatUri(const QString& name, const QString& sitePrefix, const QString& sender, bool withSender);

} // namespace pelvanto::contact
