/*
 * Wraps libpq in connections whose waits end when a Context does, and shares them through a
 * bounded pool. Conn waits in poll on two descriptors, the socket and an eventfd that a cancel
 * hook writes to. exec drives one statement through that wait loop and returns Rows, which own the
 * result. Pool::acquire hands out a Lease, and releasing it returns the connection through
 * Pool::put. open_ counts idle, leased and still opening connections and changes only under mu_.
 */
#include "store/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vask::store::pg {

namespace {

// How long a cancelled statement may take to end after the cancel request before the
// connection is given up on.
constexpr auto kCancelGrace = std::chrono::seconds(2);

// libpq messages usually end in a newline. A null message gives an empty string.
std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Leaves the SQLSTATE empty, so isConstraint is false for these errors.
DbError driverError(std::string text) {
  return DbError{Error("pg: " + std::move(text)), {}, {}};
}

// A result without an SQLSTATE or primary message comes from libpq itself, such as a lost
// connection, and becomes a driver error. The non-localized severity is preferred because it stays
// English whatever language the server uses.
DbError resultError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  if (!state || !primary) return driverError(trimmed(PQresultErrorMessage(r)));
  std::string text = "pg: ";
  text.append(severity ? severity : "ERROR").append(": ").append(primary);
  text.append(" (SQLSTATE ").append(state).append(")");
  return DbError{Error(std::move(text)), state, primary};
}

// Without a processor of its own, libpq prints notices to stderr.
void ignoreNotice(void*, const char*) {}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: a signed byte above 127 would give a negative index after the
  // shift. '/' is 0x2F, so 2 and 15 select "2F" and the output is "%2F". Multi-byte UTF-8
  // characters are encoded byte by byte.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- Rows ----

Rows::Rows(PGresult* r) : res_(r, PQclear) {}

int Rows::size() const {
  return res_ ? PQntuples(res_.get()) : 0;
}
int Rows::columns() const {
  return res_ ? PQnfields(res_.get()) : 0;
}
bool Rows::isNull(int row, int col) const {
  return PQgetisnull(res_.get(), row, col) != 0;
}
// The view points into the result and must not outlive these Rows. NULL reads as an empty string,
// so use isNull or optText to tell them apart.
std::string_view Rows::text(int row, int col) const {
  return {PQgetvalue(res_.get(), row, col), static_cast<std::size_t>(PQgetlength(res_.get(), row, col))};
}
// NULL, non-numeric and out-of-range text all give 0, and parsing stops at the first non-digit, so
// "12.5" gives 12.
std::int64_t Rows::int8(int row, int col) const {
  auto t = text(row, col);
  std::int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}
bool Rows::boolean(int row, int col) const {
  auto t = text(row, col);
  return !t.empty() && t[0] == 't';
}
std::string Rows::bytea(int row, int col) const {
  auto t = text(row, col);
  std::string out;
  // The hex format: "\x4142" yields 4*16+1 = 65 and 4*16+2 = 66, the bytes "AB". An invalid digit
  // ends the loop, and the bytes decoded so far are returned.
  if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
    out.reserve((t.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < t.size(); i += 2) {
      int hi = hexValue(t[i]), lo = hexValue(t[i + 1]);
      if (hi < 0 || lo < 0) break;
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
  }
  // The legacy escape format (bytea_output = escape).
  std::size_t len = 0;
  // The temporary string supplies the terminating NUL and lives until the call returns. The buffer
  // returned belongs to libpq and is freed with PQfreemem.
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(std::string(t).c_str()), &len);
  if (raw) {
    out.assign(reinterpret_cast<const char*>(raw), len);
    PQfreemem(raw);
  }
  return out;
}
std::optional<std::string> Rows::optText(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return std::string(text(row, col));
}

// The first word of the command tag: "INSERT 0 1" gives "INSERT". A tag without a space is
// returned whole.
std::string_view Rows::command() const {
  if (!res_) return {};
  std::string_view tag = PQcmdStatus(res_.get());
  return tag.substr(0, tag.find(' '));
}

// Unique, foreign key and check violations. A not-null violation (23502) does not count.
bool DbError::isConstraint() const {
  return sqlstate == "23505" || sqlstate == "23503" || sqlstate == "23514";
}

// ---- Redactor ----

void Redactor::add(std::string secret) {
  // An empty string is found at every position, so apply would never finish.
  if (secret.empty()) return;
  // A secret inside a URL may appear percent-encoded, so that form is masked too when it differs.
  auto enc = percentEncode(secret);
  if (enc != secret) secrets_.push_back(std::move(enc));
  secrets_.push_back(std::move(secret));
  // Longest first, so that a secret inside another is not replaced half-way.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Redactor::apply(std::string text) const {
  for (const auto& s : secrets_) {
    // The search resumes after the five characters just written; otherwise a secret "x" would
    // match its own mask for ever.
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 5)) {
      text.replace(pos, s.size(), "xxxxx");
    }
  }
  return text;
}

// ---- Conn ----

Conn::Conn(PGconn* c, int wakeFd) : conn_(c), wakeFd_(wakeFd) {}

// conn_ is null when exec has already closed the connection.
Conn::~Conn() {
  if (conn_) PQfinish(conn_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Result<std::unique_ptr<Conn>> Conn::open(const Context& ctx, const std::string& url, const Redactor& redact) {
  if (auto e = ctx.err(); !e) return std::unexpected(e.error());
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return fail(std::string("pg: eventfd: ") + std::strerror(errno));
  // With the last argument set to 1, libpq expands a full URL given as dbname. client_encoding
  // comes later in the list and so overrides one in the URL.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {url.c_str(), "UTF8", nullptr};
  PGconn* raw = PQconnectStartParams(keys, values, 1);
  // Ownership is taken before the null check, so the eventfd is closed on that path as well.
  std::unique_ptr<Conn> c(new Conn(raw, wake));
  if (!raw) return fail("pg: out of memory");
  auto connectError = [&]() { return fail(redact.apply("pg: " + trimmed(PQerrorMessage(c->conn_)))); };
  if (PQstatus(raw) == CONNECTION_BAD) return connectError();

  // The write makes the eventfd readable, which ends a poll in waitSocket. The hook is declared
  // after `c` and so is destroyed first on an early return, before the descriptor is closed.
  auto hook = ctx.onCancel([wake] {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  // libpq requires the first wait to be for writing, before PQconnectPoll has been called.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return connectError();
    if (auto e = ctx.err(); !e) return std::unexpected(e.error());
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!c->waitSocket(events, ctx.deadline())) {
      if (auto e = ctx.err(); !e) return std::unexpected(e.error());
      // A wake left in the eventfd would make each following poll return at once.
      c->drainWake();
      continue;
    }
    st = PQconnectPoll(raw);
  }
  hook.reset();
  PQsetNoticeProcessor(raw, ignoreNotice, nullptr);
  // Non-blocking mode keeps a large statement from blocking in send, where a cancel could not
  // interrupt it; exec flushes the rest itself.
  if (PQsetnonblocking(raw, 1) != 0) return connectError();
  return c;
}

void Conn::drainWake() {
  std::uint64_t v;
  // One read resets the counter to zero; the next fails because the descriptor is non-blocking,
  // which ends the loop.
  while (::read(wakeFd_, &v, sizeof v) > 0) {
  }
}

// True means libpq should be called: the socket is ready or poll failed. False means the time ran
// out or the eventfd fired, and the caller must find out which. The socket wins when both are
// ready.
bool Conn::waitSocket(short events, std::optional<SteadyClock::time_point> until) {
  for (;;) {
    pollfd fds[2] = {{PQsocket(conn_), events, 0}, {wakeFd_, POLLIN, 0}};
    int timeout = -1;
    if (until) {
      // Rounds up, so that 0.4 ms left waits 1 ms instead of spinning with a zero timeout. The cap
      // keeps the value within int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
      timeout = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // let libpq report the failure
    }
    if (n == 0) return false;
    if (fds[0].revents != 0) return true;
    return false;
  }
}

// Only asks the server to stop, over a separate connection. The statement's outcome still arrives
// on this one, so exec has to keep reading.
void Conn::sendCancel() {
  PGcancel* c = PQgetCancel(conn_);
  if (!c) return;
  char buf[256];
  PQcancel(c, buf, sizeof buf);
  PQfreeCancel(c);
}

// Results come in text format, which the Rows accessors decode. Reading continues until
// PQgetResult returns null, since libpq accepts no new statement before that.
DbResult<Rows> Conn::exec(const Context& ctx, const std::string& sql, std::span<const Param> params) {
  if (auto e = ctx.err(); !e) return std::unexpected(DbError{e.error(), {}, {}});
  // libpq reports a null connection as bad, so this also covers one that an earlier call gave up
  // on.
  if (PQstatus(conn_) != CONNECTION_OK) return std::unexpected(driverError("connection is closed"));

  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    // A null pointer tells libpq to send SQL NULL; it uses the lengths only for binary parameters.
    values[i] = p.value ? p.value->data() : nullptr;
    lengths[i] = p.value ? static_cast<int>(p.value->size()) : 0;
    formats[i] = p.binary ? 1 : 0;
  }

  // A cancel that arrived late in the previous call may have left a wake behind.
  drainWake();
  auto hook = ctx.onCancel([fd = wakeFd_] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                         formats.data(), 0)) {
    return std::unexpected(driverError(trimmed(PQerrorMessage(conn_))));
  }

  bool flushing = true;
  bool canceled = false;
  SteadyClock::time_point graceUntil{};
  PGresult* kept = nullptr;  // the first error result, else the last result
  std::optional<DbError> broken;
  for (;;) {
    if (flushing) {
      int f = PQflush(conn_);
      if (f < 0) {
        broken = driverError(trimmed(PQerrorMessage(conn_)));
        break;
      }
      flushing = f == 1;
    }
    // Input is read even while output is pending; if both sides only wrote, full buffers could
    // stall them for good.
    if (!PQconsumeInput(conn_)) {
      broken = driverError(trimmed(PQerrorMessage(conn_)));
      break;
    }
    bool finished = false;
    while (!PQisBusy(conn_)) {
      PGresult* r = PQgetResult(conn_);
      if (!r) {
        finished = true;
        break;
      }
      auto st = PQresultStatus(r);
      bool keptIsError = kept && PQresultStatus(kept) == PGRES_FATAL_ERROR;
      // Once an error is kept, later results are only drained. COPY would go on returning the same
      // status, so it ends the loop; the connection is then not idle, and Pool::put closes it.
      if (keptIsError || st == PGRES_COPY_IN || st == PGRES_COPY_OUT) {
        PQclear(r);
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT) {
          broken = driverError("COPY is not supported");
          break;
        }
        continue;
      }
      if (kept) PQclear(kept);
      kept = r;
    }
    if (finished || broken) break;

    // The cancel is sent once. The loop then goes on reading, because the statement may still
    // complete or fail by itself.
    if (!canceled && ctx.done()) {
      sendCancel();
      canceled = true;
      graceUntil = SteadyClock::now() + kCancelGrace;
      continue;
    }
    auto until = canceled ? std::optional(graceUntil) : ctx.deadline();
    // POLLOUT is requested only with output pending; an idle socket is nearly always writable and
    // poll would return at once.
    if (!waitSocket(static_cast<short>(POLLIN | (flushing ? POLLOUT : 0)), until)) {
      drainWake();
      // A false return may also be just a wake, so the grace time is checked before giving up.
      if (canceled && SteadyClock::now() >= graceUntil) {
        // The server did not end the statement: the connection cannot be trusted any more.
        PQfinish(conn_);
        conn_ = nullptr;
        break;
      }
    }
  }
  hook.reset();

  if (!conn_ || broken) {
    if (kept) PQclear(kept);
    // ctx.err() tests true while the context has no error of its own, and canceledError fills in
    // for that case.
    if (canceled || !conn_) return std::unexpected(DbError{ctx.err() ? canceledError() : ctx.err().error(), {}, {}});
    return std::unexpected(std::move(*broken));
  }
  if (!kept) return std::unexpected(driverError("no result"));
  // Rows owns the result from here on, so every return below frees it.
  Rows rows(kept);
  auto st = PQresultStatus(kept);
  if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) {
    if (canceled) return std::unexpected(DbError{ctx.err() ? canceledError() : ctx.err().error(), {}, {}});
    return std::unexpected(resultError(kept));
  }
  // A statement that completed although its context ended on the way keeps its result: the work
  // is done.
  return rows;
}

// False inside an open or failed transaction as well as on a lost connection.
bool Conn::idle() const {
  return conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Conn::stillAlive() {
  if (!idle()) return false;
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  int n = ::poll(&fd, 1, 0);
  // An idle connection receives nothing: readable means closed by the server (or a message
  // announcing that it is about to be).
  return n == 0;
}

int Conn::backendPID() const {
  return conn_ ? PQbackendPID(conn_) : 0;
}

// ---- Lease and Pool ----

Lease& Lease::operator=(Lease&& o) noexcept {
  // Without this check a self-move would give the connection back to the pool and leave the lease
  // empty.
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

// Calling it twice is harmless, as both members are cleared. The pool reference goes last, so the
// pool outlives put.
void Lease::release() {
  if (conn_ && pool_) pool_->put(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

std::shared_ptr<Pool> Pool::create(std::string url, PoolOptions opts, Redactor redact) {
  // maxOpen is fixed first because maxIdle is limited by it: 0 open and 5 idle become 1 and 1.
  if (opts.maxOpen < 1) opts.maxOpen = 1;
  if (opts.maxIdle > opts.maxOpen) opts.maxIdle = opts.maxOpen;
  if (opts.maxIdle < 0) opts.maxIdle = 0;
  return std::shared_ptr<Pool>(new Pool(std::move(url), opts, std::move(redact)));
}

Pool::Pool(std::string url, PoolOptions opts, Redactor redact)
    : url_(std::move(url)), opts_(opts), redact_(std::move(redact)) {}

Pool::~Pool() {
  close();
}

// Takes the most recently returned idle connection, else opens one while below maxOpen, else
// waits. After each wake the loop checks everything again, including the context.
Result<Lease> Pool::acquire(const Context& ctx) {
  WakeOnCancel wake(ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return fail("pg: database is closed");
    if (auto e = ctx.err(); !e) return std::unexpected(e.error());
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      // The check makes a system call and closing may do network work, so both happen outside the
      // lock. The connection remains counted in open_ meanwhile.
      lk.unlock();
      if (c->stillAlive()) return Lease(shared_from_this(), std::move(c));
      c.reset();
      lk.lock();
      --open_;
      continue;
    }
    if (open_ < opts_.maxOpen) {
      // The slot is reserved before unlocking, so parallel callers cannot exceed maxOpen. A failed
      // open returns the slot and wakes a waiter who can use it.
      ++open_;
      lk.unlock();
      auto c = Conn::open(ctx, url_, redact_);
      if (!c) {
        lk.lock();
        --open_;
        cv_.notify_one();
        return std::unexpected(c.error());
      }
      return Lease(shared_from_this(), std::move(*c));
    }
    if (auto d = ctx.deadline()) {
      cv_.wait_until(lk, *d);
    } else {
      cv_.wait(lk);
    }
  }
}

void Pool::put(std::unique_ptr<Conn> c) {
  std::unique_lock lk(mu_);
  // A connection still inside a transaction is not kept; closing it makes the server roll back.
  if (!closed_ && c->idle() && static_cast<int>(idle_.size()) < opts_.maxIdle) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
  }
  // Either an idle connection or a free slot has appeared, enough for one waiter.
  cv_.notify_one();
  lk.unlock();
  c.reset();  // closes a connection that was not kept, outside the lock
}

void Pool::close() {
  // Declared outside the locked block, so the connections are closed after the mutex is released.
  // Leased ones stay counted until put closes them.
  std::deque<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
    cv_.notify_all();
  }
}

int Pool::openCount() const {
  std::lock_guard lk(mu_);
  return open_;
}

}  // namespace vask::store::pg
