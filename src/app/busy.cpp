/*
 * Builds the failure answers for requests a router turned away. Both entry points take the uid
 * from the topic and drop a message without one before asking admit, so it uses up no token and is
 * not counted.
 */
#include "app/busy.hpp"

#include "app/optimize.hpp"
#include "app/speech.hpp"
#include "app/topic.hpp"

namespace vask::app {

bool BusyAnswers::admit(const mqtt::RefusedRequest& r, std::string_view uid) {
  // A missing env passes; a foreign one is refused before the bucket.
  if (auto env = r.GetEnv(); !env.empty() && env != mode_) return false;
  if (!buckets_.allow(uid)) {
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  sent_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::optional<std::string> BusyAnswers::speech(const mqtt::RefusedRequest& r) {
  auto uid = extractUUID(r.Topic);
  auto streamID = r.GetUserProperty("stream_id");
  if (uid.empty() || !streamID || !validStreamID(*streamID)) return std::nullopt;
  if (!admit(r, uid)) return std::nullopt;
  return streamFailure(*streamID, kServerBusy);
}

std::optional<std::string> BusyAnswers::optimize(const mqtt::RefusedRequest& r) {
  auto uid = extractUUID(r.Topic);
  if (uid.empty()) return std::nullopt;
  if (!admit(r, uid)) return std::nullopt;
  return optimizeRefusal(r.Payload, kServerBusy);
}

}  // namespace vask::app
