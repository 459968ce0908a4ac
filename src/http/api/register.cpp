// "POST /v1/register": device registration.
#include "http/api/register.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>

#include "core/log.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"
#include "emqx/client.hpp"
#include "http/api/api.hpp"
#include "http/rate_limiter.hpp"
#include "http/response.hpp"
#include "net/async.hpp"
#include "store/client.hpp"
#include "store/postgres.hpp"

namespace vask::http::api {

namespace {

constexpr auto kRegisterLimit = std::chrono::seconds(15);
constexpr std::size_t kMaxClientKey = crypto::kMaxClientKeyBytes;
// The id's time must lie within [now - 60 s, now + 10 s].
constexpr std::int64_t kIDMaxAgeMs = 60'000;
constexpr std::int64_t kIDMaxAheadMs = 10'000;

struct RegisterRequest {
  ULID id;  // zero when absent or null
  DeviceDescription device;
};

json::Schema registerSchema(RegisterRequest& req) {
  json::Schema s;
  s.text("id", [&req](std::string_view v) -> Status {
    auto id = parseULID(v);
    if (!id) return std::unexpected(id.error());
    req.id = *id;
    return ok();
  });
  s.object("device", deviceSchema(req.device, /*withIP=*/true));
  return s;
}

struct RegisterResponse {
  std::string id;
  std::string encryptedPassword;
  std::string alg;
  void toJSON(json::Writer& w) const {
    w.beginObject().str("id", id).str("encryptedPassword", encryptedPassword).str("alg", alg).endObject();
  }
};

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Password hashing is batch work: on a thread of lower priority it gives the cores up at once to
// the threads that serve HTTP and MQTT, which would otherwise wait out a time slice behind it.
// Ten nice levels below the thread's own (at most 19), not an absolute level: a service started
// at nice 10 or more would otherwise have its hashing raised above its I/O threads (with the
// privilege to do so) or left level with them (without it).
void lowerThisThreadsPriority() {
  static thread_local const bool lowered = [] {
    const auto tid = static_cast<id_t>(gettid());
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return false;
    return setpriority(PRIO_PROCESS, tid, std::min(now + 10, 19)) == 0;
  }();
  (void)lowered;
}

// What a hash costs until one has been measured: on the safe side, so that the first burst
// finds fewer places rather than more.
constexpr std::int64_t kFirstHashEstimateNs = 100'000'000;

}  // namespace

HashQueue::HashQueue(unsigned threads, std::size_t places)
    : pool_(std::make_unique<boost::asio::thread_pool>(std::max(1u, threads))),
      threads_(std::max(1u, threads)),
      fixed_(places),
      meanNs_(kFirstHashEstimateNs) {}

HashQueue::~HashQueue() {
  pool_->join();
}

HashQueue::Place& HashQueue::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    if (q_) q_->giveBack();
    q_ = std::exchange(o.q_, nullptr);
  }
  return *this;
}

HashQueue::Place::~Place() {
  if (q_) q_->giveBack();
}

std::size_t HashQueue::capacity() const {
  if (fixed_ > 0) return fixed_;
  const auto mean = std::max<std::int64_t>(1, meanNs_.load(std::memory_order_relaxed));
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kHashQueueWait).count();
  return std::max<std::size_t>(threads_, static_cast<std::size_t>(threads_ * (wait / mean)));
}

std::optional<HashQueue::Place> HashQueue::reserve() {
  const auto max = capacity();
  auto taken = taken_.load(std::memory_order_relaxed);
  do {
    if (taken >= max) return std::nullopt;
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  return Place(this);
}

void HashQueue::giveBack() {
  taken_.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<Result<std::string>> HashQueue::hash(Place&& place, Context ctx, std::string password) {
  // The job captures references only: g++ 12 may destroy a temporary of a co_await expression
  // twice, so nothing that gives a place back travels in one.
  auto hashed = co_await net::offload(*pool_, [&]() -> Result<std::string> {
    if (auto st = ctx.err(); !st) return std::unexpected(st.error());
    lowerThisThreadsPriority();
    const auto start = std::chrono::steady_clock::now();
    auto out = crypto::hashPassword(password);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // The mean of the recent hashes (each new one weighs an eighth): a core shared with other
    // work hashes slower, and the queue gets shorter with it.
    auto mean = meanNs_.load(std::memory_order_relaxed);
    meanNs_.store(mean + (took.count() - mean) / 8, std::memory_order_relaxed);
    return out;
  });
  Place done = std::move(place);  // given back here, once the hash is done
  co_return hashed;
}

Status upsertUserDevice(store::Client* db, const Context& ctx, std::string_view uid, const std::string& hash,
                        const DeviceDescription& in) {
  if (!db) return fail("postgres: data-access client is nil");
  auto tx = db->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = tx->LockKey(ctx, store::deviceLockKey(in.deviceId)); !st) return st;

  std::string deviceRowID;
  auto found = tx->DeviceByClientID(ctx, in.deviceId);
  if (found) {
    store::DeviceUpdate up;
    up.OSVersion = in.osVersion;
    up.AppVersion = in.appVersion;
    up.IP = in.ip;
    up.NetworkType = in.networkType;
    up.Language = in.language;
    up.Timezone = in.timezone;
    auto updated = tx->UpdateDevice(ctx, found->ID, up);
    if (!updated) return std::unexpected(updated.error());
    deviceRowID = updated->ID;
  } else if (found.error().is(ErrorKind::NotFound)) {
    store::DeviceInfo info{in.os,       in.osVersion,   in.appVersion,   in.ip,       in.networkType, in.deviceModel,
                           in.deviceId, in.screenWidth, in.screenHeight, in.language, in.timezone};
    auto created = tx->CreateDevice(ctx, store::DeviceCreate::from(info));
    if (!created) return std::unexpected(created.error());
    deviceRowID = created->ID;
  } else {
    return std::unexpected(found.error());
  }

  store::UserCreate user;
  user.ID = std::string(uid);
  user.HashPassword = hash;
  if (auto created = tx->CreateUserWithDevice(ctx, user, deviceRowID); !created) {
    if (!created.error().is(ErrorKind::Constraint)) return std::unexpected(created.error());
    // A registration with the same id got its user in first. The insert did nothing (it does
    // not abort the transaction), so the existing user can be linked to this device.
    if (auto st = tx->LinkDeviceToUser(ctx, uid, deviceRowID); !st) {
      return fail("link user and device after conflict", st.error());
    }
  }
  if (auto st = tx->Commit(ctx); !st) return st;
  log::debug().str("uid", uid).str("deviceId", in.deviceId).msg("register: user/device saved");
  return ok();
}

// The steps, in order; the first that fails answers and ends the request.
asio::awaitable<void> Handler::Register(ResponseWriter& w, Request& r) {
  // 1. Every database and broker call runs under 15 s from here (and ends with the connection).
  auto [ctx, release] = r.ctx.withTimeout(kRegisterLimit);
  struct Release {
    CancelFn& fn;
    ~Release() { fn(); }
  } releaseOnExit{release};

  // 2.
  if (!svc.emqx || !svc.postgres || !svc.blocking) {
    writeError(w, 500, "service not initialized");
    co_return;
  }
  // 3.
  RegisterRequest req;
  if (!decodeJSONBody(w, r, registerSchema(req))) co_return;
  // 4. The key is only read in step 11, after the existence check.
  const std::string key(r.header.get("X-Client-Public-Key"));
  if (key.empty()) {
    writeError(w, 400, "clientPublicKey is required");
    co_return;
  }
  if (key.size() > kMaxClientKey) {
    writeError(w, 400, "clientPublicKey is too large");
    co_return;
  }
  // 5.
  if (req.id.isZero()) {
    writeError(w, 400, "id is required");
    co_return;
  }
  // 6.
  const auto t = static_cast<std::int64_t>(req.id.timeMs());
  const auto now = nowMs();
  if (t < now - kIDMaxAgeMs || t > now + kIDMaxAheadMs) {
    writeError(w, 400, "invalid ulid timestamp");
    co_return;
  }
  // 7. Whatever the client sent, the stored address is the one the server sees.
  req.device.ip = GetClientIP(r);
  // 8.
  if (auto missing = validateDevice(req.device)) {
    writeError(w, 400, *missing);
    co_return;
  }
  const std::string uid = req.id.str();
  auto db = svc.postgres->client();

  // 9. Skipped without a database client (step 14 then fails).
  if (db) {
    auto exists = co_await net::offload(*svc.blocking, [&] { return db->UserExists(ctx, uid); });
    if (!exists) {
      writeError(w, 500, "db query failed: " + exists.error().text());
      co_return;
    }
    if (*exists) {
      writeError(w, 409, "user already exists");
      co_return;
    }
  }
  // 10.
  auto password = crypto::generatePassword(24);
  if (!password) {
    writeError(w, 500, password.error().text());
    co_return;
  }
  // 11. RSA is CPU work: on the blocking pool.
  auto account = co_await net::offload(*svc.blocking, [&] { return crypto::encryptPassword(key, *password); });
  if (!account) {
    writeError(w, 400, account.error().text());
    co_return;
  }
  // A place in the hashing queue before the broker account exists: a registration that could
  // not be hashed within its budget is refused now, and leaves no account behind.
  auto place = hashQueue_->reserve();
  if (!place) {
    w.Header().set("Retry-After", "1");
    writeError(w, 503, "server busy");
    co_return;
  }
  // 12. On the I/O thread's reactor: no thread waits for the broker.
  auto user = co_await net::awaitCallback<Result<emqx::AuthUser>>(
      [&](auto done) { svc.emqx->CreateAuthUserAsync(ctx, uid, *password, false, std::move(done)); });
  if (!user) {
    writeError(w, 502, "emqx create user failed: " + user.error().text());
    co_return;
  }
  // 13. A registration whose deadline passed while it waited for a core does no hashing.
  auto hash = co_await hashQueue_->hash(std::move(*place), ctx, *password);
  if (!hash) {
    writeError(w, 500, "hash password failed: " + hash.error().text());
    co_return;
  }
  // 14.
  auto saved =
      co_await net::offload(*svc.blocking, [&] { return upsertUserDevice(db.get(), ctx, uid, *hash, req.device); });
  if (!saved) {
    writeError(w, 500, "db write failed: " + saved.error().text());
    co_return;
  }
  // 15.
  writeJSON(w, 200, RegisterResponse{uid, std::move(account->ciphertext), std::move(account->alg)});
}

}  // namespace vask::http::api
