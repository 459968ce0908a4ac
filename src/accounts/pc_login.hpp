// PC login: a PC opens a login session and shows its login id as a QR code; a phone on which
// the user is signed in scans it, reads the PC's description and public key, and confirms with
// the user id and the user's password encrypted for the PC; the PC polls until the confirmation
// is there and decrypts the password. The service only relays the encrypted value, and stores
// the PC as a device of the user.
//
// The whole state lives in Redis, under two keys per login id and one per PC address:
//   "pc:login:<id>"          hash  the PC's session (13 fields, see PCLogin::Create)    300 s from creation
//   "pc:login:<id>:result"   hash  userId, encryptedPassword                        300 s from the last save
//   "pc:login:ip:<address>"  zset  the address's live login ids, scored by their    300 s from the last session
//                                  expiry (Unix milliseconds)
// Ids are used as received (no case folding); they are checked leniently (`looksLikeULID`).
// A login id is the session's only secret: each has 80 fresh random bits (`newSecretID`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/refusal.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/wait_group.hpp"
#include "store/client.hpp"

namespace boost::asio {
class thread_pool;
}
namespace vask::store {
class Postgres;
class Redis;
}  // namespace vask::store

namespace vask::accounts {

inline constexpr std::string_view kPCLoginKeyPrefix = "pc:login:";
inline constexpr std::chrono::seconds kPCLoginTTL{300};
// The largest encrypted password a confirmation may carry (a 16384-bit RSA key's ciphertext in
// base64 is well below it).
inline constexpr std::size_t kMaxEncryptedPasswordBytes = 16384;
// The longest `publicKey` text a PC may send: as for the registration's key header
// (crypto::kMaxClientKeyBytes, which pc_login.cpp checks it against).
inline constexpr std::size_t kMaxPCLoginPublicKeyBytes = 8192;
// Live sessions of one PC address at most, unless the configuration says otherwise.
inline constexpr std::int64_t kDefaultMaxPCLoginSessionsPerAddress = 64;

// "pc:login:" + id, and that + ":result".
std::string pcLoginSessionKey(std::string_view loginID);
std::string pcLoginResultKey(std::string_view loginID);
// "pc:login:ip:" + address: the live sessions of one PC address.
std::string pcLoginAddressKey(std::string_view address);

// A PC's request for a login session.
struct PCLoginCreateRequest {
  std::string id;            // required; not used beyond that
  store::DeviceInfo device;  // every member but IP (which the PC's description has not)
  std::string publicKey;     // required; PEM or base64 DER of an RSA key of at least 2048 bits
};

// The first failing check: "id is required", then the device's ("device.<member> is required",
// then "device.<member> is too long", validateDevice), then "publicKey is required", then
// "publicKey is too large" (over kMaxPCLoginPublicKeyBytes).
std::optional<std::string> validatePCLoginRequest(const PCLoginCreateRequest& req);

// What the PC's poll finds: "pending", or "confirmed" with the user id and encrypted password.
struct PCLoginState {
  std::string status;
  std::string userId;
  std::string encryptedPassword;
};

// What the phone reads of the PC: its key and address, and the description members that may be
// empty.
struct PCDescription {
  std::string publicKey;
  std::string pcIP;
  std::string deviceModel;
  std::string os;
  std::string osVersion;
};

class PCLogin {
 public:
  // `redis`: where the sessions live; `postgres`: where the PC's device is stored. `blocking`: the
  // pool the Redis and database calls run on. `appCtx`: the application's
  // signal; a clean-up that starts after it has fired does nothing. `maxSessionsPerAddress`:
  // zero or less, kDefaultMaxPCLoginSessionsPerAddress.
  PCLogin(std::shared_ptr<store::Redis> redis, std::shared_ptr<store::Postgres> postgres,
          boost::asio::thread_pool& blocking, Context appCtx, std::int64_t maxSessionsPerAddress);

  // A new session of the PC at `pcIP`; its login id. Refusals, in the order checked:
  // validatePCLoginRequest (Invalid); "invalid publicKey: <cause>" (Invalid); "too many login
  // sessions" with the seconds until the address's oldest session expires (TooMany);
  // "redis unavailable" (Unavailable); "failed to create login session" (Internal).
  boost::asio::awaitable<std::expected<std::string, Refusal>> Create(Context ctx, PCLoginCreateRequest req,
                                                                     std::string pcIP);

  // The PC's poll: "invalid login id format" (Invalid), "login session expired or not found"
  // (NotFound), "redis unavailable" (Unavailable), "internal error" (Internal). The confirmed
  // state is given until the session is cleaned up: with `consume`, the first confirmed read
  // starts that clean-up in the background.
  boost::asio::awaitable<std::expected<PCLoginState, Refusal>> Confirm(Context ctx, std::string id, bool consume);

  // The phone's read of the PC's description while the session exists; refusals as Confirm's.
  boost::asio::awaitable<std::expected<PCDescription, Refusal>> Describe(Context ctx, std::string id);

  // Records a confirmation: the result hash (userId, encryptedPassword) beside a session that
  // still exists, with 300 s to live from now (a second save overwrites both and restarts them).
  // Errors, in the order checked:
  //   "invalid loginId format", "invalid userId format" (the lenient id check),
  //   "encryptedPassword is too large" (more than kMaxEncryptedPasswordBytes; empty is accepted),
  //   "check session exists: <cause>", "session not found or expired", "save result: <cause>".
  // Redis's error kinds survive the wrapping: without a client the error is RedisUnavailable.
  // A failed expiry is logged ("PC login: failed to set result TTL") and not returned.
  // Blocking (Redis).
  Status SaveResult(const Context& ctx, std::string_view loginID, std::string_view userID,
                    std::string_view encryptedPassword) const;

  // The PC's device row from its login session, then its link to the user, in one transaction
  // under the device's lock (upsertDevice with kPCLoginDevice, the lock registration takes), so
  // that a confirmation racing a registration of the same device finds the other's row instead
  // of adding a second one. The link runs inside a savepoint: a row created or updated stays when
  // the link fails. Errors: "app: postgres data-access client is nil" (closed), "get login session from redis: %w",
  // "login session not found or expired", "missing deviceId in login session", upsertDevice's named steps, "link user
  // and device: %w", "commit device: %w". Blocking (Redis, PostgreSQL).
  Status SaveDevice(const Context& ctx, std::string_view loginID, std::string_view userID) const;

  // The clean-ups that confirmed polls started and that are still running: waits until none is
  // left or `deadline` ends; true when none is left. Shut-down calls it before closing Redis, so
  // that no clean-up is cut off half-way.
  bool WaitCleanups(const Context& deadline);

 private:
  void startCleanup(std::string loginID);

  const std::shared_ptr<store::Redis> redis_;
  const std::shared_ptr<store::Postgres> postgres_;
  boost::asio::thread_pool& blocking_;
  const Context appCtx_;
  const std::int64_t maxSessionsPerAddress_;
  // Shared with the clean-ups themselves, which may outlive this object on the pool.
  const std::shared_ptr<WaitGroup> cleanups_ = std::make_shared<WaitGroup>();
};

}  // namespace vask::accounts
