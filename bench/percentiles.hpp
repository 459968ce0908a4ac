// Latency summaries for the load drivers: nanosecond samples in, milliseconds out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vask::bench {

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

inline Percentiles percentiles(std::vector<std::int64_t> v) {
  Percentiles p;
  p.n = v.size();
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double f) { return double(v[std::min(v.size() - 1, std::size_t(f * double(v.size())))]) / 1e6; };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = double(v.back()) / 1e6;
  return p;
}

}  // namespace vask::bench
