// MQTT 5 packet decoding of broker input: any bytes give packets or an error, never a crash or an
// over-read. A packet that decodes must encode again and decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mqtt/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The input as a stream: split it into frames as the client's reader does.
  while (!in.empty()) {
    auto f = vask::mqtt::peekFrame(in, 1 << 20);
    if (f.status != vask::mqtt::FrameStatus::Complete) break;
    auto packet = in.substr(0, f.size());
    in.remove_prefix(f.size());
    auto p = vask::mqtt::decode(packet);
    if (!p) continue;
    std::string again;
    if (!vask::mqtt::encode(*p, again)) std::abort();
    auto back = vask::mqtt::decode(again);
    if (!back || !(*back == *p)) std::abort();
  }
  return 0;
}
