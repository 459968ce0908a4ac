// Process metrics: counters, gauges and histograms registered once, updated on hot paths with
// relaxed atomics, and written in the Prometheus text exposition format (version 0.0.4).
//
//   metrics::Registry reg;
//   auto& sent = reg.counter("vask_things_total", "Things sent.", {{"kind", "a"}});
//   sent.inc();                                   // lock-free, no allocation
//   auto& lat = reg.histogram("vask_op_duration_seconds", "Time of one op.", {}, metrics::kLatencyBuckets);
//   lat.observe(elapsed);                         // a duration
//   std::string text = reg.expose();              // for GET /metrics
//
// Registration (start-up) takes a lock and allocates; the returned references stay valid for
// the registry's life. Series of one name share its HELP and TYPE; they are written in the order
// they were registered. Values read at scrape time (a connection state, a queue depth) are
// registered as functions; series whose label values are only known as events come (an HTTP
// status code) are written by a collector.
//
// Registration errors (an invalid or reused name, a label name that is invalid, a name
// registered again with another type or other buckets) are programming errors: they throw
// std::invalid_argument.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vask::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void set(std::int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t n) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Upper bounds of the latency buckets, in seconds: 5 ms to 10 s (the usual Prometheus set).
inline const std::vector<double> kLatencyBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A histogram of durations. Each observation adds to one bucket (the first whose upper bound it
// does not exceed, else +Inf) and to the sum (kept in nanoseconds); the count is the buckets' total.
class Histogram {
 public:
  // `bounds` in seconds, strictly increasing, finite; throws std::invalid_argument otherwise.
  explicit Histogram(std::vector<double> bounds);

  void observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (== count)
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  // The buckets are read one by one while observations may go on: a scrape can see an
  // observation in its bucket but not yet in the sum. The +Inf bucket is the count.
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const noexcept { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> boundsNs_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<std::uint64_t> sumNs_{0};
};

// What a collector writes: one sample per call, for the collector's own name and type.
class SampleWriter {
 public:
  virtual ~SampleWriter() = default;
  virtual void sample(const Labels& labels, double value) = 0;
};

enum class Type { Counter, Gauge, Histogram };

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& counter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, Labels labels, std::vector<double> bounds);

  // Series whose value is read at scrape time; `read` runs under the registry's lock and must
  // not call back into the registry.
  void counterFunc(std::string_view name, std::string_view help, Labels labels, std::function<double()> read);
  void gaugeFunc(std::string_view name, std::string_view help, Labels labels, std::function<double()> read);

  // A family (counter or gauge) whose series the collector writes at scrape time.
  void collector(std::string_view name, std::string_view help, Type type, std::function<void(SampleWriter&)> collect);

  // Every family in registration order: "# HELP", "# TYPE", then its samples.
  std::string expose() const;

 private:
  struct Series;
  struct Family;
  Family& family(std::string_view name, std::string_view help, Type type);
  Series& series(Family& f, Labels labels);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// The Content-Type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label value text: backslash, double quote and line feed escaped as \\, \" and \n.
std::string escapeLabelValue(std::string_view v);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN", else the shortest
// round-trip form.
std::string formatValue(double v);

}  // namespace vask::metrics
