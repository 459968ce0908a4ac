// The request-handling model of the HTTP API: `Request`, `ResponseWriter` and `Handler`.
//
// A handler is a coroutine on the connection's executor (an I/O thread):
//
//   asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r);
//
// It answers by setting headers with `w.Header()`, the status with `w.WriteHeader(code)` and the
// body with `w.Write(bytes)`; the server sends the answer after the handler has returned. Both
// references stay valid until the handler's coroutine completes.
//
// Blocking work (PostgreSQL, Redis, libcurl, scrypt, RSA) must not run on the I/O thread that
// runs the handler: await it on the blocking pool instead and resume on the connection's
// executor with the result,
//
//   auto hash = co_await net::offload(runtime.blocking(), [&] { return scryptHash(password); });
//
// and bound it with a deadline derived from the request's context, e.g. `r.ctx.withTimeout(15s)`
// (see `Request::ctx`).
//
// A handler that throws is a fault: the access log records it and the server closes the
// connection without an answer; the process and other connections go on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"

namespace vask::http {

namespace asio = boost::asio;

// Header fields in the order they were added. Names compare without regard to ASCII case;
// values are kept as they are.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or empty.
  std::string_view get(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept;
  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string name, std::string value);
  void del(std::string_view name);
  void clear() noexcept { fields_.clear(); }

  std::size_t size() const noexcept { return fields_.size(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;     // "GET", as sent
  std::string target;     // request target, as sent
  std::string rawPath;    // path of the target, as sent (percent-encoded)
  std::string path;       // path of the target, percent-decoded
  std::string rawQuery;   // after "?", without it
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers header;
  std::string body;  // the whole body, at most the server's body limit
  // The declared body length: 0 without a body, -1 for a chunked body.
  std::int64_t contentLength = 0;
  // The body was longer than the server's limit; it was not read and `body` is empty. The router
  // answers such a request with 413; the connection is closed after the answer.
  bool bodyTooLarge = false;
  std::string remoteAddr;  // "127.0.0.1:40312", "[::1]:40312"
  // Whether the peer may name the client with "X-Real-IP" / "X-Forwarded-For" (GetClientIP).
  // Cleared by the pipeline for a peer outside `http.trustedProxies` when that list is set.
  bool forwardingTrusted = true;
  // The connection's context: cancelled when the connection ends, and when a shutdown's
  // deadline passes while the request is still running. It is shared by the requests of one
  // connection; a client that goes away in the middle of a request is noticed only when its
  // answer is written. Work that must outlive the answer must not derive from it.
  Context ctx;
  // Path values of the matched route ({ulid} → "ulid"), set by the router.
  std::vector<std::pair<std::string, std::string>> pathValues;
  // The matched route's pattern ("GET /v1/pc/login/{ulid}/confirm"), set by the router; empty
  // when no route matched. It points into the route table, which is complete before serving
  // starts and outlives every request.
  std::string_view route;

  // The path value of the matched route with this name, or empty.
  std::string_view PathValue(std::string_view name) const noexcept;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields of the answer. Changes after the status has been set are not sent.
  virtual Headers& Header() = 0;
  // Sets the status. Only the first call (or the implicit 200 of the first `Write`) counts for
  // the answer; later calls are ignored. Throws std::invalid_argument for a code outside
  // 100..999 (a fault of the handler).
  virtual void WriteHeader(int code) = 0;
  // Appends body bytes (setting status 200 when none was set) and returns how many were taken.
  // A HEAD answer takes the bytes but does not send them.
  virtual std::size_t Write(std::string_view data) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // A step that only forwards may return the next handler's awaitable instead of being a
  // coroutine itself (no frame of its own); its own work then runs when it is called, right
  // before the caller awaits the result.
  virtual asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// An awaitable that is already complete: what a forwarding step returns when it answered itself.
inline asio::awaitable<void> answered() {
  co_return;
}

using HandlerPtr = std::shared_ptr<Handler>;

// A handler made of a function, e.g. a coroutine lambda or one that forwards to a member:
//   handlerFunc([self](ResponseWriter& w, Request& r) { return self->Register(w, r); })
// The function object lives in the HandlerFunc, and the server holds its handler until every
// request has ended, so a coroutine lambda may use its captures.
class HandlerFunc final : public Handler {
 public:
  using Fn = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  Fn fn_;
};

inline HandlerPtr handlerFunc(HandlerFunc::Fn fn) {
  return std::make_shared<HandlerFunc>(std::move(fn));
}

// A step of the pipeline: wraps the next handler.
using Middleware = std::function<HandlerPtr(HandlerPtr)>;

}  // namespace vask::http
