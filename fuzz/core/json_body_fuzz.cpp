// Strict JSON decoding of request bodies: any input must give a value or an error, never a crash.
// Read as the PC login's body too, a body that passes its checks holds no text beyond the
// bounds of what the service stores (device texts, the key).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts/device.hpp"
#include "accounts/pc_login.hpp"
#include "api/device_json.hpp"
#include "core/json.hpp"
#include "core/ulid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string id, os, text;
  bool flag = false;
  std::int64_t n = 0;
  vask::json::Schema device;
  device.text("os", &os).boolean("flag", &flag).integer("n", &n);
  vask::json::Schema root;
  root.text("id",
            [](std::string_view s) -> vask::Status {
              auto u = vask::parseULID(s);
              if (!u) return std::unexpected(u.error());
              return {};
            })
      .text("text", &text)
      .object("device", std::move(device));
  (void)vask::json::decode(input, root);

  namespace accounts = vask::accounts;
  accounts::PCLoginCreateRequest req;
  vask::json::Schema pc;
  pc.text("id", &req.id).object("device", vask::api::deviceSchema(req.device, false)).text("publicKey", &req.publicKey);
  if (!vask::json::decode(input, pc) && !accounts::validatePCLoginRequest(req)) {
    const auto& d = req.device;
    for (const auto* t : {&d.OS, &d.OSVersion, &d.AppVersion, &d.NetworkType, &d.DeviceModel, &d.DeviceID,
                          &d.ScreenWidth, &d.ScreenHeight, &d.Language, &d.Timezone}) {
      if (t->empty() || t->size() > accounts::kMaxDeviceTextBytes) std::abort();
    }
    if (req.publicKey.empty() || req.publicKey.size() > accounts::kMaxPCLoginPublicKeyBytes) std::abort();
  }
  return 0;
}
