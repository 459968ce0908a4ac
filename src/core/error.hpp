// Error values shared by every subsystem.
//
// Failures are returned, never thrown: `Result<T>` is `std::expected<T, Error>` and `Status` is
// `std::expected<void, Error>`. An `Error` carries its complete text (the component prefix, the
// fixed message and, after ": ", the text of a wrapped cause) and a set of kinds that survive
// wrapping, so that callers branch on `is(ErrorKind::...)`, never on the text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vask {

enum class ErrorKind : std::uint32_t {
  NotFound = 1u << 0,          // no matching row / entry
  NotSingular = 1u << 1,       // more than one row where exactly one was required
  Constraint = 1u << 2,        // database constraint violation
  RedisUnavailable = 1u << 3,  // no usable Redis client ("redis unavailable")
  Deadline = 1u << 4,          // a deadline passed
  Canceled = 1u << 5,          // the operation was canceled
  Timeout = 1u << 6,           // a transport time limit of its own (socket, HTTP client)
};

class Error {
 public:
  explicit Error(std::string text, std::uint32_t kinds = 0) : text_(std::move(text)), kinds_(kinds) {}
  Error(std::string text, ErrorKind kind) : text_(std::move(text)), kinds_(static_cast<std::uint32_t>(kind)) {}

  const std::string& text() const noexcept { return text_; }
  std::uint32_t kinds() const noexcept { return kinds_; }
  bool is(ErrorKind k) const noexcept { return (kinds_ & static_cast<std::uint32_t>(k)) != 0; }

  // "prefix: <this text>", keeping the kinds of this error.
  Error wrap(std::string_view prefix) const {
    std::string t;
    t.reserve(prefix.size() + 2 + text_.size());
    t.append(prefix).append(": ").append(text_);
    return Error(std::move(t), kinds_);
  }
  // Adds a kind (for sentinels wrapped around a cause, e.g. "redis unavailable: <cause>").
  Error with(ErrorKind k) const { return Error(text_, kinds_ | static_cast<std::uint32_t>(k)); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  std::uint32_t kinds_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, std::uint32_t kinds = 0) {
  return std::unexpected<Error>(Error(std::move(text), kinds));
}
inline std::unexpected<Error> fail(std::string text, ErrorKind kind) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
// "prefix: <cause>" with the cause's kinds.
inline std::unexpected<Error> fail(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(cause.wrap(prefix));
}

inline Status ok() {
  return {};
}

// The two texts every cancellation reports.
inline Error canceledError() {
  return Error("context canceled", ErrorKind::Canceled);
}
inline Error deadlineError() {
  return Error("context deadline exceeded", ErrorKind::Deadline);
}

}  // namespace vask
