// The registry's text exposition: what a Prometheus server parses, byte for byte.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vask::metrics {
namespace {

using namespace std::chrono_literals;

// Fills registries and compares the whole text from expose() with the expected exposition, then
// checks number formatting, rejected registrations and counting from several threads. The
// table-driven test gives each case a fresh Registry, so series registered by one case cannot
// clash with those of the next. A build function registers its series first and updates them
// through the references it gets back, or supplies callbacks that produce values when the text is
// made. The threaded test shares one counter and one histogram, and reads them only after every
// thread has been joined.
TEST(MetricsExposition, EachKindOfSeriesIsWrittenInTheTextFormat) {
  struct Case {
    const char* what;
    std::function<void(Registry&)> build;
    const char* text;
  };
  const Case cases[] = {
      {"counters of one name share HELP and TYPE, in registration order",
       [](Registry& r) {
         // Label b is registered before a and must stay first, so the output is not sorted. The
         // second counter is never incremented, yet its series is still written, with the value 0.
         r.counter("x_total", "Things.", {{"reason", "b"}}).inc(2);
         r.counter("x_total", "Things.", {{"reason", "a"}});
       },
       "# HELP x_total Things.\n# TYPE x_total counter\nx_total{reason=\"b\"} 2\nx_total{reason=\"a\"} 0\n"},
      {"a gauge goes down as well as up",
       [](Registry& r) {
         auto& g = r.gauge("open", "Open now.");
         g.add(3);
         // The gauge is signed: 0 + 3 - 5 gives -2.
         g.add(-5);
       },
       "# HELP open Open now.\n# TYPE open gauge\nopen -2\n"},
      {"label values and HELP text are escaped",
       [](Registry& r) {
         r.counter("e_total", "Line\none \\ two.", {{"v", "a\"b\\c\nd"}}).inc();
       },
       "# HELP e_total Line\\none \\\\ two.\n# TYPE e_total counter\ne_total{v=\"a\\\"b\\\\c\\nd\"} 1\n"},
      {"histogram buckets are cumulative, with +Inf, sum in seconds and count",
       [](Registry& r) {
         // Cumulative counts for these four observations: 1 up to 0.01, 1 + 2 = 3 up to 0.1, still
         // 3 up to 1, and 3 + 1 = 4 for +Inf. The sum is 0.01 + 0.05 + 0.05 + 3 = 3.11 seconds.
         auto& h = r.histogram("lat_seconds", "Latency.", {{"route", "GET /a"}}, {0.01, 0.1, 1});
         h.observe(10ms);  // on a bound: that bucket
         h.observe(50ms);
         h.observe(50ms);
         h.observe(3s);  // above every bound
       },
       "# HELP lat_seconds Latency.\n# TYPE lat_seconds histogram\n"
       "lat_seconds_bucket{route=\"GET /a\",le=\"0.01\"} 1\n"
       "lat_seconds_bucket{route=\"GET /a\",le=\"0.1\"} 3\n"
       "lat_seconds_bucket{route=\"GET /a\",le=\"1\"} 3\n"
       "lat_seconds_bucket{route=\"GET /a\",le=\"+Inf\"} 4\n"
       "lat_seconds_sum{route=\"GET /a\"} 3.11\n"
       "lat_seconds_count{route=\"GET /a\"} 4\n"},
      {"values read at scrape time, and a collector's own series",
       [](Registry& r) {
         r.gaugeFunc("up", "Up.", {}, [] { return 1.0; });
         // The name, help and type are given once here, and the callback supplies only labels and
         // values, so its two samples share one header.
         r.collector("req_total", "Requests.", Type::Counter, [](SampleWriter& w) {
           w.sample({{"code", "200"}}, 7);
           w.sample({{"code", "404"}}, 1);
         });
       },
       "# HELP up Up.\n# TYPE up gauge\nup 1\n"
       "# HELP req_total Requests.\n# TYPE req_total counter\nreq_total{code=\"200\"} 7\nreq_total{code=\"404\"} 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Registry r;
    c.build(r);
    EXPECT_EQ(r.expose(), c.text);
  }
}

TEST(MetricsExposition, ValuesAreWrittenInTheirShortestExactForm) {
  EXPECT_EQ(formatValue(0), "0");
  EXPECT_EQ(formatValue(12345678), "12345678");
  EXPECT_EQ(formatValue(0.005), "0.005");
  EXPECT_EQ(formatValue(2.5), "2.5");
  // With IEEE 754 doubles these divisions give the two infinities and a NaN, which need the
  // spellings of the text format.
  EXPECT_EQ(formatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(formatValue(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(formatValue(0.0 / 0.0), "NaN");
}

TEST(MetricsRegistry, RefusesWhatAScraperCouldNotParse) {
  Registry r;
  r.counter("a_total", "A.");
  EXPECT_THROW(r.counter("a_total", "A."), std::invalid_argument);  // the same series twice
  EXPECT_THROW(r.gauge("a_total", "A."), std::invalid_argument);    // another type
  EXPECT_THROW(r.counter("1bad", "B."), std::invalid_argument);
  EXPECT_THROW(r.counter("bad-name", "B."), std::invalid_argument);
  // Histograms write their bucket bounds under the label le, so it is refused here even on a
  // counter.
  EXPECT_THROW(r.counter("b_total", "B.", {{"le", "x"}}), std::invalid_argument);
  EXPECT_THROW(r.counter("b_total", "B.", {{"a", "x"}, {"a", "y"}}), std::invalid_argument);
  EXPECT_THROW(r.counter("b_total", "B.", {{"bad label", "x"}}), std::invalid_argument);
  r.histogram("h_seconds", "H.", {{"k", "1"}}, {0.1, 1});
  // Different labels make this a new series, but every series of one histogram name must have the
  // same bounds.
  EXPECT_THROW(r.histogram("h_seconds", "H.", {{"k", "2"}}, {0.1, 2}), std::invalid_argument);
  EXPECT_THROW(r.histogram("g_seconds", "G.", {}, {1, 0.5}), std::invalid_argument);
}

TEST(MetricsRegistry, ConcurrentIncrementsAreAllCounted) {
  Registry r;
  auto& c = r.counter("n_total", "N.");
  auto& h = r.histogram("d_seconds", "D.", {}, kLatencyBuckets);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.inc();
        h.observe(1ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 40000u);
  auto snap = h.snapshot();
  EXPECT_EQ(snap.count, 40000u);
  EXPECT_EQ(snap.cumulative.front(), 40000u);  // 1 ms is in the first bucket (5 ms)
  // 40000 observations of 0.001 s make 40 s. The comparison tolerates only a few units in the last
  // place, so rounding errors that pile up over many additions could fail it.
  EXPECT_DOUBLE_EQ(snap.sumSeconds, 40.0);
}

}  // namespace
}  // namespace vask::metrics
