// Salted password records for the device accounts and the account API secret:
//   "pbkdf2-sha512$<iterations>$<salt, Base64>$<PBKDF2-HMAC-SHA512 output, Base64>"
// The record says its own iteration count, so older records keep verifying when the default
// changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "scram.hpp"

namespace vask::devbroker {

// Iterations of new records. Device logins are checked on the broker's only thread, so this is
// a development-broker figure (a few milliseconds per login), not a production one.
inline constexpr int kPasswordIterations = 4096;

// A new record with 16 random salt bytes.
std::string hashPassword(std::string_view password, int iterations = kPasswordIterations);
// Whether the record is well formed (for configuration and file checks).
Status checkPasswordRecord(std::string_view record);
// True when `password` matches; false for a wrong password or a malformed record.
bool verifyPassword(std::string_view record, std::string_view password);

// The SCRAM-SHA-512 credential of a record: its PBKDF2-HMAC-SHA512 output is SCRAM's
// SaltedPassword (for printable ASCII passwords, which SASLprep leaves as they are), so a device
// account can also log in with SCRAM-SHA-512. None for a malformed record.
std::optional<ScramCredential> scramCredentialOf(std::string_view user, std::string_view record);

}  // namespace vask::devbroker
