/*
 * Wraps OpenSSL's digest, random source and comparison for callers that work with text. Both
 * producers write their bytes through Hex and return empty text on failure, so callers must check
 * for it.
 */
#include "shopservice/base/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace pelvanto::shopservice {
namespace {

std::string Hex(const unsigned char* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, and always two digits a byte: 0x0a becomes "0a".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

} // namespace

std::string Md5Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1)
        return {};
    return Hex(digest, size);
}

std::string RandomHex(int byteCount)
{
    // A negative count becomes zero, which ends as empty text.
    std::vector<unsigned char> bytes(std::size_t(byteCount > 0 ? byteCount : 0));
    if (bytes.empty() || RAND_bytes(bytes.data(), int(bytes.size())) != 1)
        return {};
    return Hex(bytes.data(), bytes.size());
}

bool ConstantTimeEquals(const std::string& a, const std::string& b)
{
    // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace pelvanto::shopservice
