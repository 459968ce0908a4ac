/*
 * Binds the device members of a JSON body to a DeviceDescription and checks them afterwards. NUL
 * characters are refused during decoding, while presence and length are checked by validateDevice,
 * which therefore belongs after a successful decode.
 */
#include "http/api/device.hpp"

namespace vask::http::api {

void storedText(json::Schema& s, std::string_view name, std::string* out) {
  // The closure owns a copy of the name, since the schema may outlive the view passed in.
  s.text(name, [out, name = std::string(name)](std::string_view v) -> Status {
    if (v.find('\0') != std::string_view::npos) {
      return fail("json: string member \"" + name + "\" holds a NUL character");
    }
    out->assign(v);
    return ok();
  });
}

// The schema holds pointers into `d`, which must stay alive and in place until decoding ends.
json::Schema deviceSchema(DeviceDescription& d, bool withIP) {
  json::Schema s;
  storedText(s, "os", &d.os);
  storedText(s, "osVersion", &d.osVersion);
  storedText(s, "appVersion", &d.appVersion);
  if (withIP) storedText(s, "ip", &d.ip);
  storedText(s, "networkType", &d.networkType);
  storedText(s, "deviceModel", &d.deviceModel);
  storedText(s, "deviceId", &d.deviceId);
  storedText(s, "screenWidth", &d.screenWidth);
  storedText(s, "screenHeight", &d.screenHeight);
  storedText(s, "language", &d.language);
  storedText(s, "timezone", &d.timezone);
  return s;
}

std::optional<std::string> firstMissing(std::initializer_list<Required> fields) {
  for (const auto& f : fields) {
    if (f.value.empty()) return std::string(f.name) + " is required";
  }
  return std::nullopt;
}

std::optional<std::string> validateDevice(const DeviceDescription& d) {
  const std::initializer_list<Required> members{
      {"device.os", d.os},
      {"device.osVersion", d.osVersion},
      {"device.appVersion", d.appVersion},
      {"device.networkType", d.networkType},
      {"device.deviceModel", d.deviceModel},
      {"device.deviceId", d.deviceId},
      {"device.screenWidth", d.screenWidth},
      {"device.screenHeight", d.screenHeight},
      {"device.language", d.language},
      {"device.timezone", d.timezone},
  };
  // Presence is checked for all members first, so an empty timezone is reported before an os of
  // 300 bytes.
  if (auto missing = firstMissing(members)) return missing;
  for (const auto& m : members) {
    // Counts bytes, not characters: 256 pass, 257 are refused.
    if (m.value.size() > kMaxDeviceTextBytes) return std::string(m.name) + " is too long";
  }
  return std::nullopt;
}

}  // namespace vask::http::api
