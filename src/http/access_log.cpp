/*
 * Wraps a handler so that a request leaves at most one record, whether the handler returns or
 * throws. AccessLog settles the request id, gives the next handler a loggingResponseWriter and
 * passes that writer's counters to writeAccessLog, which picks the level and describes a fault
 * through formatPanic. The id has to be in the response headers before the next handler runs,
 * since that handler may send them. New ids come from a per-thread pool of random bytes, with the
 * clock as fallback.
 */
#include "http/access_log.hpp"

#include <cxxabi.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vask::http {

namespace {

// The user agent and the fault message are cut without a marker, unlike the values below.
constexpr std::size_t kMaxUserAgent = 256;
constexpr std::size_t kMaxPanicMsg = 512;
// The other values the client chose are cut with a marker beyond these (log::clip): a request
// of a megabyte must not make a record of one.
constexpr std::size_t kMaxLoggedPath = 1024;
constexpr std::size_t kMaxLoggedHeader = 256;  // request id, forwarding headers, method

bool readOSRandom(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver less than asked, so the loop continues behind what it has: after 256
    // of 4096 bytes it asks for 3840 more.
    auto r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      // A signal arrived before any byte was delivered; the same range is asked for again.
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Bytes of the OS random source, read 4 KiB at a time per thread: one system call serves 256
// request ids instead of one.
bool osRandom(unsigned char* buf, std::size_t n) {
  // One pool per thread needs no lock. `used` starts at the full size, so a thread's first call
  // fills the pool.
  thread_local struct Pool {
    unsigned char bytes[4096];
    std::size_t used = sizeof bytes;
  } pool;
  if (n > sizeof pool.bytes) return readOSRandom(buf, n);
  // A remainder that is too short is dropped: with 4090 used and 16 wanted, 4106 exceeds 4096 and
  // the last 6 bytes are skipped.
  if (pool.used + n > sizeof pool.bytes) {
    if (!readOSRandom(pool.bytes, sizeof pool.bytes)) return false;
    // Reset only after a complete refill, so a failed read never makes spent bytes available
    // again.
    pool.used = 0;
  }
  std::memcpy(buf, pool.bytes + pool.used, n);
  pool.used += n;
  return true;
}

std::string demangle(const std::type_info* t) {
  if (t == nullptr) return "unknown";
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free as the deleter. If it fails, the mangled
  // name is returned.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t->name());
}

std::string cut(std::string_view s, std::size_t max) {
  return std::string(s.substr(0, max));
}

class AccessLog final : public Handler {
 public:
  explicit AccessLog(HandlerPtr next) : next_(std::move(next)) {}

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    const auto start = std::chrono::steady_clock::now();
    std::string rid(trimSpace(r.header.get("X-Request-Id")));
    if (rid.empty()) rid = newRequestID();
    w.Header().set("X-Request-Id", rid);

    loggingResponseWriter lw(w);
    std::exception_ptr fault;
    try {
      co_await next_->ServeHTTP(lw, r);
    } catch (...) {
      // Kept as a pointer so that the record can describe the fault and the same exception can
      // still be rethrown.
      fault = std::current_exception();
    }
    if (fault) {
      // A status the handler has already set stays: a fault after 200 keeps 200 beside the panic
      // fields.
      if (lw.status == 0) lw.WriteHeader(500);
      writeAccessLog(r, lw, rid, start, fault);
      // The server abandons the answer and closes the connection.
      std::rethrow_exception(fault);
    }
    writeAccessLog(r, lw, rid, start, nullptr);
  }

 private:
  HandlerPtr next_;
};

}  // namespace

HandlerPtr HTTPAccessLog(HandlerPtr next) {
  return std::make_shared<AccessLog>(std::move(next));
}

std::string newRequestID(bool (*fill)(unsigned char* buf, std::size_t n)) {
  unsigned char buf[16];
  if (fill(buf, sizeof buf)) return hexLower(buf, sizeof buf);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // 64 bits need at most 16 hex digits, so 17 bytes with the terminator fit. This fallback id is
  // half as long as a random one.
  char out[24];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(ns.count()));
  return out;
}

std::string newRequestID() {
  return newRequestID(osRandom);
}

void loggingResponseWriter::WriteHeader(int code) {
  status = code;
  w_.WriteHeader(code);
}

std::size_t loggingResponseWriter::Write(std::string_view data) {
  // Only the local note changes; no WriteHeader call is made on the wrapped writer.
  if (status == 0) status = 200;
  auto n = w_.Write(data);
  // Counts what the wrapped writer reports, which may differ from data.size().
  bytes += static_cast<std::int64_t>(n);
  return n;
}

std::pair<std::string, std::string> formatPanic(std::exception_ptr fault) {
  if (!fault) return {"unknown", "unknown fault"};
  try {
    // Rethrowing is how the pointer's content is inspected. The first matching clause wins, so the
    // specific types stand before the catch-all.
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    return {"vask::Error", cut(e.text(), kMaxPanicMsg)};
  } catch (const std::exception& e) {
    return {demangle(&typeid(e)), cut(e.what(), kMaxPanicMsg)};
  } catch (const char* s) {
    return {"const char*", cut(s ? s : "", kMaxPanicMsg)};
  } catch (const std::string& s) {
    return {"std::string", cut(s, kMaxPanicMsg)};
  } catch (std::string_view s) {
    return {"std::string_view", cut(s, kMaxPanicMsg)};
  } catch (...) {
    // The current type can be asked for only inside a handler; it may be null for an exception
    // from another language, which demangle turns into "unknown".
    return {demangle(abi::__cxa_current_exception_type()), "unknown fault"};
  }
}

void writeAccessLog(const Request& r, loggingResponseWriter& w, std::string_view rid,
                    std::chrono::steady_clock::time_point start, std::exception_ptr fault) {
  // A handler that returned without setting a status or writing counts as 200.
  if (w.status == 0) w.status = 200;
  auto level = r.path == "/health" ? log::Level::Debug : log::Level::Info;
  if (w.status >= 500) {
    level = log::Level::Error;
  } else if (w.status >= 400) {
    level = log::Level::Warn;
  }
  // Tested before the record is built, which also spares the formatting of a fault.
  if (!log::enabled(level)) return;  // e.g. successful health checks without debug logging
  auto ev = log::at(level, std::source_location::current());

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (fault) {
    auto [type, msg] = formatPanic(fault);
    ev.str("panic_type", type).str("panic_msg", msg);
  }
  ev.str("rid", log::clip(rid, kMaxLoggedHeader))
      .str("method", log::clip(r.method, kMaxLoggedHeader))
      .str("path", log::clip(r.path, kMaxLoggedPath))
      .i64("status", w.status)
      .i64("duration_ms", elapsed.count())
      .str("x_forwarded_for", log::clip(trimSpace(r.header.get("X-Forwarded-For")), kMaxLoggedHeader))
      .str("x_real_ip", log::clip(trimSpace(r.header.get("X-Real-IP")), kMaxLoggedHeader))
      .str("user_agent", trimSpace(r.header.get("User-Agent")).substr(0, kMaxUserAgent))
      .i64("content_length", r.contentLength)
      .i64("resp_bytes", w.bytes)
      .msg("http request");
}

}  // namespace vask::http
