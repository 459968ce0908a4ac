// The description of this host that registration and the PC login send: operating system,
// model, a stable device identifier, screen, language and time zone, read from the system
// with plain fallbacks, so every member is non-empty.
#pragma once

#include <string>

namespace vask::device {

inline constexpr std::string_view kAppVersion = "vask-device 1.0.0";

struct HostInfo {
  std::string os;
  std::string osVersion;
  std::string appVersion;
  std::string networkType;
  std::string deviceModel;
  std::string deviceId;
  std::string screenWidth;
  std::string screenHeight;
  std::string language;
  std::string timezone;
};

// `deviceId` empty: a hash of /etc/machine-id (the raw machine id is not sent), else of the
// host name.
HostInfo describeHost(const std::string& deviceId = {});

}  // namespace vask::device
