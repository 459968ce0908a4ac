// The versioned HTTP API: its handler set and its route table. Each handler decodes the request,
// calls the account flows (src/accounts) and encodes their answer; the flows know nothing of
// HTTP.
//
// Routes (`NewMux`):
//   GET  /health                        Health          200 "ok" (text/plain); checks no dependency
//   GET  /openapi.json                  OpenAPI         the embedded OpenAPI 3.0.3 document
//   POST /v1/register                   Register        device registration        (register.cpp)
//   POST /v1/pc/login                   PCLoginCreate   PC login session           (pc_login.cpp)
//   GET  /v1/pc/login/{ulid}/confirm    PCLoginConfirm  PC login poll              (pc_login.cpp)
//   GET  /v1/pc/login/{ulid}/device     PCLoginDevice   PC description for phone   (pc_login.cpp)
//
// Handlers answer JSON through writeJSON / writeError and read JSON bodies with decodeJSONBody
// (http/response.hpp). They run on an I/O thread; the flows they await do their blocking work
// on the blocking pool.
#pragma once

#include <memory>

#include "accounts/refusal.hpp"
#include "api/openapi.hpp"
#include "http/http.hpp"

namespace vask::accounts {
class Registration;
class PCLogin;
}  // namespace vask::accounts

namespace vask::api {

namespace asio = boost::asio;

// The flows the handlers call, handed over by the application at start-up.
struct Services {
  std::shared_ptr<accounts::Registration> registration;  // none: registration answers 500
  std::shared_ptr<accounts::PCLogin> pcLogin;            // none: PC login answers 500
};

// Answers 500 "service not initialized" when `flow` is absent; true when it did.
bool answeredWithout(http::ResponseWriter& w, const void* flow);

// The status of each kind of refusal.
int statusOf(accounts::Refused kind);
// The refusal's status and {"error": message}, with "Retry-After" when it gives one.
void writeRefusal(http::ResponseWriter& w, const accounts::Refusal& r);

// The handler set, created once per router and shared read-only by all requests.
class Handler {
 public:
  explicit Handler(Services svc);

  asio::awaitable<void> Health(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> OpenAPI(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> Register(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> PCLoginCreate(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> PCLoginConfirm(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> PCLoginDevice(http::ResponseWriter& w, http::Request& r);

  const Services svc;

 private:
  OpenAPIDocument openapi_;
};

// Builds the router with the six routes above over one shared Handler.
http::HandlerPtr NewMux(Services svc);

}  // namespace vask::api
