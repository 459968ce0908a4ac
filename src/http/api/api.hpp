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
// Redis, the EMQX client, scrypt, RSA) go through `co_await net::offload(runtime.blocking(), fn)`
// under a deadline derived from `r.ctx` (see http/http.hpp).
#pragma once

#include <memory>

#include "http/api/openapi.hpp"
#include "http/http.hpp"

namespace vask::app {
struct Service;
}
namespace vask::net {
class Runtime;
}

namespace vask::http::api {

// The handler set, created once per router and shared read-only by all requests.
class Handler {
 public:
  Handler(const app::Service& svc, net::Runtime& runtime);

  asio::awaitable<void> Health(ResponseWriter& w, Request& r);
  asio::awaitable<void> OpenAPI(ResponseWriter& w, Request& r);
  asio::awaitable<void> Register(ResponseWriter& w, Request& r);
  asio::awaitable<void> PCLoginCreate(ResponseWriter& w, Request& r);
  asio::awaitable<void> PCLoginConfirm(ResponseWriter& w, Request& r);
  asio::awaitable<void> PCLoginDevice(ResponseWriter& w, Request& r);

  const app::Service& svc;
  net::Runtime& runtime;

 private:
  OpenAPIDocument openapi_;
};

// Builds the router with the six routes above over one shared Handler.
HandlerPtr NewMux(const app::Service& svc, net::Runtime& runtime);

}  // namespace vask::http::api
