/*
 * Hashes the bytes with OpenSSL's one-shot EVP_Digest and turns the filled part of the buffer, 16
 * bytes for MD5, into hexadecimal text.
 */
#include "text/Md5.h"

#include <openssl/evp.h>

namespace pelvanto::text {

QString Md5Hex(const QByteArray& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_md5(),
                   nullptr) != 1)
        return {};
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

} // namespace pelvanto::text
