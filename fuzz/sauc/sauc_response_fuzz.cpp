// Server frames of the speech service: any input must decode to a record (Code -1 and a message
// when malformed), never crash, over-read or allocate without bound.
#include <cstdint>
#include <string_view>

#include "sauc/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = vask::sauc::ParseResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  // A malformed frame always says why.
  if (r.Code == -1 && (!r.PayloadMsg || r.PayloadMsg->error.empty())) __builtin_trap();
  (void)vask::sauc::ErrorMessage(r.Code);
  return 0;
}
