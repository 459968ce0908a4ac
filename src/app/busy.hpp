// Answers for requests that the router refused before any handler saw them (a route's in-flight
// limit or a full queue): the device hears "server busy" instead of waiting for its own time-out.
// Each device (uid) is answered a few times a second at most (a small token bucket per uid), so a
// flooding device cannot make the service publish one answer per message it sends; the refusals
// beyond that stay silent and are counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/token_bucket.hpp"
#include "mqtt/subscriber.hpp"

namespace vask::app {

inline constexpr std::string_view kServerBusy = "server busy";

class BusyAnswers {
 public:
  // Per uid: 3 answers at once, then one a second.
  static constexpr double kRate = 1;
  static constexpr std::int64_t kBurst = 3;
  static constexpr std::size_t kMaxDevices = 100'000;

  // `mode` is the run mode: requests for another one are not this service's to answer.
  explicit BusyAnswers(std::string mode) : mode_(std::move(mode)) {}

  // The speech stream's error answer ({"success":false,...,"stream_id":…,"error":"server busy"});
  // none for a message the handler would drop unanswered, or beyond the device's rate.
  std::optional<std::string> speech(const mqtt::RefusedRequest& r);
  // The optimize answer ({"success":false,"request_id":…,"error":"server busy"}) with the
  // request's id when its payload names one; none for a topic without a device, or beyond the
  // device's rate.
  std::optional<std::string> optimize(const mqtt::RefusedRequest& r);

  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  std::uint64_t suppressed() const { return suppressed_.load(std::memory_order_relaxed); }

 private:
  // Whether the request is this service's and its device may be answered now.
  bool admit(const mqtt::RefusedRequest& r, std::string_view uid);

  const std::string mode_;
  KeyedTokenBuckets buckets_{kRate, kBurst, kMaxDevices};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> suppressed_{0};
};

}  // namespace vask::app
