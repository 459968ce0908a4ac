// PC login: a PC opens a login session over HTTP and shows its login id as a QR code; a phone
// on which the user is signed in scans it, reads the PC's description and public key, and
// confirms over MQTT with the user id and the user's password encrypted for the PC; the PC
// polls until the confirmation is there and decrypts the password. The server only relays the
// encrypted value.
//
// The whole state lives in Redis, under two keys per login id and one per PC address:
//   "pc:login:<id>"          hash  the PC's session (13 fields, see PCLoginCreate)  300 s from creation
//   "pc:login:<id>:result"   hash  userId, encryptedPassword                        300 s from the last save
//   "pc:login:ip:<address>"  zset  the address's live login ids, scored by their    300 s from the last session
//                                  expiry (Unix milliseconds)
// Ids are used as received (no case folding); they are checked leniently (`looksLikeULID`).
// A login id is the session's only secret: each has 80 fresh random bits (`newSecretID`).
//
// Every answer of the three endpoints carries "Cache-Control: no-store": they hand out a login
// id, a PC's key and, once, a user's encrypted password.
//
// The HTTP handlers are members of api::Handler (api.hpp); this header holds what the MQTT
// confirmation handler and the tests use besides.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "crypto/crypto.hpp"
#include "http/api/device.hpp"

namespace vask::http::api {

inline constexpr std::string_view kPCLoginKeyPrefix = "pc:login:";
inline constexpr std::chrono::seconds kPCLoginTTL{300};
// The largest encrypted password a confirmation may carry (a 16384-bit RSA key's ciphertext in
// base64 is well below it).
inline constexpr std::size_t kMaxEncryptedPasswordBytes = 16384;
// The longest `publicKey` text a PC may send (as for the registration's key header).
inline constexpr std::size_t kMaxPCLoginPublicKeyBytes = crypto::kMaxClientKeyBytes;
// Live sessions of one PC address at most, unless the configuration says otherwise.
inline constexpr std::int64_t kDefaultMaxPCLoginSessionsPerAddress = 64;

// "pc:login:" + id, and that + ":result".
std::string pcLoginSessionKey(std::string_view loginID);
std::string pcLoginResultKey(std::string_view loginID);
// "pc:login:ip:" + address: the live sessions of one PC address.
std::string pcLoginAddressKey(std::string_view address);

// The body of "POST /v1/pc/login".
struct PCLoginCreateRequest {
  std::string id;            // required; not used beyond that
  DeviceDescription device;  // every member but `ip` (which the PC's description has not)
  std::string publicKey;     // required; PEM or base64 DER of an RSA key of at least 2048 bits
};

// The first failing check: "id is required", then the device's ("device.<member> is required",
// then "device.<member> is too long", validateDevice), then "publicKey is required", then
// "publicKey is too large" (over kMaxPCLoginPublicKeyBytes).
std::optional<std::string> validatePCLoginRequest(const PCLoginCreateRequest& req);

// Records a confirmation: the result hash (userId, encryptedPassword) beside a session that
// still exists, with 300 s to live from now (a second save overwrites both and restarts them).
// Errors, in the order checked:
//   "invalid loginId format", "invalid userId format" (the lenient id check),
//   "encryptedPassword is too large" (more than kMaxEncryptedPasswordBytes; empty is accepted),
//   "check session exists: <cause>", "session not found or expired", "save result: <cause>".
// Redis's error kinds survive the wrapping: without a client the error is RedisUnavailable.
// A failed expiry is logged ("PC login: failed to set result TTL") and not returned.
// Blocking (Redis): call it from a worker thread or the blocking pool.
Status SavePCLoginResult(std::string_view loginID, std::string_view userID, std::string_view encryptedPassword);

// The clean-ups that confirmed polls started (they delete both keys of a consumed session in the
// background) and that are still running: waits until none is left or `deadline` ends; true when
// none is left. Shut-down calls it before closing Redis, so that no clean-up is cut off half-way;
// a clean-up that starts after the application's signal has fired does nothing.
bool WaitPCLoginCleanups(const Context& deadline);

}  // namespace vask::http::api
