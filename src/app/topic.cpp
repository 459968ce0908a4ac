/*
 * Builds and takes apart the slash-separated topics by level position, so the device is the third
 * level; the answer topic is derived from the request's own text.
 */
#include "app/topic.hpp"

#include "core/text.hpp"
#include "core/ulid.hpp"

namespace vask::app {

std::string getDoubaoTopic(std::string_view service, std::string_view direction, std::string_view uid) {
  std::string t = "doubao/";
  t.append(service).append("/").append(uid.empty() ? std::string_view("+") : uid).append("/").append(direction);
  return t;
}

std::string extractUUID(std::string_view topic) {
  auto levels = split(topic, '/');
  if (levels.size() < 3) return {};
  return looksLikeULID(levels[2]) ? std::string(levels[2]) : std::string();
}

std::string_view deviceLevel(std::string_view topic) {
  std::size_t start = 0;
  for (int level = 0; level < 2; ++level) {
    auto slash = topic.find('/', start);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
  // Without a third slash, find gives npos and the oversized count is clamped by substr:
  // "doubao/sauc/X" yields "X". The view points into the caller's text.
  return topic.substr(start, topic.find('/', start) - start);
}

std::string getResponseTopic(std::string_view topic) {
  auto levels = split(topic, '/');
  if (levels.size() < 4 || levels.back() != DirectionReq) return {};
  // The last level is known to be "req", so cutting three bytes keeps the final slash.
  std::string out(topic.substr(0, topic.size() - DirectionReq.size()));
  out.append(DirectionRes);
  return out;
}

}  // namespace vask::app
