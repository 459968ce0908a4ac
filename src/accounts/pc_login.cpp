#include "accounts/pc_login.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>

#include "accounts/device.hpp"
#include "core/log.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"
#include "net/async.hpp"
#include "store/postgres.hpp"
#include "store/redis.hpp"

namespace vask::accounts {

namespace asio = boost::asio;

static_assert(kMaxPCLoginPublicKeyBytes == crypto::kMaxClientKeyBytes);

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

namespace {

Refusal redisUnavailable() {
  return {Refused::Unavailable, "redis unavailable"};
}

std::string field(const std::map<std::string, std::string>& hash, std::string_view name) {
  auto it = hash.find(std::string(name));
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

// A Redis failure as a refusal: "redis unavailable" without a client, otherwise logged with
// `record` and answered `internal`.
Refusal redisFailure(const Error& e, std::string_view loginID, const char* record, const char* internal) {
  if (e.is(ErrorKind::RedisUnavailable)) return redisUnavailable();
  log::error().err(e).str("loginId", loginID).msg(record);
  return {Refused::Internal, internal};
}

}  // namespace

PCLogin::PCLogin(std::shared_ptr<store::Redis> redis, std::shared_ptr<store::Postgres> postgres,
                 asio::thread_pool& blocking, Context appCtx, std::int64_t maxSessionsPerAddress)
    : redis_(std::move(redis)),
      postgres_(std::move(postgres)),
      blocking_(blocking),
      appCtx_(std::move(appCtx)),
      maxSessionsPerAddress_(maxSessionsPerAddress > 0 ? maxSessionsPerAddress : kDefaultMaxPCLoginSessionsPerAddress) {
}

// 1. the request's members and sizes  2. the key  3. a place among the address's live sessions
// 4. the session hash in one HSET  5. its expiry (without Redis refused; other failures only
// logged)  6. log.
asio::awaitable<std::expected<std::string, Refusal>> PCLogin::Create(Context ctx, PCLoginCreateRequest req,
                                                                     std::string pcIP) {
  if (auto missing = validatePCLoginRequest(req)) co_return std::unexpected(Refusal{Refused::Invalid, *missing});
  // Key parsing (RSA) and Redis block: one trip to the pool for all of them.
  co_return co_await net::offload(blocking_, [&]() -> std::expected<std::string, Refusal> {
    if (auto key = crypto::parseRSAPublicKey(req.publicKey); !key) {
      return std::unexpected(Refusal{Refused::Invalid, "invalid publicKey: " + key.error().text()});
    }
    auto loginID = newSecretID();
    const auto sessionKey = pcLoginSessionKey(loginID);
    const auto ttlMs = std::chrono::duration_cast<std::chrono::milliseconds>(kPCLoginTTL).count();
    const auto nowMs = unixNowMs();
    // The place is taken before the session is written, so that racing creations of one address
    // cannot pass the limit together.
    auto wait = redis_->Eval(ctx, kReservePlace, {pcLoginAddressKey(pcIP)},
                             {std::to_string(nowMs), std::to_string(nowMs + ttlMs),
                              std::to_string(maxSessionsPerAddress_), loginID, std::to_string(ttlMs)});
    if (!wait) {
      return std::unexpected(redisFailure(wait.error(), loginID, "PC login: failed to save session to redis",
                                          "failed to create login session"));
    }
    if (*wait > 0) {
      tooManySessionsLog()
          .warn()
          .str("pcIP", pcIP)
          .i64("max", maxSessionsPerAddress_)
          .msg("PC login: too many live sessions from one address");
      return std::unexpected(Refusal{Refused::TooMany, "too many login sessions", (*wait + 999) / 1000});
    }
    const auto& d = req.device;
    // The thirteen fields, in this order, in one command.
    // clang-format off
    auto saved = redis_->HSet(ctx, sessionKey, {
        "publicKey",    req.publicKey,
        "pcIP",         pcIP,
        "deviceId",     d.DeviceID,
        "os",           d.OS,
        "osVersion",    d.OSVersion,
        "appVersion",   d.AppVersion,
        "networkType",  d.NetworkType,
        "deviceModel",  d.DeviceModel,
        "screenWidth",  d.ScreenWidth,
        "screenHeight", d.ScreenHeight,
        "language",     d.Language,
        "timezone",     d.Timezone,
        "createdAt",    unixNow(),
    });
    // clang-format on
    if (!saved) {
      // No session: its place is free again (also when the request has ended meanwhile).
      (void)redis_->ZRem(Context::background(), pcLoginAddressKey(pcIP), loginID);
      return std::unexpected(redisFailure(saved.error(), loginID, "PC login: failed to save session to redis",
                                          "failed to create login session"));
    }
    if (auto st = redis_->Expire(ctx, sessionKey, kPCLoginTTL); !st) {
      if (st.error().is(ErrorKind::RedisUnavailable)) return std::unexpected(redisUnavailable());
      log::warn().err(st.error()).str("loginId", loginID).msg("PC login: failed to set session TTL");
    }
    log::info().str("loginId", loginID).str("deviceId", d.DeviceID).str("pcIP", pcIP).msg("PC login session created");
    return loginID;
  });
}

// "pending" until a confirmation is saved; "confirmed" with the user id and the encrypted
// password once it is (a poll before the clean-up ends may get the same answer again).
asio::awaitable<std::expected<PCLoginState, Refusal>> PCLogin::Confirm(Context ctx, std::string id, bool consume) {
  if (!looksLikeULID(id)) co_return std::unexpected(Refusal{Refused::Invalid, "invalid login id format"});
  auto state = co_await net::offload(blocking_, [&]() -> std::expected<PCLoginState, Refusal> {
    auto exists = redis_->Exists(ctx, pcLoginSessionKey(id));
    if (!exists)
      return std::unexpected(redisFailure(exists.error(), id, "PC login confirm: redis error", "internal error"));
    if (!*exists) return std::unexpected(Refusal{Refused::NotFound, "login session expired or not found"});
    auto result = redis_->HGetAll(ctx, pcLoginResultKey(id));
    if (!result) {
      return std::unexpected(
          redisFailure(result.error(), id, "PC login confirm: failed to get result", "internal error"));
    }
    auto userID = field(*result, "userId");
    if (userID.empty()) return PCLoginState{"pending", {}, {}};
    return PCLoginState{"confirmed", std::move(userID), field(*result, "encryptedPassword")};
  });
  if (state && consume && state->status == "confirmed") startCleanup(id);
  co_return state;
}

// The session's key, address and description while it exists (a confirmation does not end it;
// the clean-up after the PC's confirmed poll does).
asio::awaitable<std::expected<PCDescription, Refusal>> PCLogin::Describe(Context ctx, std::string id) {
  if (!looksLikeULID(id)) co_return std::unexpected(Refusal{Refused::Invalid, "invalid login id format"});
  co_return co_await net::offload(blocking_, [&]() -> std::expected<PCDescription, Refusal> {
    auto session = redis_->HGetAll(ctx, pcLoginSessionKey(id));
    if (!session)
      return std::unexpected(redisFailure(session.error(), id, "PC login device: redis error", "internal error"));
    PCDescription out{field(*session, "publicKey"), field(*session, "pcIP"), field(*session, "deviceModel"),
                      field(*session, "os"), field(*session, "osVersion")};
    if (out.publicKey.empty()) return std::unexpected(Refusal{Refused::NotFound, "login session expired or not found"});
    log::info().str("loginId", id).str("pcIP", out.pcIP).msg("PC login device: session info retrieved");
    return out;
  });
}

Status PCLogin::SaveResult(const Context& ctx, std::string_view loginID, std::string_view userID,
                           std::string_view encryptedPassword) const {
  if (!looksLikeULID(loginID)) return fail("invalid loginId format");
  if (!looksLikeULID(userID)) return fail("invalid userId format");
  if (encryptedPassword.size() > kMaxEncryptedPasswordBytes) return fail("encryptedPassword is too large");

  auto exists = redis_->Exists(ctx, pcLoginSessionKey(loginID));
  if (!exists) return fail("check session exists", exists.error());
  if (!*exists) return fail("session not found or expired");

  const auto resultKey = pcLoginResultKey(loginID);
  if (auto st = redis_->HSet(ctx, resultKey,
                             {"userId", std::string(userID), "encryptedPassword", std::string(encryptedPassword)});
      !st) {
    return fail("save result", st.error());
  }
  if (auto st = redis_->Expire(ctx, resultKey, kPCLoginTTL); !st) {
    log::warn().err(st.error()).str("loginId", loginID).msg("PC login: failed to set result TTL");
  }
  log::info().str("loginId", loginID).str("userId", userID).msg("PC login result saved");
  return ok();
}

Status PCLogin::SaveDevice(const Context& ctx, std::string_view loginID, std::string_view userID) const {
  auto db = postgres_->client();
  if (!db) return fail("app: postgres data-access client is nil");

  auto session = redis_->HGetAll(ctx, pcLoginSessionKey(loginID));
  if (!session) return fail("get login session from redis", session.error());
  if (session->empty()) return fail("login session not found or expired");
  store::DeviceInfo device;
  for (std::size_t i = 0; i < kDeviceMembers.size(); ++i) {
    device.*kDeviceMembers[i].field = field(*session, i == kDeviceIPMember ? "pcIP" : kDeviceMembers[i].name);
  }
  if (device.DeviceID.empty()) return fail("missing deviceId in login session");

  auto tx = db->Begin(ctx);
  if (!tx) return fail("lock device", tx.error());
  auto deviceRowID = upsertDevice(*tx, ctx, device, kPCLoginDevice);
  if (!deviceRowID) return std::unexpected(deviceRowID.error());

  constexpr std::string_view kLink = "link_user";
  if (auto st = tx->Savepoint(ctx, kLink); !st) return fail("link user and device", st.error());
  if (auto linked = tx->LinkDeviceToUser(ctx, userID, *deviceRowID); !linked) {
    // Undo the link alone (a failed statement would abort the whole transaction) and keep the row.
    if (tx->RollbackToSavepoint(ctx, kLink)) (void)tx->Commit(ctx);
    return fail("link user and device", linked.error());
  }
  if (auto st = tx->Commit(ctx); !st) return fail("commit device", st.error());
  return ok();
}

bool PCLogin::WaitCleanups(const Context& deadline) {
  return cleanups_->wait(deadline);
}

// After the first confirmed answer: deletes the session and its result in one DEL, on the
// blocking pool, without holding up the answer. Nothing is deleted once the application is
// stopping (the keys then expire by themselves).
void PCLogin::startCleanup(std::string loginID) {
  cleanups_->add();
  // Not the request's context: the clean-up outlives the answer (Redis's own limits bound it).
  asio::post(blocking_, [appCtx = appCtx_, redis = redis_, cleanups = cleanups_, loginID = std::move(loginID)] {
    if (!appCtx.done()) {
      const auto ctx = Context::background();
      // The session's place among its address's live sessions is given back with it.
      auto address = redis->HGet(ctx, pcLoginSessionKey(loginID), "pcIP");
      if (auto st = redis->Del(ctx, {pcLoginSessionKey(loginID), pcLoginResultKey(loginID)}); st) {
        log::info().str("loginId", loginID).msg("PC login session cleaned up after success");
      } else {
        log::warn().err(st.error()).str("loginId", loginID).msg("PC login: failed to clean up session");
      }
      if (address && *address) (void)redis->ZRem(ctx, pcLoginAddressKey(**address), loginID);
    }
    cleanups->done();
  });
}

}  // namespace vask::accounts
