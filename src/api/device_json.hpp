// The device description's JSON form, shared by the registration and PC login bodies.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "store/client.hpp"

namespace vask::api {

// Binds the members of `d` under their outside names (accounts::kDeviceMembers); `ip` only when
// `withIP`: the PC's description has none, so a member "ip" there is an unknown member.
json::Schema deviceSchema(store::DeviceInfo& d, bool withIP);

// Binds a JSON string member that is stored in PostgreSQL or Redis: a NUL character, which a
// database text cannot hold, is refused with "json: string member \"<name>\" holds a NUL
// character" instead of being cut short on the way.
void storedText(json::Schema& s, std::string_view name, std::string* out);

}  // namespace vask::api
