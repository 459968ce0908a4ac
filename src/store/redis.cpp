/*
 * Runs Redis commands over a bounded pool of blocking hiredis connections. Each key operation
 * takes a snapshot of the shared client, works out one absolute deadline and passes it down
 * through borrowing or dialing a connection, the exchange itself and the retries. A connection
 * goes back to the pool only after a complete reply; otherwise it is dropped and its slot freed.
 * Connect publishes a new client before pinging it and withdraws it if the ping fails. Closing
 * marks the client closed, so connections still lent out are dropped when they return.
 */
#include "store/redis.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.hpp"
#include "store/address.hpp"

namespace vask::store {

namespace redis {

// The client and what it is made of have the linkage of the class the header names.

using Clock = SteadyClock;
using Duration = std::chrono::nanoseconds;

constexpr auto kDefaultDialTimeout = std::chrono::seconds(5);
constexpr auto kDefaultIdleTime = std::chrono::minutes(30);
constexpr int kDefaultRetries = 3;
constexpr auto kMinBackoff = std::chrono::milliseconds(8);
constexpr auto kMaxBackoff = std::chrono::milliseconds(512);

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// A failure of one attempt; `retry` when another connection may succeed (the server went away,
// refused or reset the connection), not for timeouts and error replies.
struct Failure {
  Error error;
  // False by default, so a failure built from an error alone ends the command at once.
  bool retry = false;
};

struct Options {
  std::string host;
  int port = 6379;
  std::string addr;  // for error texts
  std::int64_t db = 0;
  std::string password;
  Duration dialTimeout{};
  int poolSize = 10;
  Duration idleTime{};
  int maxRetries = kDefaultRetries;
};

struct Conn {
  redisContext* c = nullptr;
  Clock::time_point lastUsed{};
  Duration socketTimeout{};  // what the socket's send/receive timeouts are set to
  ~Conn() {
    if (c) redisFree(c);
  }
};

// A zero timeval means "no timeout" to the socket options, so anything below 1 ms is raised to 1
// ms. For example, 1.5 s is 1500000 us and becomes 1 s plus 500000 us.
static timeval toTimeval(Duration d) {
  if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

static bool setSocketTimeouts(int fd, Duration d) {
  auto tv = toTimeval(d);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// The error of a failed call on `c` (the connection is unusable afterwards).
static Failure ioFailure(const redisContext* c, int savedErrno) {
  // A blocking socket whose send or receive timeout expires reports EAGAIN or EWOULDBLOCK. That
  // means the deadline was used up, so it becomes the deadline error and is not retried.
  if (c->err == REDIS_ERR_IO && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK || savedErrno == ETIMEDOUT)) {
    return {deadlineError(), false};
  }
  // End of stream and other I/O errors may pass on a new connection; protocol and memory errors
  // are final.
  bool retry = c->err == REDIS_ERR_EOF || c->err == REDIS_ERR_IO;
  return {Error(c->errstr), retry};
}

class Client {
 public:
  explicit Client(Options o) : o_(std::move(o)) {}
  ~Client() { close(); }

  // Sends one command and returns its reply (error replies become errors), bounded by
  // `deadline`, retrying on a fresh connection when the connection failed.
  Result<Reply> command(const std::vector<std::string>& args, Clock::time_point deadline) {
    Duration backoff = kMinBackoff;
    // The first try is attempt 0, so maxRetries = 3 allows up to four tries, with waits of 8, 16
    // and 32 ms between them. The wait doubles up to 512 ms.
    for (int attempt = 0;; ++attempt) {
      auto r = once(args, deadline);
      if (r) return std::move(*r);
      if (!r.error().retry || attempt >= o_.maxRetries) return std::unexpected(r.error().error);
      auto wake = Clock::now() + backoff;
      // If the wait would reach the deadline, the last real error is returned now, which tells the
      // caller more than a later timeout would.
      if (wake >= deadline) return std::unexpected(r.error().error);
      std::this_thread::sleep_until(wake);
      backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
    }
  }

  void close() {
    // Declared before the lock, so it is destroyed after the lock is released and the sockets are
    // closed without holding up other threads.
    std::deque<std::unique_ptr<Conn>> drop;
    std::lock_guard lk(mu_);
    closed_ = true;
    drop.swap(idle_);
    // Only idle connections are subtracted here; each one lent out gives up its slot in release().
    open_ -= static_cast<int>(drop.size());
    // Wakes every waiter in acquire(), which then sees closed_ and fails instead of waiting for
    // its deadline.
    cv_.notify_all();
  }

 private:
  // A single attempt: borrow, exchange, give back, then judge the reply. An error reply is a
  // complete exchange, so its connection is kept for reuse while the caller gets a failure without
  // retry.
  std::expected<Reply, Failure> once(const std::vector<std::string>& args, Clock::time_point deadline) {
    if (Clock::now() >= deadline) return std::unexpected(Failure{deadlineError()});
    auto conn = acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    auto reply = call(**conn, args, deadline);
    // Must run on both outcomes, or the slot stays counted in open_ and the pool shrinks for good.
    // The reply has its own memory and outlives the connection's return.
    release(std::move(*conn), reply.has_value());
    if (!reply) return std::unexpected(reply.error());
    if ((*reply)->type == REDIS_REPLY_ERROR) {
      return std::unexpected(Failure{Error(std::string((*reply)->str, (*reply)->len))});
    }
    return std::move(*reply);
  }

  // One request and reply on `conn`; the connection stays usable only when this succeeds.
  std::expected<Reply, Failure> call(Conn& conn, const std::vector<std::string>& args, Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return std::unexpected(Failure{deadlineError()});
    // The socket keeps its timeouts between calls; they are set again only when they would
    // cut this call short or overshoot its deadline by more than a millisecond.
    if (left > conn.socketTimeout || left < conn.socketTimeout - std::chrono::milliseconds(1)) {
      // With 3 s set on the socket, 2.9995 s left keeps the setting and saves two system calls,
      // while 2.5 s left sets it anew. A new connection starts at zero, so its first call sets the
      // timeouts.
      if (!setSocketTimeouts(conn.c->fd, left)) return std::unexpected(Failure{Error("set socket timeout failed")});
      conn.socketTimeout = left;
    }
    // Pointers and lengths refer into `args`, which must stay unchanged during the call. Passing
    // lengths keeps values with zero bytes or spaces intact.
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Cleared so that a leftover EAGAIN from earlier work is not taken for a timeout, and saved
    // right after the call before anything else can overwrite it.
    errno = 0;
    auto* raw =
        static_cast<redisReply*>(redisCommandArgv(conn.c, static_cast<int>(args.size()), argv.data(), lens.data()));
    int savedErrno = errno;
    if (!raw) return std::unexpected(ioFailure(conn.c, savedErrno));
    return Reply(raw);
  }

  // Returns a connection that already holds a slot in open_; the caller must pass it to release().
  // Every wake-up starts the loop again, because another thread may have taken the connection or
  // slot first.
  std::expected<std::unique_ptr<Conn>, Failure> acquire(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    for (;;) {
      // Closed under a caller that took the client just before: there is no usable client.
      if (closed_) return std::unexpected(Failure{Error("redis: client is closed", ErrorKind::RedisUnavailable)});
      while (!idle_.empty()) {
        // Taking from the back reuses the most recently returned connection, so those at the front
        // are the ones that grow old.
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (usable(*c)) return c;
        --open_;
        // Closing a socket needs no lock, so it is dropped for that moment; idle_ may change
        // meanwhile, and the loop condition reads it again.
        lk.unlock();
        c.reset();
        lk.lock();
      }
      if (open_ < o_.poolSize) {
        // The slot is reserved before unlocking to dial; otherwise several threads could pass the
        // check together and exceed poolSize.
        ++open_;
        lk.unlock();
        auto c = dial(deadline);
        if (!c) {
          lk.lock();
          --open_;
          // The freed slot may be what a waiter needs, and that waiter can now try its own dial.
          cv_.notify_one();
          return std::unexpected(c.error());
        }
        return std::move(*c);
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        return std::unexpected(Failure{Error("redis: connection pool timeout")});
      }
    }
  }

  // An idle connection is used again unless it has been idle too long or the server closed it
  // (an idle connection has nothing to read).
  bool usable(const Conn& c) const {
    if (Clock::now() - c.lastUsed > o_.idleTime) return false;
    pollfd p{c.c->fd, POLLIN, 0};
    // Zero means nothing is pending. Readable data, end of file, a socket error or a failed poll
    // all give another value and rule the connection out.
    return ::poll(&p, 1, 0) == 0;
  }

  void release(std::unique_ptr<Conn> c, bool healthy) {
    std::unique_lock lk(mu_);
    if (healthy && !closed_ && c->c->err == 0) {
      c->lastUsed = Clock::now();
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
    // Either branch helps one waiter: it finds an idle connection or a free slot.
    cv_.notify_one();
    lk.unlock();
  }

  // Connects, then authenticates and selects the database, since both settings belong to a single
  // connection. On any early return the unique_ptr frees the context, and acquire() gives the slot
  // back.
  std::expected<std::unique_ptr<Conn>, Failure> dial(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return std::unexpected(Failure{deadlineError()});
    // With 2 s left and a dialTimeout of 5 s the connect gets 2 s, so dialing cannot outlast the
    // command's own budget.
    auto limit = std::min<Duration>(left, o_.dialTimeout);
    auto conn = std::make_unique<Conn>();
    errno = 0;
    conn->c = redisConnectWithTimeout(o_.host.c_str(), o_.port, toTimeval(limit));
    if (!conn->c) return std::unexpected(Failure{Error("dial tcp " + o_.addr + ": out of memory")});
    if (conn->c->err) {
      // The timeout is recognised by hiredis's message text. Past the deadline it becomes the
      // deadline error; before it, dialTimeout was the shorter limit, and the dial error is
      // returned without a retry.
      bool timedOut = std::string_view(conn->c->errstr).find("timed out") != std::string_view::npos;
      if (timedOut && Clock::now() >= deadline) return std::unexpected(Failure{deadlineError()});
      return std::unexpected(Failure{Error("dial tcp " + o_.addr + ": " + conn->c->errstr), !timedOut});
    }
    if (!o_.password.empty()) {
      // AUTH comes before SELECT because a server that requires a password refuses other commands
      // first. call() hands back error replies as ordinary replies, so their type is checked here.
      auto r = call(*conn, {"AUTH", o_.password}, deadline);
      if (!r) return std::unexpected(r.error());
      if ((*r)->type == REDIS_REPLY_ERROR) return std::unexpected(Failure{Error(std::string((*r)->str, (*r)->len))});
    }
    if (o_.db != 0) {
      auto r = call(*conn, {"SELECT", std::to_string(o_.db)}, deadline);
      if (!r) return std::unexpected(r.error());
      if ((*r)->type == REDIS_REPLY_ERROR) return std::unexpected(Failure{Error(std::string((*r)->str, (*r)->len))});
    }
    return conn;
  }

  const Options o_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  // Counts idle connections, lent ones and dials in progress; it changes under mu_, as do idle_
  // and closed_.
  int open_ = 0;
  bool closed_ = false;
};

namespace {

Error absentClient() {
  return Error("redis unavailable: redis client is nil", ErrorKind::RedisUnavailable);
}

// Keeps the cause's kinds, so callers can still test for them after the text is wrapped.
Error commandError(std::string_view word, const Error& cause) {
  return Error("redis: " + std::string(word) + " error," + cause.text(), cause.kinds());
}

enum class Kind { Read, Write };

// Runs one command under the earlier of the caller's context and the operation's limit.
Result<Reply> run(const std::shared_ptr<Client>& client, const config::RedisConfig& cfg, const Context& ctx,
                  std::string_view word, Kind kind, const std::vector<std::string>& args) {
  if (!client) return std::unexpected(absentClient());
  const Duration timeout = kind == Kind::Read ? cfg.readTimeout : cfg.writeTimeout;
  if (timeout <= Duration::zero()) return std::unexpected(commandError(word, deadlineError()));
  if (auto st = ctx.err(); !st) return std::unexpected(commandError(word, st.error()));
  auto deadline = Clock::now() + timeout;
  // With a 3 s limit and a context that ends in 1 s, the command gets 1 s.
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  auto r = client->command(args, deadline);
  if (!r) return std::unexpected(commandError(word, r.error()));
  return r;
}

std::string valueText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::to_string(std::get<std::int64_t>(v));
}

}  // namespace

}  // namespace redis

using redis::Kind;

Redis::Redis(config::RedisConfig cfg) : cfg_(std::move(cfg)) {}

Redis::~Redis() {
  Close();
}

std::shared_ptr<redis::Client> Redis::current() const {
  std::lock_guard lk(mu_);
  return client_;
}

Status Redis::Connect() {
  using namespace redis;
  const auto& cfg = cfg_;
  // Fixed before any other work. A dialTimeout of zero or less has already run out when it is
  // checked below, so Connect then fails with the deadline error.
  const auto pingDeadline = Clock::now() + cfg.dialTimeout;
  auto unavailable = [](const Error& cause) {
    return std::unexpected(
        Error("redis unavailable: " + cause.text(), cause.kinds()).with(ErrorKind::RedisUnavailable));
  };

  Options o;
  std::string address = cfg.address.empty() ? std::string("localhost:6379") : cfg.address;
  auto hp = splitHostPort(address);
  if (!hp) return unavailable(hp.error());
  o.host = hp->first.empty() ? "localhost" : hp->first;
  o.addr = address;
  try {
    std::size_t used = 0;
    o.port = std::stoi(hp->second, &used);
    // stoi stops at the first non-digit, so "6379x" would pass as 6379; comparing the consumed
    // length rejects it. Text that is no number makes stoi throw, and both cases end in the same
    // catch.
    if (used != hp->second.size() || o.port < 0 || o.port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return unavailable(Error("address " + address + ": invalid port"));
  }
  o.db = cfg.db;
  o.password = cfg.password;
  o.dialTimeout = cfg.dialTimeout > Duration::zero() ? cfg.dialTimeout : Duration(kDefaultDialTimeout);
  // The minimum is taken before the cast, so a large setting becomes 65536 instead of overflowing.
  // The inner max covers hardware_concurrency() returning 0 when the count is unknown.
  o.poolSize = cfg.poolSize > 0 ? static_cast<int>(std::min<std::int64_t>(cfg.poolSize, 1 << 16))
                                : 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  o.idleTime = cfg.connMaxIdleTime > Duration::zero() ? cfg.connMaxIdleTime : Duration(kDefaultIdleTime);
  // For example, 250 becomes 100, -1 becomes 0 and 0 becomes 3.
  o.maxRetries = cfg.maxRetries > 0   ? static_cast<int>(std::min<std::int64_t>(cfg.maxRetries, 100))
                 : cfg.maxRetries < 0 ? 0
                                      : kDefaultRetries;

  auto client = std::make_shared<Client>(std::move(o));
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lk(mu_);
    // From here other threads can already pick up the new client, before its ping has finished.
    // The old one is closed after the lock is released.
    previous = std::exchange(client_, client);
  }
  if (previous) previous->close();

  Status pinged = ok();
  if (Clock::now() >= pingDeadline) {
    pinged = std::unexpected(deadlineError());
  } else if (auto r = client->command({"PING"}, pingDeadline); !r) {
    pinged = std::unexpected(r.error());
  }
  if (pinged) return ok();

  {
    std::lock_guard lk(mu_);
    // Another Connect may have replaced this client during the ping; only the client that failed
    // is withdrawn.
    if (client_ == client) client_.reset();
  }
  client->close();
  return unavailable(pinged.error());
}

void Redis::Close() {
  std::shared_ptr<redis::Client> c;
  {
    std::lock_guard lk(mu_);
    c = std::move(client_);
    client_.reset();
  }
  if (c) c->close();
}

bool Redis::Available() const {
  return current() != nullptr;
}

Result<bool> Redis::Exists(const Context& ctx, std::string_view key) const {
  // The temporary shared_ptr lives until run() returns, so a Close on another thread cannot
  // destroy the client during the command.
  auto r = redis::run(current(), cfg_, ctx, "exists", Kind::Read, {"EXISTS", std::string(key)});
  if (!r) return std::unexpected(r.error());
  return (*r)->type == REDIS_REPLY_INTEGER && (*r)->integer > 0;
}

Status Redis::Del(const Context& ctx, std::initializer_list<std::string_view> keys) const {
  return Del(ctx, std::vector<std::string>(keys.begin(), keys.end()));
}

// An empty list sends DEL without a key, which the server answers with an error.
Status Redis::Del(const Context& ctx, const std::vector<std::string>& keys) const {
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = redis::run(current(), cfg_, ctx, "del", Kind::Write, args);
  if (!r) return std::unexpected(r.error());
  return ok();
}

Status Redis::HSet(const Context& ctx, std::string_view key, std::initializer_list<redis::Value> values) const {
  return HSet(ctx, key, std::vector<redis::Value>(values));
}

// `values` must alternate field and value; the pairing is not checked here, and the server rejects
// an odd count.
Status Redis::HSet(const Context& ctx, std::string_view key, const std::vector<redis::Value>& values) const {
  std::vector<std::string> args{"HSET", std::string(key)};
  for (const auto& v : values) args.push_back(redis::valueText(v));
  auto r = redis::run(current(), cfg_, ctx, "hset", Kind::Write, args);
  if (!r) return std::unexpected(r.error());
  return ok();
}

Result<std::map<std::string, std::string>> Redis::HGetAll(const Context& ctx, std::string_view key) const {
  auto r = redis::run(current(), cfg_, ctx, "hgetall", Kind::Read, {"HGETALL", std::string(key)});
  if (!r) return std::unexpected(r.error());
  std::map<std::string, std::string> out;
  const redisReply* rep = r->get();
  if (rep->type != REDIS_REPLY_ARRAY) return out;
  // The reply is a flat list of field, value, field, value: four elements are read at i = 0 and i
  // = 2. The bound i + 1 keeps a lone last element from being read as a pair.
  for (std::size_t i = 0; i + 1 < rep->elements; i += 2) {
    const auto* k = rep->element[i];
    const auto* v = rep->element[i + 1];
    out.insert_or_assign(std::string(k->str ? k->str : "", k->len), std::string(v->str ? v->str : "", v->len));
  }
  return out;
}

Result<std::optional<std::string>> Redis::HGet(const Context& ctx, std::string_view key, std::string_view field) const {
  auto r = redis::run(current(), cfg_, ctx, "hget", Kind::Read, {"HGET", std::string(key), std::string(field)});
  if (!r) return std::unexpected(r.error());
  const redisReply* rep = r->get();
  // A missing key or field comes back as nil and gives none, while a stored empty string gives a
  // present, empty value.
  if (rep->type != REDIS_REPLY_STRING) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rep->str ? rep->str : "", rep->len));
}

Status Redis::ZRem(const Context& ctx, std::string_view key, std::string_view member) const {
  auto r = redis::run(current(), cfg_, ctx, "zrem", Kind::Write, {"ZREM", std::string(key), std::string(member)});
  if (!r) return std::unexpected(r.error());
  return ok();
}

Result<std::int64_t> Redis::Eval(const Context& ctx, std::string_view script, const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) const {
  // The key count tells the server where keys end and arguments begin: two keys and one argument
  // go out as EVAL script 2 k1 k2 a1.
  std::vector<std::string> argv{"EVAL", std::string(script), std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = redis::run(current(), cfg_, ctx, "eval", Kind::Write, argv);
  if (!r) return std::unexpected(r.error());
  if ((*r)->type != REDIS_REPLY_INTEGER) {
    return std::unexpected(redis::commandError("eval", Error("unexpected reply")));
  }
  return static_cast<std::int64_t>((*r)->integer);
}

Status Redis::Expire(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) const {
  // The cast cuts toward zero: 1.9 s becomes 1, and 300 ms becomes 0 and is then raised to 1. A
  // zero or negative ttl is sent as it is, and the server then deletes the key.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  if (ttl > redis::Duration::zero() && secs == 0) secs = 1;
  auto r = redis::run(current(), cfg_, ctx, "expire", Kind::Write, {"EXPIRE", std::string(key), std::to_string(secs)});
  if (!r) return std::unexpected(r.error());
  return ok();
}

}  // namespace vask::store
