// MQTT 5 input from the broker: any bytes give packets or an error, never a crash, an over-read
// or unbounded memory.
// 1. The codec: a packet that decodes must encode again and decode to the same value, and the
//    PUBLISH-only decoder must agree with the general one.
// 2. The client state machine: the bytes arrive, in pieces, on a connected session.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mqtt/codec.hpp"
#include "mqtt/session.hpp"

namespace {

struct Sink : vask::mqtt::Session::Handler {
  vask::mqtt::Session* session = nullptr;
  void onAuth(const vask::mqtt::AuthPacket&) override { session->answerAuth({}, {}); }
  void onConnack(const vask::mqtt::ConnackInfo&) override {}
  void onPublish(const vask::mqtt::PublishPacket& p) override {
    // Answer some messages, as the speech handler does from the receive path.
    if (!p.payload.empty() && p.payload[0] == 'a') {
      vask::mqtt::OutgoingPublish out;
      out.topic = "res";
      out.qos = 1;
      session->publish(1, out, {});
    }
  }
  void onComplete(vask::mqtt::Session::Token, vask::Status) override {}
  void onServerDisconnect(const vask::mqtt::DisconnectInfo&) override {}
  void onFailure(const vask::Error&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view in = all;
  while (!in.empty()) {
    auto f = vask::mqtt::peekFrame(in, 1 << 20);
    if (f.status != vask::mqtt::FrameStatus::Complete) break;
    auto packet = in.substr(0, f.size());
    in.remove_prefix(f.size());
    auto p = vask::mqtt::decode(packet);
    // The receive path's PUBLISH decoder agrees with the general one.
    if ((static_cast<std::uint8_t>(packet[0]) >> 4) == 3) {
      auto direct = vask::mqtt::decodePublish(packet);
      if (direct.has_value() != p.has_value()) std::abort();
      if (direct && !(vask::mqtt::Packet(*direct) == *p)) std::abort();
    }
    if (!p) continue;
    std::string again;
    if (!vask::mqtt::encode(*p, again)) std::abort();
    auto back = vask::mqtt::decode(again);
    if (!back || !(*back == *p)) std::abort();
  }

  Sink sink;
  vask::mqtt::Session::Options opts;
  opts.maxIncomingPacket = 1 << 16;
  vask::mqtt::Session s(opts, sink);
  sink.session = &s;
  vask::mqtt::Session::TimePoint now{};
  (void)s.connect(vask::mqtt::ConnectPacket{}, now);
  s.receive(std::string_view("\x20\x03\x00\x00\x00", 5), now);
  s.subscribe(2, "a/#", 1, now);
  // Pieces of varying size, carried over like the socket reader does.
  std::string buffer;
  std::size_t pos = 0, step = 1;
  while (pos < all.size()) {
    auto n = std::min(step, all.size() - pos);
    buffer.append(all.substr(pos, n));
    pos += n;
    step = step * 3 + 1;
    buffer.erase(0, s.receive(buffer, now));
    now += std::chrono::seconds(1);
    s.tick(now);
    (void)s.takeOutput();
  }
  return 0;
}
