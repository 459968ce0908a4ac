// MQTT 5 codec cost: encoding and decoding a 1 KiB PUBLISH with three user properties (the shape
// of a speech request), and the router's private copy of a decoded one.
#include <benchmark/benchmark.h>

#include <string>

#include "mqtt/codec.hpp"
#include "mqtt/publish_router.hpp"

namespace {

using namespace vask::mqtt;

const std::string kPayload(1024, 'a');

PublishPacket speechRequest() {
  PublishPacket p;
  p.topic = "doubao/sauc/01ARZ3NDEKTSV4RRFFQ69G5FAV/req";
  p.payload = kPayload;
  p.qos = 1;
  p.packetId = 4711;
  p.properties.userProperties = {{"stream_id", "01ARZ3NDEKTSV4RRFFQ69G5FAW"}, {"type", "audio"}, {"sequence", "42"}};
  return p;
}

void BM_EncodePublish1KiB(benchmark::State& state) {
  auto p = speechRequest();
  Packet packet = p;
  std::string out;
  out.reserve(2048);
  for (auto _ : state) {
    out.clear();
    auto r = encode(packet, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodePublish1KiB);

void BM_DecodePublish1KiB(benchmark::State& state) {
  std::string bytes;
  (void)encode(Packet(speechRequest()), bytes);
  for (auto _ : state) {
    auto r = decode(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePublish1KiB);

// The receive path's form: a PUBLISH without the packet variant.
void BM_DecodePublishDirect1KiB(benchmark::State& state) {
  std::string bytes;
  (void)encode(Packet(speechRequest()), bytes);
  for (auto _ : state) {
    auto r = decodePublish(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePublishDirect1KiB);

// What the router adds per delivered message: the handler's private copy.
void BM_CopyToPublishMessage1KiB(benchmark::State& state) {
  std::string bytes;
  (void)encode(Packet(speechRequest()), bytes);
  auto decoded = decode(bytes);
  const auto& p = std::get<PublishPacket>(*decoded);
  for (auto _ : state) {
    auto m = PublishMessage::from(p);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_CopyToPublishMessage1KiB);

}  // namespace

BENCHMARK_MAIN();
