#pragma once

#include <string>

namespace pelvanto::shopservice {

// MD5 (RFC 1321) of the bytes, as 32 lowercase hex digits.
std::string Md5Hex(const std::string& bytes);
// byteCount bytes from the operating system's random source, as lowercase hex; empty on failure.
std::string RandomHex(int byteCount);
// Equal texts in time that does not depend on where they differ.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

} // namespace pelvanto::shopservice
