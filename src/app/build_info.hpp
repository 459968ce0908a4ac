// Values fixed when the program is built.
#pragma once

#include <string_view>

namespace vask::app {

inline constexpr std::string_view ProjectName = "vask";
inline constexpr std::string_view GitTag = "server-1.0.5";
// Names the configuration file, the share group of the subscriptions and the expected "env".
inline constexpr std::string_view RunMode = "prod";
inline constexpr std::string_view ConfigDir = "./config";
inline constexpr std::string_view LogDir = "./logs";

}  // namespace vask::app
