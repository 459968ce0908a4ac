// PostgreSQL connections and the connection pool, on libpq.
//
// Every call is blocking and runs on the caller's thread (a router worker, or a job of the
// runtime's blocking pool awaited with net::offload); none may run on an I/O thread.
//
// Every statement honours the caller's `Context`: libpq's asynchronous API sends it, and the
// caller's thread waits on the socket together with a wake-up descriptor that the context's
// cancel hook signals. When the context ends first a cancel request is sent to the server, the
// statement's results are drained (so the connection is idle and usable again) and the
// context's error ("context deadline exceeded" / "context canceled") is returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace vask::store::pg {

// One statement parameter. Text parameters go in text format, byte strings in binary format
// (no escaping). `secret` values are masked in the statement log.
struct Param {
  std::optional<std::string> value;  // none: SQL NULL
  bool binary = false;
  bool secret = false;

  static Param text(std::string v) { return {std::move(v), false, false}; }
  static Param optText(const std::optional<std::string>& v) { return {v, false, false}; }
  static Param bytes(std::string v, bool secret = false) { return {std::move(v), true, secret}; }
  static Param int8(std::int64_t v) { return {std::to_string(v), false, false}; }
  static Param boolean(bool v) { return {v ? "true" : "false", false, false}; }
  static Param null() { return {std::nullopt, false, false}; }
};

// The rows of one statement's result (text format).
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* r);

  int size() const;
  int columns() const;
  bool isNull(int row, int col) const;
  std::string_view text(int row, int col) const;
  std::int64_t int8(int row, int col) const;
  bool boolean(int row, int col) const;
  // A bytea column (hex output format) decoded to its bytes.
  std::string bytea(int row, int col) const;
  std::optional<std::string> optText(int row, int col) const;
  // The command tag's verb ("SELECT", "COMMIT", "ROLLBACK", ...).
  std::string_view command() const;

 private:
  std::shared_ptr<PGresult> res_;
};

// A failed statement or connection. `error` is what callers see: the context's error, or the
// driver's error "pg: <severity>: <message> (SQLSTATE <code>)" for a server error, or
// "pg: <libpq message>" for a connection failure. `sqlstate` and `message` (the server's primary
// message) are set for server errors only.
struct DbError {
  Error error;
  std::string sqlstate;
  std::string message;

  bool isConstraint() const;  // unique, foreign key or check violation (23505, 23503, 23514)
};

template <class T>
using DbResult = std::expected<T, DbError>;

// Percent-encodes every byte outside the URL's unreserved set (ALPHA DIGIT - . _ ~). libpq
// decodes it back in every part of a postgres:// URL.
std::string percentEncode(std::string_view s);

// Replaces every occurrence of the given secrets (and their percent-encoded forms) in a text.
class Redactor {
 public:
  void add(std::string secret);
  std::string apply(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

class Conn {
 public:
  // Connects to `url` (a postgres:// URL or a key=value string), bounded by `ctx`. Failures:
  // the context's error, or "pg: <libpq message>" with the secrets of `redact` masked.
  static Result<std::unique_ptr<Conn>> open(const Context& ctx, const std::string& url, const Redactor& redact);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement (extended protocol, unnamed) under `ctx`. See the header comment.
  DbResult<Rows> exec(const Context& ctx, const std::string& sql, std::span<const Param> params = {});

  // The connection works and is outside any transaction.
  bool idle() const;
  // Cheap test of an idle pooled connection: false when the server has closed it (the socket
  // reads end of file or carries an unsolicited message, e.g. after a server restart).
  bool stillAlive();
  int backendPID() const;

 private:
  Conn(PGconn* c, int wakeFd);
  // Waits until the socket is ready for `events` or the wake-up descriptor fires; false on the
  // latter (or when `until` passes).
  bool waitSocket(short events, std::optional<SteadyClock::time_point> until);
  void drainWake();
  // Sends a cancel request for the statement in progress (blocking, on this thread).
  void sendCancel();

  PGconn* conn_ = nullptr;
  int wakeFd_ = -1;
};

struct PoolOptions {
  int maxOpen = 32;  // connections open at once (leased + idle)
  int maxIdle = 32;  // idle connections kept; capped by maxOpen
};

class Pool;

// A connection taken from the pool; returned (or closed, when no longer idle) on destruction.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { release(); }

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return static_cast<bool>(conn_); }
  // Gives the connection back now.
  void release();

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c) : pool_(std::move(p)), conn_(std::move(c)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// A bounded pool of connections to one server. Safe for concurrent use.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(std::string url, PoolOptions opts, Redactor redact);
  ~Pool();

  // An idle connection, or a new one while fewer than maxOpen are open; otherwise waits for one
  // to come back. Bounded by `ctx`. Failures: the context's error, "pg: database is closed",
  // or the connect error.
  Result<Lease> acquire(const Context& ctx);
  // No further acquisitions; idle connections are closed now, leased ones when they come back.
  void close();

  // Connections open at this moment (leased + idle).
  int openCount() const;

 private:
  friend class Lease;
  Pool(std::string url, PoolOptions opts, Redactor redact);
  void put(std::unique_ptr<Conn> c);

  const std::string url_;
  const PoolOptions opts_;
  const Redactor redact_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace vask::store::pg
