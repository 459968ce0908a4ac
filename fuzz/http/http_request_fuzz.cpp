// Reading an HTTP request as the server does: the parser with the server's limits, the target
// split, path decoding and cleaning, the route table and the client-address rule. Any input
// must give a request or an error: no crash, no over-read, no unbounded allocation, and the
// path cleaning must reach a fixed point. A redirect never leads off the site ("//host" or
// "/\host"), and the values the access log takes from the request are bounded.
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "http/rate_limiter.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace {

using namespace vask::http;

class Discard final : public ResponseWriter {
 public:
  Headers& Header() override { return h_; }
  const Headers& headers() const { return h_; }
  void WriteHeader(int) override {}
  std::size_t Write(std::string_view d) override { return d.size(); }

 private:
  Headers h_;
};

Router& router() {
  static Router* r = [] {
    auto* r = new Router();
    auto ok = handlerFunc([](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
      (void)w.Write(req.PathValue("ulid"));
      co_return;
    });
    r->handle("GET /health", ok);
    r->handle("POST /v1/register", ok);
    r->handle("GET /v1/pc/login/{ulid}/confirm", ok);
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Request req;
  RequestParser parser(req);
  parser.header_limit((1u << 20) + 1);
  parser.body_limit(1u << 20);
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < in.size() && !parser.is_done()) {
    auto n = parser.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
    used += n;
  }
  if (ec || !parser.is_header_done()) return 0;

  if (!splitTarget(req.target, req.rawPath, req.rawQuery)) return 0;
  if (!unescapePath(req.rawPath, req.path)) return 0;
  auto cleaned = cleanPath(req.rawPath);
  if (!isCleanPath(cleaned) || cleanPath(cleaned) != cleaned) std::abort();
  if (isCleanPath(req.rawPath) && cleaned != req.rawPath) std::abort();

  req.remoteAddr = "192.0.2.1:1234";
  (void)GetClientIP(req);

  boost::asio::io_context io;
  Discard w;
  boost::asio::co_spawn(io, router().ServeHTTP(w, req), boost::asio::detached);
  io.run();
  if (auto location = w.headers().get("Location"); !location.empty() && !isLocalRedirect(location)) std::abort();

  // The access log's fields: at most their bound and the marker.
  constexpr std::size_t kMarker = 32;
  if (vask::log::clip(req.path, 1024).size() > 1024 + kMarker) std::abort();
  if (vask::log::clip(req.header.get("X-Forwarded-For"), 256).size() > 256 + kMarker) std::abort();
  return 0;
}
