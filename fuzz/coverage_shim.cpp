// Coverage feedback for libFuzzer from GCC's instrumentation. GCC emits
// -fsanitize-coverage=trace-pc (a call per basic block) and trace-cmp, while the libFuzzer of
// clang's runtime only reads 8-bit counters. This shim hashes each basic block's return address
// into a counter array registered with libFuzzer, and ignores the floating-point comparisons GCC
// reports but libFuzzer has no hook for. Linked before libFuzzer (with --allow-multiple-definition,
// since libFuzzer's own trace_pc only reports that it is unsupported). Its functions carry no
// coverage hooks themselves.
#include <cstdint>

// Weak: programs without libFuzzer (the server, tools) carry the hooks but register nothing.
extern "C" __attribute__((weak)) void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {
alignas(64) std::uint8_t counters[1 << 16];
}

__attribute__((constructor, no_sanitize_coverage)) static void vaskCoverageInit() {
  if (__sanitizer_cov_8bit_counters_init) __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

extern "C" __attribute__((no_sanitize_address, no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 15)) & 0xFFFF]++;
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
