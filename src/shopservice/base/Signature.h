#pragma once

#include <cstdint>
#include <string>

namespace pelvanto::shopservice {

// The request signature the program sends as "&sign=<digest>&singkey=<stamp>": with t the whole
// seconds since 1970 (UTC), A = t * multiplier1 and B = t * multiplier2 written as "%.13g",
// digest = MD5(first ten hex digits of MD5(A + B) + installation id) and stamp = B.
struct Signature
{
    std::string sign;
    std::string stamp;
};

struct SignatureRule
{
    double multiplier1 = 0;
    double multiplier2 = 0;
    // How far the signing clock may be from ours, either way, in seconds.
    std::int64_t toleranceSeconds = 300;
};

enum class SignatureVerdict
{
    Valid,
    WrongDigest, // not made by a genuine client (or for another installation)
    OutOfTime,   // genuine, but the signing clock is off by more than the tolerance
};

// A real number as the C format "%.13g" writes it in the C locale.
std::string RealText(double value);

Signature ComputeSignature(std::int64_t seconds, const std::string& installationId,
                           const SignatureRule& rule);

// Checks a received sign and singkey against our clock (nowSeconds, UTC). The stamp must be exactly
// the text a client writes for some whole second, so a forged stamp cannot shift the time.
SignatureVerdict CheckSignature(const std::string& sign, const std::string& stamp,
                                const std::string& installationId, std::int64_t nowSeconds,
                                const SignatureRule& rule);

// An installation id as the program sends it: 16 lowercase hex digits.
bool IsInstallationId(const std::string& text);

} // namespace pelvanto::shopservice
