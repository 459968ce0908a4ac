/*
 * Assembles the handler chain from the inside out: each line wraps what was built so far, so the
 * step added last sees a request first. It also maps the connection settings to server options.
 */
#include "http/pipeline.hpp"

#include "http/access_log.hpp"
#include "http/cors.hpp"
#include "http/metrics.hpp"
#include "http/rate_limiter.hpp"

namespace vask::http {

HandlerPtr NewPipeline(HandlerPtr router, const config::HTTPConfig& cfg, boost::asio::any_io_executor ex,
                       std::shared_ptr<RequestMetrics> metrics) {
  HandlerPtr h = CORSPreflight(cfg.corsOrigins)(std::move(router));
  h = RateLimitMiddleware(cfg.rateLimit, std::move(ex))(std::move(h));
  // Wrapped around the limiter because it sets the flag from which the limiter's client address is
  // chosen.
  h = TrustedProxiesMiddleware(cfg.trustedProxies)(std::move(h));
  if (metrics) h = RequestMetricsMiddleware(std::move(metrics))(std::move(h));
  h = CORSHeaders(cfg.corsOrigins)(std::move(h));
  return HTTPAccessLog(std::move(h));
}

ServerOptions NewServerOptions(const config::HTTPConfig& cfg) {
  ServerOptions o;
  // Zero or a negative number leaves the default.
  if (cfg.maxConnections > 0) o.maxConnections = static_cast<std::size_t>(cfg.maxConnections);
  if (cfg.maxConnectionsPerPeer > 0) {
    o.maxConnectionsPerPeer = static_cast<std::size_t>(cfg.maxConnectionsPerPeer);
    // A proxy carries many clients: it is not held to one client's share.
    for (const auto& cidr : cfg.trustedProxies.value_or(std::vector<std::string>{})) {
      // An entry that does not parse exempts nobody.
      if (auto net = config::parseCIDR(cidr)) o.unlimitedPeers.push_back(*net);
    }
  }
  return o;
}

}  // namespace vask::http
