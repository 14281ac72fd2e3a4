#pragma once

#include <string>

namespace pelvanto::shopservice {

// Back-office password hashes as the configuration file holds them:
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" (PBKDF2-HMAC-SHA256, 32-byte hash).
// The service never stores or logs the password itself.
std::string HashPassword(const std::string& password, int iterations = 200000);
// False for a wrong password and for a hash text that is not of the form above.
bool VerifyPassword(const std::string& password, const std::string& hashText);
// True when the text has the form above (checked when the configuration is read).
bool IsPasswordHash(const std::string& hashText);

} // namespace pelvanto::shopservice
