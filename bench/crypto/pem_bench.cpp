// The PEM search of the client key reader on hostile texts of growing size: lines that open a
// block and never close it, and blocks whose body holds another BEGIN line. Its time must grow
// with the text, not with its square (Google Benchmark's fitted complexity: O(N)).
//
//   build/release/bench/crypto/pem_bench
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/crypto.hpp"

namespace {

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out.append(unit);
  return out;
}

void run(benchmark::State& state, std::string_view unit) {
  const auto text = repeated(unit, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vask::crypto::detail::firstPEMBlock(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}

void BM_BeginLinesWithoutEnd(benchmark::State& state) {
  run(state, "-----BEGIN PUBLIC KEY-----\n");
}
BENCHMARK(BM_BeginLinesWithoutEnd)->RangeMultiplier(4)->Range(8 << 10, 1 << 20)->Complexity();

void BM_BeginLinesBeforeOneEnd(benchmark::State& state) {
  // Every BEGIN line's body runs into the next one; a mismatched END comes last.
  const auto text =
      repeated("-----BEGIN PUBLIC KEY-----\nAAAA\n", static_cast<std::size_t>(state.range(0))) + "-----END X-----\n";
  for (auto _ : state) benchmark::DoNotOptimize(vask::crypto::detail::firstPEMBlock(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BeginLinesBeforeOneEnd)->RangeMultiplier(4)->Range(8 << 10, 1 << 20)->Complexity();

void BM_WholeKeyRead(benchmark::State& state) {
  // What POST /v1/pc/login now takes at most: 8 KiB of BEGIN lines through the whole reader.
  const auto text = repeated("-----BEGIN PUBLIC KEY-----\n", vask::crypto::kMaxClientKeyBytes - 32);
  for (auto _ : state) benchmark::DoNotOptimize(vask::crypto::parseRSAPublicKey(text));
}
BENCHMARK(BM_WholeKeyRead);

}  // namespace
