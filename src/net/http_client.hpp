// A small blocking HTTP(S) client on libcurl, for calls made from worker threads (the Ark bots
// API, the broker's management API).
//
// - Any method; a request either carries a body or none. POST, PUT and PATCH without a body send
//   "Content-Length: 0"; other methods without a body send no body headers at all.
// - TLS: the system CA store, peer and host-name verification on (curl's defaults, kept).
// - One overall time limit per request (connect, send, headers and body).
// - The caller's Context ends a call at once (curl multi + wakeup from the cancel hook), not at
//   curl's next progress tick.
// - Connections are reused across calls: finished handles return to a small pool and keep their
//   connection caches and their options (only what changed is set again).
// - Bounded memory: the body of a 2xx answer is kept up to `maxBody` bytes (beyond: an error),
//   the body of any other answer up to `maxErrorBody` bytes (the rest is not read).
// - Redirects are not followed: a 3xx is an answer like any other.
// - Besides the caller's header lines only curl's own Host, Accept, Accept-Encoding and the
//   body's Content-Length are sent (no "Expect: 100-continue", no default form Content-Type).
//
// Thread-safe: any number of threads may call `request` at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::net {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Where a failed call stopped.
enum class HttpStage {
  Build,     // nothing was sent: the method or the URL is malformed
  Request,   // no answer (transport failure, time-out, cancellation before the headers)
  ReadBody,  // a 2xx answer whose body could not be read in full
};

struct HttpFailure {
  HttpStage stage = HttpStage::Request;
  Error error;
};

struct HttpLimits {
  std::size_t maxBody = 8u << 20;
  std::size_t maxErrorBody = 16384;
};

// "Authorization: Basic <base64(username:password)>", the credentials taken as they are.
std::string basicAuthHeader(std::string_view username, std::string_view password);

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout, HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }
  // Not synchronised with calls in flight: set it before the client is shared.
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Sends `method` to `url` with the given header lines ("Name: value") and `body` (none: no
  // body). An answer of any status is a success; failures say where they stopped. A malformed
  // method gives `net/http: invalid method "X"`, a malformed URL `parse "<url>": <cause>`. Failures
  // without an answer name the request the way Go's net/http does, `Post "<url>": <cause>`;
  // cancellation gives the Context's error as the cause, curl's time limit has kind Timeout. A
  // failed body read is reported as it is, without the request's name. A password in the URL is
  // shown as "***".
  std::expected<HttpResponse, HttpFailure> request(const Context& ctx, std::string_view method, const std::string& url,
                                                   const std::vector<std::string>& headers,
                                                   std::optional<std::string_view> body) const;

  std::expected<HttpResponse, HttpFailure> post(const Context& ctx, const std::string& url,
                                                const std::vector<std::string>& headers, std::string_view body) const {
    return request(ctx, "POST", url, headers, body);
  }

  struct Handle;

 private:
  std::unique_ptr<Handle> acquire() const;
  void release(std::unique_ptr<Handle> h) const;

  std::chrono::milliseconds timeout_;
  HttpLimits limits_;
  mutable std::mutex poolMu_;
  mutable std::vector<std::unique_ptr<Handle>> pool_;
};

}  // namespace vask::net
