// The outermost step of the pipeline: request ids, one "http request" record per request, and
// the last line of defence against a handler fault.
//
// For every request `HTTPAccessLog`:
// - takes the client's "X-Request-Id" (trimmed) or makes a new id, and sets it as the response
//   header "X-Request-Id" before anything else can answer;
// - runs the next handler with a `loggingResponseWriter` that notes the status and body bytes;
// - writes the record "http request" with panic_type, panic_msg (after a fault only), rid,
//   method, path, status, duration_ms, x_forwarded_for, x_real_ip, user_agent (at most 256
//   bytes), content_length (-1 for a chunked body) and resp_bytes. Level: info; debug for
//   "/health"; warn for 4xx and error for 5xx whatever the path. The values the client chose
//   are bounded: rid, method and the forwarding headers at 256 bytes and the path at 1024, cut
//   with a marker ("...[+N bytes]", log::clip);
// - on an exception from the next handler: status 500 when none was set, the record with the
//   fault's type and message (at most 512 bytes), then the exception is rethrown so that the
//   server closes the connection without an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "http/http.hpp"

namespace vask::http {

HandlerPtr HTTPAccessLog(HandlerPtr next);

// 32 lower-case hex digits from 16 bytes of the OS random source; when that fails, the Unix time
// in nanoseconds as "%016x".
std::string newRequestID();
// The same with a given random source (tests): `fill` returns false when it fails.
std::string newRequestID(bool (*fill)(unsigned char* buf, std::size_t n));

// Wraps the response given to the next handler and counts what it writes.
class loggingResponseWriter final : public ResponseWriter {
 public:
  explicit loggingResponseWriter(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  // Notes the code (the last call wins), then passes it on.
  void WriteHeader(int code) override;
  // Status 200 when none was set; passes the data on and counts what it took.
  std::size_t Write(std::string_view data) override;

  int status = 0;
  std::int64_t bytes = 0;

 private:
  ResponseWriter& w_;
};

// The fault's type name and message (cut to 512 bytes). For std::exception: the dynamic type
// and what(); for a thrown text: its type and the text; otherwise the type and "unknown fault".
std::pair<std::string, std::string> formatPanic(std::exception_ptr fault);

// Writes the "http request" record; `fault` is null for a normal return.
void writeAccessLog(const Request& r, loggingResponseWriter& w, std::string_view rid,
                    std::chrono::steady_clock::time_point start, std::exception_ptr fault);

}  // namespace vask::http
