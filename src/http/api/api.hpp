// The versioned HTTP API: its handler set and its route table.
//
// Routes (`NewMux`):
//   GET  /health                        Health          200 "ok" (text/plain); checks no dependency
//   GET  /openapi.json                  OpenAPI         the embedded OpenAPI 3.0.3 document
//   POST /v1/register                   Register        device registration        (register.cpp)
//   POST /v1/pc/login                   PCLoginCreate   PC login session           (pc_login.cpp)
//   GET  /v1/pc/login/{ulid}/confirm    PCLoginConfirm  PC login poll              (pc_login.cpp)
//   GET  /v1/pc/login/{ulid}/device     PCLoginDevice   PC description for phone   (pc_login.cpp)
//
// Handlers answer JSON through writeJSON / writeError and read JSON bodies with
// decodeJSONBody (http/response.hpp). They run on an I/O thread: blocking calls (PostgreSQL,
// Redis, the broker API client, scrypt, RSA) go through `co_await net::offload(pool, fn)` under a
// deadline derived from `r.ctx` (see http/http.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/context.hpp"
#include "http/api/openapi.hpp"
#include "http/http.hpp"

namespace boost::asio {
class thread_pool;
}
namespace vask::emqx {
class Client;
}
namespace vask::store {
class Postgres;
}

namespace vask::http::api {

class HashQueue;

// What the handlers use, handed over by the application at start-up.
struct Services {
  std::shared_ptr<const emqx::Client> emqx;      // none: registration answers 500
  std::shared_ptr<store::Postgres> postgres;     // none: registration answers 500
  boost::asio::thread_pool* blocking = nullptr;  // the runtime's pool for blocking calls
  Context appCtx;                                // the application's cancellation signal: background work ends with it
  // Live PC login sessions of one client address at most (`http.maxPCLoginSessionsPerAddress`);
  // zero or less: kDefaultMaxPCLoginSessionsPerAddress.
  std::int64_t maxPCLoginSessionsPerAddress = 0;
  // Registrations between their broker account and their hash at most; zero: sized from the
  // cores and the time of a hash (HashQueue).
  std::size_t registrationPlaces = 0;
};

// The handler set, created once per router and shared read-only by all requests.
class Handler {
 public:
  explicit Handler(Services svc);
  ~Handler();

  asio::awaitable<void> Health(ResponseWriter& w, Request& r);
  asio::awaitable<void> OpenAPI(ResponseWriter& w, Request& r);
  asio::awaitable<void> Register(ResponseWriter& w, Request& r);
  asio::awaitable<void> PCLoginCreate(ResponseWriter& w, Request& r);
  asio::awaitable<void> PCLoginConfirm(ResponseWriter& w, Request& r);
  asio::awaitable<void> PCLoginDevice(ResponseWriter& w, Request& r);

  const Services svc;

 private:
  OpenAPIDocument openapi_;
  // Password hashing (scrypt, ~40 ms of CPU each) runs here, one job per core, so that a burst
  // of registrations neither starves the blocking pool nor oversubscribes the cores; its places
  // are the registrations' admission control.
  std::unique_ptr<HashQueue> hashQueue_;
};

// Builds the router with the six routes above over one shared Handler.
HandlerPtr NewMux(Services svc);

}  // namespace vask::http::api
