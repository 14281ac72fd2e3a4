/*
 * Makes and checks salted password hashes in a single text that carries its own parameters.
 * HashPassword draws a salt, derives the hash and joins the parts with "$"; VerifyPassword takes
 * them apart with Split and derives again with the stored salt and iteration count. A change of
 * the default count therefore leaves existing hashes valid.
 */
#include "shopservice/base/PasswordHash.h"

#include "shopservice/base/Digest.h"

#include <openssl/evp.h>

#include <charconv>
#include <vector>

namespace pelvanto::shopservice {
namespace {

struct Parts
{
    int iterations = 0;
    std::vector<unsigned char> salt;
    std::string hashHex;
};

bool FromHex(const std::string& hex, std::vector<unsigned char>& bytes)
{
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // from_chars stops quietly at the first character that is no hex digit, so "1g" would pass
        // as 1 without the check on r.ptr.
        if (r.ec != std::errc() || r.ptr != hex.data() + i + 2)
            return false;
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

bool Split(const std::string& text, Parts& parts)
{
    const std::string prefix = "pbkdf2-sha256$";
    if (text.rfind(prefix, 0) != 0)
        return false;
    const std::size_t a = prefix.size();
    const std::size_t b = text.find('$', a);
    if (b == std::string::npos)
        return false;
    const std::size_t c = text.find('$', b + 1);
    if (c == std::string::npos)
        return false;
    const auto r = std::from_chars(text.data() + a, text.data() + b, parts.iterations);
    // The count must fill its whole field and lie between 1000 and 10000000, ends included. It
    // also sets how long each check takes.
    if (r.ec != std::errc() || r.ptr != text.data() + b || parts.iterations < 1000 ||
        parts.iterations > 10000000)
        return false;
    std::vector<unsigned char> hash;
    parts.hashHex = text.substr(c + 1);
    // The hash is decoded only to prove that it is hex for 32 bytes, the length Derive produces;
    // the comparison later uses the text in hashHex.
    return FromHex(text.substr(b + 1, c - b - 1), parts.salt) && FromHex(parts.hashHex, hash) &&
           hash.size() == 32;
}

std::string Derive(const std::string& password, const std::vector<unsigned char>& salt, int iterations)
{
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), iterations,
                          EVP_sha256(), sizeof out, out) != 1)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : out) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

} // namespace

std::string HashPassword(const std::string& password, int iterations)
{
    const std::string saltHex = RandomHex(16);
    std::vector<unsigned char> salt;
    // RandomHex answers a failure with empty text, which FromHex refuses, so no hash is ever made
    // without a salt.
    if (!FromHex(saltHex, salt))
        return {};
    const std::string hash = Derive(password, salt, iterations);
    if (hash.empty())
        return {};
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + saltHex + "$" + hash;
}

bool VerifyPassword(const std::string& password, const std::string& hashText)
{
    Parts parts;
    if (!Split(hashText, parts))
        return false;
    const std::string derived = Derive(password, parts.salt, parts.iterations);
    // Empty text from Derive means that the derivation failed, and it must count as no match.
    return !derived.empty() && ConstantTimeEquals(derived, parts.hashHex);
}

bool IsPasswordHash(const std::string& hashText)
{
    Parts parts;
    return Split(hashText, parts);
}

} // namespace pelvanto::shopservice
