/*
 * Counts and times requests by wrapping the answer's writer, noting the status that passes through
 * it and recording the result when the inner handler ends. The constructor builds one table entry
 * per route and a last catch-all entry; after that the vector does not change, so concurrent
 * requests can search it without a lock. A collector callback turns the same tables into samples
 * when the registry asks for them.
 */
#include "http/metrics.hpp"

#include <chrono>
#include <exception>

#include "metrics/metrics.hpp"

namespace vask::http {

namespace {

constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 999;

// Counts the status the rest of the pipeline sets.
class StatusWriter final : public ResponseWriter {
 public:
  explicit StatusWriter(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    w_.WriteHeader(code);  // throws for a code out of range: then nothing is noted
    // Keeps the first status, as the answer does: a 200 followed by a 500 is counted as 200.
    if (status == 0) status = code;
  }
  std::size_t Write(std::string_view data) override {
    if (status == 0) status = 200;
    return w_.Write(data);
  }
  int status = 0;

 private:
  ResponseWriter& w_;
};

}  // namespace

struct RequestMetrics::Route {
  std::string pattern;
  // By status code, kMinStatus..kMaxStatus: a fixed table, so that a request never looks up or
  // creates a series.
  std::array<std::atomic<std::uint64_t>, kMaxStatus - kMinStatus + 1> codes{};
  metrics::Histogram* duration = nullptr;
  // By status class, for the routes that have outcome counters: 2xx, 4xx, 5xx.
  metrics::Counter* outcome[3] = {nullptr, nullptr, nullptr};
};

RequestMetrics::RequestMetrics(metrics::Registry& registry, const std::vector<std::string>& routes) {
  auto add = [&](std::string pattern) {
    auto r = std::make_unique<Route>();
    r->duration = &registry.histogram("vask_http_request_duration_seconds",
                                      "Time of an HTTP API request from the start of its handling to the handler's "
                                      "return, by route.",
                                      {{"route", pattern}}, metrics::kLatencyBuckets);
    const char* outcomeName = nullptr;
    const char* outcomeHelp = nullptr;
    if (pattern == "POST /v1/register") {
      outcomeName = "vask_registrations_total";
      outcomeHelp = "Device registrations (POST /v1/register) by outcome: the answer's status class.";
    } else if (pattern == "POST /v1/pc/login") {
      outcomeName = "vask_pc_login_sessions_total";
      outcomeHelp = "PC login sessions asked for (POST /v1/pc/login) by outcome: the answer's status class.";
    }
    if (outcomeName) {
      const char* classes[] = {"2xx", "4xx", "5xx"};
      for (int i = 0; i < 3; ++i)
        r->outcome[i] = &registry.counter(outcomeName, outcomeHelp, {{"outcome", classes[i]}});
    }
    // Moved last, because the labels and the comparisons above still read it.
    r->pattern = std::move(pattern);
    routes_.push_back(std::move(r));
  };
  for (const auto& p : routes) add(p);
  // Has to be added last: routeOf falls back to the final entry and leaves it out of its search.
  add("unmatched");
  registry.collector(
      "vask_http_requests_total", "HTTP API requests answered, by route and status code.", metrics::Type::Counter,
      [this](metrics::SampleWriter& w) {
        for (const auto& r : routes_) {
          for (std::size_t i = 0; i < r->codes.size(); ++i) {
            auto n = r->codes[i].load(std::memory_order_relaxed);
            // Skips codes not seen yet; otherwise each route would give 900 samples.
            if (n == 0) continue;
            // Index 304 stands for code 404.
            w.sample({{"route", r->pattern}, {"code", std::to_string(kMinStatus + i)}}, static_cast<double>(n));
          }
        }
      });
}

// Defined where Route is complete, which deleting through the unique_ptr requires.
RequestMetrics::~RequestMetrics() = default;

RequestMetrics::Route& RequestMetrics::routeOf(std::string_view pattern) noexcept {
  if (!pattern.empty()) {
    for (std::size_t i = 0; i + 1 < routes_.size(); ++i) {
      if (routes_[i]->pattern == pattern) return *routes_[i];
    }
  }
  return *routes_.back();
}

void RequestMetrics::observe(std::string_view route, int status, std::chrono::nanoseconds elapsed) noexcept {
  if (status == 0) status = 200;
  // Keeps the table index below within 0..899.
  if (status < kMinStatus || status > kMaxStatus) return;
  auto& r = routeOf(route);
  r.codes[static_cast<std::size_t>(status - kMinStatus)].fetch_add(1, std::memory_order_relaxed);
  r.duration->observe(elapsed);
  const int cls = status / 100;
  // A 429 has class 4 and goes to index 1; a 301 has class 3 and raises no outcome counter.
  if (r.outcome[0] && (cls == 2 || cls == 4 || cls == 5)) r.outcome[cls == 2 ? 0 : cls == 4 ? 1 : 2]->inc();
}

Middleware RequestMetricsMiddleware(std::shared_ptr<RequestMetrics> m) {
  return [m](HandlerPtr next) -> HandlerPtr {
    // A coroutine with its own frame, since it must act after the next handler has finished; sw
    // lives in that frame while the inner steps refer to it.
    return handlerFunc([m, next](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      const auto start = std::chrono::steady_clock::now();
      StatusWriter sw(w);
      try {
        co_await next->ServeHTTP(sw, r);
      } catch (...) {
        // The route is read after the handler ran, because the router fills it in on the way.
        m->observe(r.route, sw.status == 0 ? 500 : sw.status, std::chrono::steady_clock::now() - start);
        throw;
      }
      m->observe(r.route, sw.status, std::chrono::steady_clock::now() - start);
    });
  };
}

}  // namespace vask::http
