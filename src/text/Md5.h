#pragma once

#include <QByteArray>
#include <QString>

namespace pelvanto::text {

// MD5 digest (RFC 1321) of the bytes as 32 lowercase hexadecimal digits. The empty text only
// when the digest cannot be computed (no MD5 provider in the crypto library).
QString Md5Hex(const QByteArray& bytes);

} // namespace pelvanto::text
