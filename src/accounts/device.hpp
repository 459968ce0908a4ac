// The device as registration and PC login describe it: one record (store::DeviceInfo), its
// members' outside names, the checks every description passes, and the one way a description
// becomes a `devices` row (`upsertDevice`).
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/client.hpp"

namespace vask::accounts {

// The longest text a device member may hold: what the descriptions of real devices need many
// times over, so that an anonymous client cannot park large texts in Redis or PostgreSQL.
inline constexpr std::size_t kMaxDeviceTextBytes = 256;

// One descriptive member: its name outside (JSON members, the login session's Redis fields) and
// its place in the record.
struct DeviceMember {
  std::string_view name;
  std::string store::DeviceInfo::*field;
};

// The eleven members in column order (store::kDeviceFieldMembers): index i of the one is index i
// of the other.
inline constexpr std::array<DeviceMember, 11> kDeviceMembers{{
    {"os", &store::DeviceInfo::OS},
    {"osVersion", &store::DeviceInfo::OSVersion},
    {"appVersion", &store::DeviceInfo::AppVersion},
    {"ip", &store::DeviceInfo::IP},
    {"networkType", &store::DeviceInfo::NetworkType},
    {"deviceModel", &store::DeviceInfo::DeviceModel},
    {"deviceId", &store::DeviceInfo::DeviceID},
    {"screenWidth", &store::DeviceInfo::ScreenWidth},
    {"screenHeight", &store::DeviceInfo::ScreenHeight},
    {"language", &store::DeviceInfo::Language},
    {"timezone", &store::DeviceInfo::Timezone},
}};

// The place of `ip` among them: the one member a client never sets (the server replaces it).
inline constexpr std::size_t kDeviceIPMember = 3;

// A member that must be a non-empty text (spaces count as present).
struct Required {
  std::string_view name;
  std::string_view value;
};

// The shared validator: "<name> is required" for the first empty member, in the order given.
std::optional<std::string> firstMissing(std::initializer_list<Required> fields);

// "device.<member> is required" for the first empty member in column order, `ip` left out; when
// none is empty, "device.<member> is too long" for the first one over kMaxDeviceTextBytes in the
// same order.
std::optional<std::string> validateDevice(const store::DeviceInfo& d);

// How one flow writes a description to its `devices` row.
struct DeviceUpsertRule {
  // The members (indexes into kDeviceMembers) an existing row takes from the description; a new
  // row takes them all.
  std::span<const std::size_t> updated;
  // Several rows with the description's deviceId: false refuses (the store's NotSingular error),
  // true takes the first.
  bool firstOfDuplicates = false;
  // Errors name the step that failed ("lock device: ", "query device by deviceId: ",
  // "update device: ", "create device: ") instead of passing the store's error on unchanged.
  bool namedSteps = false;
};

// Registration: a returning device keeps its os, model and screen size; duplicates are refused.
inline constexpr std::size_t kRegistrationUpdates[] = {1, 2, 3, 4, 9, 10};
inline constexpr DeviceUpsertRule kRegistrationDevice{kRegistrationUpdates, false, false};
// PC login: the PC's whole description replaces the row's, on the first of several rows.
inline constexpr std::size_t kPCLoginUpdates[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10};
inline constexpr DeviceUpsertRule kPCLoginDevice{kPCLoginUpdates, true, true};

// Under the device's lock (store::deviceLockKey, held until `tx` ends), so that two first
// writes of one device cannot each create a row: the row with the description's deviceId
// updated by `rule`, or created with every member. Returns the row's id.
Result<std::string> upsertDevice(store::Tx& tx, const Context& ctx, const store::DeviceInfo& d,
                                 const DeviceUpsertRule& rule);

}  // namespace vask::accounts
