// Request metrics of an HTTP server: a pipeline step that counts every answer by route and
// status and times it, plus the outcome counters of registration and PC login sessions.
//
// Series (registered once, updated with relaxed atomics; no lock or allocation per request):
//   vask_http_requests_total{route,code}              counter, one series per code seen
//   vask_http_request_duration_seconds{route}         histogram, from the step's start to the
//                                                     handler's return (the answer is then written)
//   vask_registrations_total{outcome}                 POST /v1/register by status class (2xx, 4xx, 5xx)
//   vask_pc_login_sessions_total{outcome}             POST /v1/pc/login by status class (2xx, 4xx, 5xx)
// `route` is the matched route's pattern ("GET /v1/pc/login/{ulid}/confirm"), or "unmatched"
// for answers given before or instead of a route (301, 404, 405, 429, the trusted-proxy check).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace vask::metrics {
class Registry;
class Counter;
class Histogram;
}  // namespace vask::metrics

namespace vask::http {

class RequestMetrics {
 public:
  // Registers the series of `routes` (the router's patterns) and of "unmatched" in `registry`,
  // which must outlive this object.
  RequestMetrics(metrics::Registry& registry, const std::vector<std::string>& routes);
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // One answered request: `route` as set by the router (empty: unmatched), its status
  // (100..999; 0 counts as 200, the server's answer for a handler that wrote nothing).
  void observe(std::string_view route, int status, std::chrono::nanoseconds elapsed) noexcept;

  struct Route;

 private:
  Route& routeOf(std::string_view pattern) noexcept;
  std::vector<std::unique_ptr<Route>> routes_;  // the last one is "unmatched"
};

// The pipeline step: times the rest of the pipeline and counts its answer. A handler fault is
// counted as a 500 (when no status was set) and rethrown.
Middleware RequestMetricsMiddleware(std::shared_ptr<RequestMetrics> m);

}  // namespace vask::http
