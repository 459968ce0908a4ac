// The device description that registration and PC login share: its JSON members, the rule that
// every member but `ip` is required and at most kMaxDeviceTextBytes long, and the reading of
// texts that end up in SQL or Redis.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vask::http::api {

// The longest text a device member may hold: what the descriptions of real devices need many
// times over, so that an anonymous client cannot park large texts in Redis or PostgreSQL.
inline constexpr std::size_t kMaxDeviceTextBytes = 256;

struct DeviceDescription {
  std::string os;
  std::string osVersion;
  std::string appVersion;
  std::string ip;  // registration only; always replaced by the server
  std::string networkType;
  std::string deviceModel;
  std::string deviceId;
  std::string screenWidth;
  std::string screenHeight;
  std::string language;
  std::string timezone;
};

// Binds the members of `d` (`ip` only when `withIP`: the PC's description has none, so a
// member "ip" there is an unknown member).
json::Schema deviceSchema(DeviceDescription& d, bool withIP);

// Binds a JSON string member that is stored in PostgreSQL or Redis: a NUL character, which a
// database text cannot hold, is refused with "json: string member \"<name>\" holds a NUL
// character" instead of being cut short on the way.
void storedText(json::Schema& s, std::string_view name, std::string* out);

// A member that must be a non-empty text (spaces count as present).
struct Required {
  std::string_view name;
  std::string_view value;
};

// The shared validator: "<name> is required" for the first empty member, in the order given.
std::optional<std::string> firstMissing(std::initializer_list<Required> fields);

// "device.<member> is required" for the first empty member in the order os, osVersion,
// appVersion, networkType, deviceModel, deviceId, screenWidth, screenHeight, language, timezone;
// when none is empty, "device.<member> is too long" for the first one over kMaxDeviceTextBytes
// in the same order (`ip` is not checked: the server replaces it).
std::optional<std::string> validateDevice(const DeviceDescription& d);

}  // namespace vask::http::api
