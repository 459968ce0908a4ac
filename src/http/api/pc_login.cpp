// The PC login endpoints: "POST /v1/pc/login", "GET /v1/pc/login/{ulid}/confirm" and
// "GET /v1/pc/login/{ulid}/device", and the recording of a confirmation.
#include "http/api/pc_login.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <variant>

#include "core/log.hpp"
#include "core/wait_group.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"
#include "http/api/api.hpp"
#include "http/rate_limiter.hpp"
#include "http/response.hpp"
#include "net/async.hpp"
#include "store/redis.hpp"

namespace vask::http::api {

namespace redis = store::redis;

std::string pcLoginSessionKey(std::string_view loginID) {
  std::string key(kPCLoginKeyPrefix);
  key.append(loginID);
  return key;
}

std::string pcLoginResultKey(std::string_view loginID) {
  return pcLoginSessionKey(loginID) + ":result";
}

std::string pcLoginAddressKey(std::string_view address) {
  std::string key(kPCLoginKeyPrefix);
  key.append("ip:").append(address);
  return key;
}

std::optional<std::string> validatePCLoginRequest(const PCLoginCreateRequest& req) {
  if (auto missing = firstMissing({{"id", req.id}})) return missing;
  if (auto refused = validateDevice(req.device)) return refused;
  if (auto missing = firstMissing({{"publicKey", req.publicKey}})) return missing;
  if (req.publicKey.size() > kMaxPCLoginPublicKeyBytes) return "publicKey is too large";
  return std::nullopt;
}

Status SavePCLoginResult(std::string_view loginID, std::string_view userID, std::string_view encryptedPassword) {
  if (!looksLikeULID(loginID)) return fail("invalid loginId format");
  if (!looksLikeULID(userID)) return fail("invalid userId format");
  if (encryptedPassword.size() > kMaxEncryptedPasswordBytes) return fail("encryptedPassword is too large");

  auto exists = redis::Exists(pcLoginSessionKey(loginID));
  if (!exists) return fail("check session exists", exists.error());
  if (!*exists) return fail("session not found or expired");

  const auto resultKey = pcLoginResultKey(loginID);
  if (auto st =
          redis::HSet(resultKey, {"userId", std::string(userID), "encryptedPassword", std::string(encryptedPassword)});
      !st) {
    return fail("save result", st.error());
  }
  if (auto st = redis::Expire(resultKey, kPCLoginTTL); !st) {
    log::warn().err(st.error()).str("loginId", loginID).msg("PC login: failed to set result TTL");
  }
  log::info().str("loginId", loginID).str("userId", userID).msg("PC login result saved");
  return ok();
}

namespace {

// An answer other than 200.
struct Refusal {
  int status;
  std::string message;
  std::int64_t retryAfterSeconds = 0;  // a "Retry-After" header when above 0
};

Refusal redisUnavailable() {
  return {503, "redis unavailable"};
}

struct PCLoginCreateResponse {
  std::string loginId;
  void toJSON(json::Writer& w) const { w.beginObject().str("loginId", loginId).endObject(); }
};

struct PCLoginConfirmResponse {
  std::string status;
  std::string userId;             // left out when empty
  std::string encryptedPassword;  // left out when empty
  void toJSON(json::Writer& w) const {
    w.beginObject().str("status", status);
    if (!userId.empty()) w.str("userId", userId);
    if (!encryptedPassword.empty()) w.str("encryptedPassword", encryptedPassword);
    w.endObject();
  }
};

struct PCLoginDeviceResponse {
  std::string publicKey;
  std::string pcIP;
  std::string deviceModel;  // these three left out when empty
  std::string os;
  std::string osVersion;
  void toJSON(json::Writer& w) const {
    w.beginObject().str("publicKey", publicKey).str("pcIP", pcIP);
    if (!deviceModel.empty()) w.str("deviceModel", deviceModel);
    if (!os.empty()) w.str("os", os);
    if (!osVersion.empty()) w.str("osVersion", osVersion);
    w.endObject();
  }
};

json::Schema createSchema(PCLoginCreateRequest& req) {
  json::Schema s;
  s.text("id", &req.id);
  s.object("device", deviceSchema(req.device, /*withIP=*/false));
  s.text("publicKey", &req.publicKey);
  return s;
}

std::string field(const std::map<std::string, std::string>& hash, const char* name) {
  auto it = hash.find(name);
  return it == hash.end() ? std::string() : it->second;
}

std::int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unixNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Answers of the three endpoints are never stored by a cache on the way.
void noStore(ResponseWriter& w) {
  w.Header().set("Cache-Control", "no-store");
}

// Takes a place for a new session among the address's live ones, atomically: forgets the places
// whose session has expired, then adds this one unless `max` are taken. Answers 0 when the place
// is taken, otherwise the milliseconds until the address's oldest session expires (at least 1).
// KEYS[1] the address's set; ARGV: now (Unix ms), this session's expiry (Unix ms), max, login
// id, the set's time to live (ms).
constexpr std::string_view kReservePlace = R"lua(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[3]) then
  local oldest = redis.call('ZRANGE', KEYS[1], 0, 0, 'WITHSCORES')
  return math.max(1, tonumber(oldest[2]) - tonumber(ARGV[1]))
end
redis.call('ZADD', KEYS[1], ARGV[2], ARGV[4])
redis.call('PEXPIRE', KEYS[1], ARGV[5])
return 0
)lua";

// Refusals for the per-address limit come from one client at its own pace: one record a second.
log::Throttle& tooManySessionsLog() {
  static log::Throttle t;
  return t;
}

// The clean-ups in flight, so that shut-down can let them end before it closes Redis.
WaitGroup& cleanups() {
  static WaitGroup wg;
  return wg;
}

// After the first confirmed answer: deletes the session and its result in one DEL, on the
// blocking pool, without holding up the answer. Nothing is deleted once the application is
// stopping (the keys then expire by themselves).
void startCleanup(const Services& svc, std::string loginID) {
  cleanups().add();
  auto run = [appCtx = svc.appCtx, loginID = std::move(loginID)] {
    if (!appCtx.done()) {
      // The session's place among its address's live sessions is given back with it.
      auto address = redis::HGet(pcLoginSessionKey(loginID), "pcIP");
      if (auto st = redis::Del({pcLoginSessionKey(loginID), pcLoginResultKey(loginID)}); st) {
        log::info().str("loginId", loginID).msg("PC login session cleaned up after success");
      } else {
        log::warn().err(st.error()).str("loginId", loginID).msg("PC login: failed to clean up session");
      }
      if (address && *address) (void)redis::ZRem(pcLoginAddressKey(**address), loginID);
    }
    cleanups().done();
  };
  if (svc.blocking) {
    boost::asio::post(*svc.blocking, std::move(run));
  } else {
    run();
  }
}

}  // namespace

bool WaitPCLoginCleanups(const Context& deadline) {
  return cleanups().wait(deadline);
}

// 1. body (400 "invalid json: ...")  2. required members and sizes (400)  3. the key (400
// "invalid publicKey: ...")  4-5. address and id; a place among the address's live sessions
// (429 "too many login sessions" with Retry-After when none is free, 503 without Redis)
// 6-7. time, the session hash in one HSET (503 without Redis, 500 on other failures)  8. its
// expiry (503 without Redis; other failures only logged)  9-10. log and answer.
asio::awaitable<void> Handler::PCLoginCreate(ResponseWriter& w, Request& r) {
  noStore(w);
  PCLoginCreateRequest req;
  if (!decodeJSONBody(w, r, createSchema(req))) co_return;
  if (auto missing = validatePCLoginRequest(req)) {
    writeError(w, 400, *missing);
    co_return;
  }
  if (!svc.blocking) {
    writeError(w, 500, "service not initialized");
    co_return;
  }
  const auto pcIP = GetClientIP(r);
  const std::int64_t maxSessions =
      svc.maxPCLoginSessionsPerAddress > 0 ? svc.maxPCLoginSessionsPerAddress : kDefaultMaxPCLoginSessionsPerAddress;

  // Key parsing (RSA) and Redis block: one trip to the pool for all of them.
  auto created = co_await net::offload(*svc.blocking, [&]() -> std::expected<std::string, Refusal> {
    if (auto key = crypto::parseRSAPublicKey(req.publicKey); !key) {
      return std::unexpected(Refusal{400, "invalid publicKey: " + key.error().text()});
    }
    auto loginID = newSecretID();
    const auto sessionKey = pcLoginSessionKey(loginID);
    const auto ttlMs = std::chrono::duration_cast<std::chrono::milliseconds>(kPCLoginTTL).count();
    const auto nowMs = unixNowMs();
    // The place is taken before the session is written, so that racing creations of one address
    // cannot pass the limit together.
    auto wait = redis::Eval(kReservePlace, {pcLoginAddressKey(pcIP)},
                            {std::to_string(nowMs), std::to_string(nowMs + ttlMs), std::to_string(maxSessions), loginID,
                             std::to_string(ttlMs)});
    if (!wait) {
      if (wait.error().is(ErrorKind::RedisUnavailable)) return std::unexpected(redisUnavailable());
      log::error().err(wait.error()).str("loginId", loginID).msg("PC login: failed to save session to redis");
      return std::unexpected(Refusal{500, "failed to create login session"});
    }
    if (*wait > 0) {
      tooManySessionsLog()
          .warn()
          .str("pcIP", pcIP)
          .i64("max", maxSessions)
          .msg("PC login: too many live sessions from one address");
      return std::unexpected(Refusal{429, "too many login sessions", (*wait + 999) / 1000});
    }
    const auto& d = req.device;
    // The thirteen fields, in this order, in one command.
    // clang-format off
    auto saved = redis::HSet(sessionKey, {
        "publicKey",    req.publicKey,
        "pcIP",         pcIP,
        "deviceId",     d.deviceId,
        "os",           d.os,
        "osVersion",    d.osVersion,
        "appVersion",   d.appVersion,
        "networkType",  d.networkType,
        "deviceModel",  d.deviceModel,
        "screenWidth",  d.screenWidth,
        "screenHeight", d.screenHeight,
        "language",     d.language,
        "timezone",     d.timezone,
        "createdAt",    unixNow(),
    });
    // clang-format on
    if (!saved) {
      (void)redis::ZRem(pcLoginAddressKey(pcIP), loginID);  // no session: its place is free again
      if (saved.error().is(ErrorKind::RedisUnavailable)) return std::unexpected(redisUnavailable());
      log::error().err(saved.error()).str("loginId", loginID).msg("PC login: failed to save session to redis");
      return std::unexpected(Refusal{500, "failed to create login session"});
    }
    if (auto st = redis::Expire(sessionKey, kPCLoginTTL); !st) {
      if (st.error().is(ErrorKind::RedisUnavailable)) return std::unexpected(redisUnavailable());
      log::warn().err(st.error()).str("loginId", loginID).msg("PC login: failed to set session TTL");
    }
    log::info().str("loginId", loginID).str("deviceId", d.deviceId).str("pcIP", pcIP).msg("PC login session created");
    return loginID;
  });
  if (!created) {
    if (created.error().retryAfterSeconds > 0) {
      w.Header().set("Retry-After", std::to_string(created.error().retryAfterSeconds));
    }
    writeError(w, created.error().status, created.error().message);
    co_return;
  }
  writeJSON(w, 200, PCLoginCreateResponse{std::move(*created)});
}

namespace {

// The steps the two GET endpoints share: the id check, then `read(id)` on the blocking pool,
// whose refusal or answer is written.
template <class Read>
asio::awaitable<void> answerLoginRead(const Services& svc, ResponseWriter& w, const std::string& id, Read read) {
  if (!looksLikeULID(id)) {
    writeError(w, 400, "invalid login id format");
    co_return;
  }
  if (!svc.blocking) {
    writeError(w, 500, "service not initialized");
    co_return;
  }
  auto answer = co_await net::offload(*svc.blocking, [&] { return read(id); });
  if (!answer) {
    writeError(w, answer.error().status, answer.error().message);
    co_return;
  }
  writeJSON(w, 200, *answer);
}

}  // namespace

// Polled by the PC: 404 once the session is gone; "pending" until a confirmation is saved;
// "confirmed" with the user id and the encrypted password once, after which the session is
// cleaned up in the background (a poll before that ends may get the same answer again). A HEAD
// request reads the same answer without consuming it: only a GET ends the session.
asio::awaitable<void> Handler::PCLoginConfirm(ResponseWriter& w, Request& r) {
  noStore(w);
  const std::string id(r.PathValue("ulid"));
  bool confirmed = false;
  co_await answerLoginRead(svc, w, id, [&](const std::string& id) -> std::expected<PCLoginConfirmResponse, Refusal> {
    auto exists = redis::Exists(pcLoginSessionKey(id));
    if (!exists) {
      if (exists.error().is(ErrorKind::RedisUnavailable)) return std::unexpected(redisUnavailable());
      log::error().err(exists.error()).str("loginId", id).msg("PC login confirm: redis error");
      return std::unexpected(Refusal{500, "internal error"});
    }
    if (!*exists) return std::unexpected(Refusal{404, "login session expired or not found"});
    auto result = redis::HGetAll(pcLoginResultKey(id));
    if (!result) {
      if (result.error().is(ErrorKind::RedisUnavailable)) return std::unexpected(redisUnavailable());
      log::error().err(result.error()).str("loginId", id).msg("PC login confirm: failed to get result");
      return std::unexpected(Refusal{500, "internal error"});
    }
    auto userID = field(*result, "userId");
    if (userID.empty()) return PCLoginConfirmResponse{"pending", {}, {}};
    confirmed = true;
    return PCLoginConfirmResponse{"confirmed", std::move(userID), field(*result, "encryptedPassword")};
  });
  if (confirmed && r.method != "HEAD") startCleanup(svc, id);
}

// Read by the phone after scanning: the PC's key, address and description while the session
// exists (a confirmation does not end it; the clean-up after the PC's confirmed poll does).
asio::awaitable<void> Handler::PCLoginDevice(ResponseWriter& w, Request& r) {
  noStore(w);
  co_await answerLoginRead(
      svc, w, std::string(r.PathValue("ulid")),
      [](const std::string& id) -> std::expected<PCLoginDeviceResponse, Refusal> {
        auto session = redis::HGetAll(pcLoginSessionKey(id));
        if (!session) {
          if (session.error().is(ErrorKind::RedisUnavailable)) return std::unexpected(redisUnavailable());
          log::error().err(session.error()).str("loginId", id).msg("PC login device: redis error");
          return std::unexpected(Refusal{500, "internal error"});
        }
        PCLoginDeviceResponse out{field(*session, "publicKey"), field(*session, "pcIP"), field(*session, "deviceModel"),
                                  field(*session, "os"), field(*session, "osVersion")};
        if (out.publicKey.empty()) return std::unexpected(Refusal{404, "login session expired or not found"});
        log::info().str("loginId", id).str("pcIP", out.pcIP).msg("PC login device: session info retrieved");
        return out;
      });
}

}  // namespace vask::http::api
