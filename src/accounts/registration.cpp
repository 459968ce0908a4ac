#include "accounts/registration.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <thread>

#include "accounts/device.hpp"
#include "core/log.hpp"
#include "crypto/crypto.hpp"
#include "emqx/client.hpp"
#include "net/async.hpp"
#include "store/postgres.hpp"

namespace vask::accounts {

namespace asio = boost::asio;

namespace {

// The id's time must lie within [now - 60 s, now + 10 s].
constexpr std::int64_t kIDMaxAgeMs = 60'000;
constexpr std::int64_t kIDMaxAheadMs = 10'000;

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
    : pool_(std::make_unique<asio::thread_pool>(std::max(1u, threads))),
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
                        const store::DeviceInfo& device) {
  if (!db) return fail("postgres: data-access client is nil");
  auto tx = db->Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto deviceRowID = upsertDevice(*tx, ctx, device, kRegistrationDevice);
  if (!deviceRowID) return std::unexpected(deviceRowID.error());

  store::UserCreate user;
  user.ID = std::string(uid);
  user.HashPassword = hash;
  if (auto created = tx->CreateUserWithDevice(ctx, user, *deviceRowID); !created) {
    if (!created.error().is(ErrorKind::Constraint)) return std::unexpected(created.error());
    // A registration with the same id got its user in first. The insert did nothing (it does
    // not abort the transaction), so the existing user can be linked to this device.
    if (auto st = tx->LinkDeviceToUser(ctx, uid, *deviceRowID); !st) {
      return fail("link user and device after conflict", st.error());
    }
  }
  if (auto st = tx->Commit(ctx); !st) return st;
  log::debug().str("uid", uid).str("deviceId", device.DeviceID).msg("register: user/device saved");
  return ok();
}

Registration::Registration(std::shared_ptr<const emqx::Client> broker, std::shared_ptr<store::Postgres> postgres,
                           asio::thread_pool& blocking, std::size_t places)
    : broker_(std::move(broker)),
      postgres_(std::move(postgres)),
      blocking_(blocking),
      hashQueue_(std::make_unique<HashQueue>(std::max(1u, std::thread::hardware_concurrency()), places)) {}

Registration::~Registration() = default;

asio::awaitable<std::expected<Registered, Refusal>> Registration::Register(const Context& parent,
                                                                           RegistrationRequest req) {
  auto [ctx, release] = parent.withTimeout(kRegisterLimit);
  struct Release {
    CancelFn& fn;
    ~Release() { fn(); }
  } releaseOnExit{release};
  auto refuse = [](Refused kind, std::string message) { return std::unexpected(Refusal{kind, std::move(message)}); };

  // 1. The key is only read in step 5, after the existence check.
  if (req.clientKey.empty()) co_return refuse(Refused::Invalid, "clientPublicKey is required");
  if (req.clientKey.size() > crypto::kMaxClientKeyBytes)
    co_return refuse(Refused::Invalid, "clientPublicKey is too large");
  // 2.
  if (req.id.isZero()) co_return refuse(Refused::Invalid, "id is required");
  const auto t = static_cast<std::int64_t>(req.id.timeMs());
  const auto now = nowMs();
  if (t < now - kIDMaxAgeMs || t > now + kIDMaxAheadMs) co_return refuse(Refused::Invalid, "invalid ulid timestamp");
  // 3.
  if (auto missing = validateDevice(req.device)) co_return refuse(Refused::Invalid, std::move(*missing));
  const std::string uid = req.id.str();
  auto db = postgres_->client();

  // 4. Skipped without a database client (step 9 then fails).
  if (db) {
    auto exists = co_await net::offload(blocking_, [&] { return db->UserExists(ctx, uid); });
    if (!exists) co_return refuse(Refused::Internal, "db query failed: " + exists.error().text());
    if (*exists) co_return refuse(Refused::Exists, "user already exists");
  }
  // 5. RSA is CPU work: on the blocking pool.
  auto password = crypto::generatePassword(24);
  if (!password) co_return refuse(Refused::Internal, password.error().text());
  auto account = co_await net::offload(blocking_, [&] { return crypto::encryptPassword(req.clientKey, *password); });
  if (!account) co_return refuse(Refused::Invalid, account.error().text());
  // 6. A place in the hashing queue before the broker account exists: a registration that could
  // not be hashed within its budget is refused now, and leaves no account behind.
  auto place = hashQueue_->reserve();
  if (!place) co_return std::unexpected(Refusal{Refused::Busy, "server busy", 1});
  // 7. On the I/O thread's reactor: no thread waits for the broker.
  auto user = co_await net::awaitCallback<Result<emqx::AuthUser>>(
      [&](auto done) { broker_->CreateAuthUserAsync(ctx, uid, *password, false, std::move(done)); });
  if (!user) co_return refuse(Refused::Upstream, "emqx create user failed: " + user.error().text());
  // 8. A registration whose deadline passed while it waited for a core does no hashing.
  auto hash = co_await hashQueue_->hash(std::move(*place), ctx, *password);
  if (!hash) co_return refuse(Refused::Internal, "hash password failed: " + hash.error().text());
  // 9.
  auto saved =
      co_await net::offload(blocking_, [&] { return upsertUserDevice(db.get(), ctx, uid, *hash, req.device); });
  if (!saved) co_return refuse(Refused::Internal, "db write failed: " + saved.error().text());
  co_return Registered{uid, std::move(account->ciphertext), std::move(account->alg)};
}

}  // namespace vask::accounts
