// Cost of one log record: six typed fields written to a sink that discards the bytes, and a
// record below the global level (which must cost only the level test).
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/log.hpp"

namespace {

using namespace vask;

struct Discard final : log::Sink {
  std::size_t bytes = 0;
  void write(log::Level, std::string_view record) override { bytes += record.size(); }
};

void BM_WrittenRecordSixFields(benchmark::State& state) {
  auto sink = std::make_shared<Discard>();
  log::installSinks({sink});
  log::setLevel(log::Level::Info);
  std::int64_t n = 0;
  for (auto _ : state) {
    log::info()
        .str("uid", "01ARZ3NDEKTSV4RRFFQ69G5FAV")
        .str("streamID", "01ARZ3NDEKTSV4RRFFQ69G5FAW")
        .i64("clientSeq", ++n)
        .boolean("final", false)
        .dur("age", std::chrono::milliseconds(1500))
        .f64("rate", 10.5)
        .msg("SAUC stream session detached on end");
  }
  benchmark::DoNotOptimize(sink->bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(sink->bytes));
}
BENCHMARK(BM_WrittenRecordSixFields);

void BM_FilteredRecord(benchmark::State& state) {
  auto sink = std::make_shared<Discard>();
  log::installSinks({sink});
  log::setLevel(log::Level::Info);
  std::int64_t n = 0;
  for (auto _ : state) {
    log::debug()
        .str("uid", "01ARZ3NDEKTSV4RRFFQ69G5FAV")
        .str("streamID", "01ARZ3NDEKTSV4RRFFQ69G5FAW")
        .i64("clientSeq", ++n)
        .boolean("final", false)
        .dur("age", std::chrono::milliseconds(1500))
        .f64("rate", 10.5)
        .msg("SAUC stream session detached on end");
  }
  benchmark::DoNotOptimize(sink->bytes);
}
BENCHMARK(BM_FilteredRecord);

}  // namespace
