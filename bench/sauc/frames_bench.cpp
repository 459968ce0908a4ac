// Cost of the speech frames on the relay's hot path: one 6,400-byte audio chunk (200 ms of
// 16 kHz 16-bit mono PCM) framed for the service, and one result frame decoded. Each is measured
// beside its baseline, the bare zlib / JSON work that no framing can avoid.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "sauc/frames.hpp"
#include "sauc/gzip.hpp"

namespace {

// 200 ms of a 440 Hz tone with noise, as little-endian 16-bit samples.
std::string pcmChunk() {
  std::string out;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 300);
  for (int i = 0; i < 3200; ++i) {
    auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0) + noise(rng));
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return out;
}

std::string zlibGzip(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const std::string kResultJSON =
    R"({"audio_info":{"duration":3200},"result":{"text":"今天天气怎么样，我们下午去公园散步吧","utterances":[)"
    R"({"definite":true,"end_time":1800,"start_time":0,"text":"今天天气怎么样","words":[{"end_time":300,"start_time":0,"text":"今"},)"
    R"({"end_time":600,"start_time":300,"text":"天"}]},{"definite":false,"end_time":3200,"start_time":1800,"text":"我们下午去公园散步吧"}]}})";

std::string resultFrame() {
  auto z = zlibGzip(kResultJSON);
  std::string f{0x11, static_cast<char>(0x91), 0x11, 0x00, 0, 0, 0, 5};
  auto n = static_cast<std::uint32_t>(z.size());
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  return f + z;
}

// Audio goes out as a gzip member of stored blocks (PCM hardly compresses): the baseline is zlib
// writing that member from a fresh stream.
void BM_AudioBaseline_ZlibGzip(benchmark::State& state) {
  auto chunk = pcmChunk();
  for (auto _ : state) benchmark::DoNotOptimize(zlibGzip(chunk, Z_NO_COMPRESSION));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

void BM_NewAudioOnlyRequest(benchmark::State& state) {
  auto chunk = pcmChunk();
  std::int64_t seq = 2;
  for (auto _ : state) benchmark::DoNotOptimize(vask::sauc::NewAudioOnlyRequest(seq++, chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

void BM_ResultBaseline_GunzipAndParse(benchmark::State& state) {
  auto frame = resultFrame();
  std::string_view z = std::string_view(frame).substr(12);
  for (auto _ : state) {
    auto json = vask::sauc::GzipDecompress(z);
    benchmark::DoNotOptimize(boost::json::parse(*json));
  }
}

void BM_ParseResponse(benchmark::State& state) {
  auto frame = resultFrame();
  for (auto _ : state) benchmark::DoNotOptimize(vask::sauc::ParseResponse(frame));
}

BENCHMARK(BM_AudioBaseline_ZlibGzip);
BENCHMARK(BM_NewAudioOnlyRequest);
BENCHMARK(BM_ResultBaseline_GunzipAndParse);
BENCHMARK(BM_ParseResponse);

}  // namespace

BENCHMARK_MAIN();
