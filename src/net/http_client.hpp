// A small HTTP(S) client on libcurl for the Ark bots API and the broker's management API:
// asynchronous on an executor (`requestAsync`, what the service's request paths use), or blocking
// on the caller's thread (`request`, for start-up steps and the device CLI).
//
// - Any method; a request either carries a body or none. POST, PUT and PATCH without a body send
//   "Content-Length: 0"; other methods without a body send no body headers at all.
// - TLS: the system CA store, peer and host-name verification on (curl's defaults, kept).
// - One overall time limit per request (connect, send, headers and body).
// - The caller's Context ends a call at once (curl multi + wakeup from the cancel hook), not at
//   curl's next progress tick; also while the host name is being looked up: the lookup (on a
//   thread of curl's resolver) is left to finish on its own instead of being waited for
//   (CURLOPT_QUICK_EXIT), so no thread that ends a call waits for DNS.
// - Connections are reused across calls: finished handles return to a small pool and keep their
//   connection caches and their options (only what changed is set again).
// - Bounded memory: the body of a 2xx answer is kept up to `maxBody` bytes (beyond: an error),
//   the body of any other answer up to `maxErrorBody` bytes (the rest is not read).
// - Redirects are not followed: a 3xx is an answer like any other.
// - Besides the caller's header lines only curl's own Host, Accept, Accept-Encoding and the
//   body's Content-Length are sent (no "Expect: 100-continue", no default form Content-Type).
//
// - `requestAsync` does the same without a thread waiting: the transfers of a client run in one
//   curl multi handle driven by an Asio executor (`bindExecutor`), and the answer or failure is
//   handed to a callback. Texts and kinds are those of `request`.
//
// Thread-safe: any number of threads may call `request` and `requestAsync` at the same time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::net {

namespace detail {
class CurlDriver;
}

struct HTTPResponse {
  long status = 0;
  std::string body;
};

// Where a failed call stopped.
enum class HTTPStage {
  Build,     // nothing was sent: the method or the URL is malformed
  Request,   // no answer (transport failure, time-out, cancellation before the headers)
  ReadBody,  // a 2xx answer whose body could not be read in full
};

struct HTTPFailure {
  HTTPStage stage = HTTPStage::Request;
  Error error;
};

struct HTTPLimits {
  std::size_t maxBody = 8u << 20;
  std::size_t maxErrorBody = 16384;
};

// "Authorization: Basic <base64(username:password)>", the credentials taken as they are.
std::string basicAuthHeader(std::string_view username, std::string_view password);

class HTTPClient {
 public:
  explicit HTTPClient(std::chrono::milliseconds timeout, HTTPLimits limits = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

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
  std::expected<HTTPResponse, HTTPFailure> request(const Context& ctx, std::string_view method, const std::string& url,
                                                   const std::vector<std::string>& headers,
                                                   std::optional<std::string_view> body) const;

  std::expected<HTTPResponse, HTTPFailure> post(const Context& ctx, const std::string& url,
                                                const std::vector<std::string>& headers, std::string_view body) const {
    return request(ctx, "POST", url, headers, body);
  }

  using Done = std::function<void(std::expected<HTTPResponse, HTTPFailure>)>;

  // Lets `requestAsync` run its transfers on `ex`'s reactor (on a strand of it). Call once,
  // before the client is shared; the executor's context must outlive the client.
  void bindExecutor(boost::asio::any_io_executor ex);

  // `request` without a thread waiting: `done` gets what `request` would return. It runs on the
  // bound executor, or on the caller's thread before requestAsync returns when the request is
  // refused before anything is sent (a malformed method or URL, a context already ended, no
  // executor bound: "http client: no executor bound"). Called from one of the executor's own
  // threads, the request is sent before requestAsync returns, and a call that fails at once may
  // also end there. Ending `ctx` ends the transfer at once; destroying the client ends those
  // still running as if cancelled.
  void requestAsync(const Context& ctx, std::string_view method, std::string url, std::vector<std::string> headers,
                    std::optional<std::string_view> body, Done done) const;

  struct Handle;

 private:
  std::unique_ptr<Handle> acquire() const;
  void release(std::unique_ptr<Handle> h) const;

  std::chrono::milliseconds timeout_;
  HTTPLimits limits_;
  mutable std::mutex poolMu_;
  mutable std::vector<std::unique_ptr<Handle>> pool_;
  std::shared_ptr<detail::CurlDriver> driver_;  // none until bindExecutor
};

}  // namespace vask::net
