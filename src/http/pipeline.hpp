// The request pipeline of the API server, outermost first: access log, CORS headers (only when
// `http.corsOrigins` lists origins), request metrics (only when the application keeps metrics),
// the trusted-proxy check (only when `http.trustedProxies` is set), rate limiter (only when
// `http.rateLimit.enabled`), CORS preflight answers (with the CORS headers), router. Every answer,
// the router's 404/405, the limiter's 429 and the preflights' 204 included, passes through the
// access log. The server that runs it takes its settings from the same configuration section.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "core/config.hpp"
#include "http/http.hpp"
#include "http/server.hpp"

namespace vask::http {

class RequestMetrics;

// `ex` runs the rate limiter's cleanup task, which stops when the pipeline is destroyed.
HandlerPtr NewPipeline(HandlerPtr router, const config::HTTPConfig& cfg, boost::asio::any_io_executor ex,
                       std::shared_ptr<RequestMetrics> metrics = nullptr);

// The server's settings: the defaults, with `http.maxConnections` when it is set, and
// `http.maxConnectionsPerPeer` (the networks of `http.trustedProxies` exempt) when it is set.
ServerOptions NewServerOptions(const config::HTTPConfig& cfg);

}  // namespace vask::http
