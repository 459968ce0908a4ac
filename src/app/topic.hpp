// The MQTT topic scheme: "doubao/<service>/<uid>/<direction>" for requests and answers.
#pragma once

#include <string>
#include <string_view>

namespace vask::app {

// DoubaoService
inline constexpr std::string_view ServiceSAUC = "sauc";
inline constexpr std::string_view ServiceOptimize = "optimize";
// TopicDirection
inline constexpr std::string_view DirectionReq = "req";
inline constexpr std::string_view DirectionRes = "res";

// "doubao/<service>/<uid>/<direction>"; with an empty uid, "doubao/<service>/+/<direction>".
std::string getDoubaoTopic(std::string_view service, std::string_view direction, std::string_view uid);

// The third level when it passes the lenient ULID test (26 bytes, first byte at most '7');
// empty otherwise or when the topic has fewer than three levels.
std::string extractUUID(std::string_view topic);

// The third level of a topic as it stands (the device a request comes from), without a copy;
// empty when the topic has fewer than three levels.
std::string_view deviceLevel(std::string_view topic);

// The answer topic: a topic of at least four levels whose last level is exactly "req", with that
// level replaced by "res"; empty text (no answer) otherwise.
std::string getResponseTopic(std::string_view topic);

}  // namespace vask::app
