// Plain records shared by the MQTT client, the router and the handlers above them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vask::mqtt {

// One MQTT 5 user property.
struct UserProperty {
  std::string Key;
  std::string Value;
  friend bool operator==(const UserProperty&, const UserProperty&) = default;
};

// A PUBLISH the service sends. Empty optional texts (content type, response topic, correlation
// data) are left out of the packet.
struct OutgoingPublish {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;  // 0 or 1
  bool retain = false;
  std::string contentType;
  std::vector<UserProperty> userProperties;  // in order, duplicates kept
  std::string responseTopic;
  std::string correlationData;
};

}  // namespace vask::mqtt
