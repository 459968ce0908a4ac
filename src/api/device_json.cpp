/*
 * Binds JSON members straight to the fields of a caller's object, so that decoding fills it in
 * place. The schema holds raw pointers into that object, which must therefore outlive it.
 */
#include "api/device_json.hpp"

#include "accounts/device.hpp"

namespace vask::api {

void storedText(json::Schema& s, std::string_view name, std::string* out) {
  // The name is copied into the callback, because the view may end before decoding runs.
  s.text(name, [out, name = std::string(name)](std::string_view v) -> Status {
    if (v.find('\0') != std::string_view::npos) {
      return fail("json: string member \"" + name + "\" holds a NUL character");
    }
    out->assign(v);
    return ok();
  });
}

json::Schema deviceSchema(store::DeviceInfo& d, bool withIP) {
  json::Schema s;
  for (std::size_t i = 0; i < accounts::kDeviceMembers.size(); ++i) {
    if (i == accounts::kDeviceIPMember && !withIP) continue;
    storedText(s, accounts::kDeviceMembers[i].name, &(d.*accounts::kDeviceMembers[i].field));
  }
  return s;
}

}  // namespace vask::api
