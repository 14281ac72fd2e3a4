#pragma once

#include <QByteArray>
#include <QString>

namespace pelvanto::service {

// The service answers in UTF-8. Its replies go through code page 936 exactly as the Windows
// program's did, so a character GBK cannot hold (a byte-order mark, an emoji) turns into "?"
// before the question marks are cleaned out. '?' (0x3F) is never the second byte of a GBK
// character, so the cleaning works on bytes.

// Handshake replies: every "?" is removed.
QString HandshakeReplyText(const QByteArray& body);
// Fetch replies: a leading byte-order mark is dropped, then each pair "??" is removed, scanning
// from the left; a single "?" stays.
QString FetchReplyText(const QByteArray& body);

} // namespace pelvanto::service
