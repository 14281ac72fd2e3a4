/*
 * Computes request signatures and checks received ones by making them again. CheckSignature
 * recovers the second from the stamp, runs ComputeSignature for it and compares both texts; only
 * then does it look at the clock. OutOfTime therefore always means that the digest matched.
 */
#include "shopservice/base/Signature.h"

#include "shopservice/base/Digest.h"

#include <charconv>
#include <cmath>

namespace pelvanto::shopservice {

std::string RealText(double value)
{
    char buffer[64];
    // to_chars ignores the locale, so the decimal point stays "." whatever the host has set.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 13);
    if (result.ec != std::errc())
        return {};
    return std::string(buffer, result.ptr);
}

Signature ComputeSignature(std::int64_t seconds, const std::string& installationId, const SignatureRule& rule)
{
    const double t = double(seconds);
    const std::string first = RealText(t * rule.multiplier1);
    const std::string stamp = RealText(t * rule.multiplier2);
    const std::string inner = Md5Hex(first + stamp).substr(0, 10);
    return {Md5Hex(inner + installationId), stamp};
}

SignatureVerdict CheckSignature(const std::string& sign, const std::string& stamp,
                                const std::string& installationId, std::int64_t nowSeconds,
                                const SignatureRule& rule)
{
    // A multiplier2 of zero would make the division below meaningless.
    if (!IsInstallationId(installationId) || sign.size() != 32 || stamp.empty() || stamp.size() > 32 ||
        rule.multiplier2 == 0)
        return SignatureVerdict::WrongDigest;
    double value = 0;
    const auto parsed = std::from_chars(stamp.data(), stamp.data() + stamp.size(), value);
    // The number must fill the whole stamp; from_chars also reads "inf" and "nan", which isfinite
    // refuses.
    if (parsed.ec != std::errc() || parsed.ptr != stamp.data() + stamp.size() || !std::isfinite(value))
        return SignatureVerdict::WrongDigest;
    const double seconds = std::round(value / rule.multiplier2);
    // The range is checked before the cast, since converting a double too large for int64 is
    // undefined.
    if (seconds < 0 || seconds > 9.9e9) // the client reads ten digits of its millisecond clock
        return SignatureVerdict::WrongDigest;
    const Signature expected = ComputeSignature(std::int64_t(seconds), installationId, rule);
    // The stamp is compared as text. With a multiplier2 of 2, "200" gives second 100 and is
    // written back as "200"; "201" rounds to second 101, whose stamp is "202", and is refused.
    if (expected.stamp != stamp || !ConstantTimeEquals(expected.sign, sign))
        return SignatureVerdict::WrongDigest;
    const std::int64_t skew = std::int64_t(seconds) - nowSeconds;
    // A skew of exactly the tolerance still passes.
    if (skew > rule.toleranceSeconds || skew < -rule.toleranceSeconds)
        return SignatureVerdict::OutOfTime;
    return SignatureVerdict::Valid;
}

bool IsInstallationId(const std::string& text)
{
    if (text.size() != 16)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace pelvanto::shopservice
