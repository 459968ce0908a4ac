// A small blocking HTTP(S) POST client on libcurl, for calls made from worker threads.
//
// - TLS: the system CA store, peer and host-name verification on (curl's defaults, kept).
// - One overall time limit per request (connect, send, headers and body).
// - The caller's Context ends a call at once (curl multi + wakeup from the cancel hook), not at
//   curl's next progress tick.
// - Connections are reused across calls: finished handles return to a small pool and keep their
//   connection caches and their options (only what changed is set again).
// - Bounded memory: the body of a 2xx answer is kept up to `maxBody` bytes (beyond: an error),
//   the body of any other answer up to `maxErrorBody` bytes (the rest is not read).
//
// Thread-safe: any number of threads may call `post` at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::bots {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Where a failed call stopped.
enum class HttpStage {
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

class HttpPoster {
 public:
  explicit HttpPoster(std::chrono::milliseconds timeout, HttpLimits limits = {});
  ~HttpPoster();
  HttpPoster(const HttpPoster&) = delete;
  HttpPoster& operator=(const HttpPoster&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  // POSTs `body` with the given header lines ("Name: value"). Errors name the request the way
  // Go's net/http does: `Post "<url>": <cause>`; cancellation gives the Context's error.
  std::expected<HttpResponse, HttpFailure> post(const Context& ctx, const std::string& url,
                                                const std::vector<std::string>& headers, const std::string& body) const;

  struct Handle;

 private:
  std::unique_ptr<Handle> acquire() const;
  void release(std::unique_ptr<Handle> h) const;

  std::chrono::milliseconds timeout_;
  HttpLimits limits_;
  mutable std::mutex poolMu_;
  mutable std::vector<std::unique_ptr<Handle>> pool_;
};

}  // namespace vask::bots
