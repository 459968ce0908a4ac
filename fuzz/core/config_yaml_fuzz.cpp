// Configuration loading: any file content must load or give one of the configuration errors.
#include <cstdint>
#include <string_view>

#include "core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vask::config::Config c;
  (void)vask::config::ParseYAML(std::string_view(reinterpret_cast<const char*>(data), size), c);
  (void)vask::config::parseDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
