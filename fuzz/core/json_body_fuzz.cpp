// Strict JSON decoding of request bodies: any input must give a value or an error, never a crash.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/ulid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  (void)vask::json::decode(std::string_view(reinterpret_cast<const char*>(data), size), root);
  return 0;
}
