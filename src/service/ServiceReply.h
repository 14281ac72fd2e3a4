#pragma once

#include <QByteArray>
#include <QString>

namespace pelvanto::service {

// The service answers in UTF-8, whatever its headers say (web servers commonly announce
// "charset=utf-8", PHP files saved by Chinese editors start with a byte-order mark). The body
// must therefore reach these functions as received (HttpExchange::recodeUtf8 = false): it is
// decoded from UTF-8 here, exactly once. A leading byte-order mark is dropped first. The text
// then goes through code page 936 as the Windows program's did, so a character GBK cannot hold
// (an emoji) turns into "?" before the question marks are cleaned out. '?' (0x3F) is never the
// second byte of a GBK character, so the cleaning works on bytes.

// Handshake replies: every "?" is removed.
QString HandshakeReplyText(const QByteArray& body);
// Fetch replies: each pair "??" is removed, scanning from the left; a single "?" stays.
QString FetchReplyText(const QByteArray& body);

} // namespace pelvanto::service
