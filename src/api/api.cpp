/*
 * Builds the route table over one shared Handler and turns the refusals of the account flows into
 * HTTP answers. A request passes from the router through a forwarding lambda to a Handler member.
 * The account endpoints call answeredWithout before they await their flow, and hand a refusal to
 * writeRefusal, which takes its status from statusOf.
 */
#include "api/api.hpp"

#include "http/response.hpp"
#include "http/router.hpp"

namespace vask::api {

// Internal, like a value outside the enumeration, leaves the switch and gives 500.
int statusOf(accounts::Refused kind) {
  switch (kind) {
    case accounts::Refused::Invalid: return 400;
    case accounts::Refused::NotFound: return 404;
    case accounts::Refused::Exists: return 409;
    case accounts::Refused::TooMany: return 429;
    case accounts::Refused::Busy:
    case accounts::Refused::Unavailable: return 503;
    case accounts::Refused::Upstream: return 502;
    case accounts::Refused::Internal: break;
  }
  return 500;
}

// True means that the answer is already written: the caller must return at once, without using the
// flow or writing again.
bool answeredWithout(http::ResponseWriter& w, const void* flow) {
  if (flow) return false;
  http::writeError(w, 500, "service not initialized");
  return true;
}

void writeRefusal(http::ResponseWriter& w, const accounts::Refusal& r) {
  // Set before writeError, since headers must be in place when the answer goes out. A Busy refusal
  // with 1 second gives 503 with "Retry-After: 1"; zero sends no such header.
  if (r.retryAfterSeconds > 0) w.Header().set("Retry-After", std::to_string(r.retryAfterSeconds));
  http::writeError(w, statusOf(r.kind), r.message);
}

Handler::Handler(Services s) : svc(std::move(s)), openapi_(embeddedOpenAPI()) {}

asio::awaitable<void> Handler::Health(http::ResponseWriter& w, http::Request&) {
  w.Header().set("Content-Type", http::kTextContentType);
  w.WriteHeader(200);
  (void)w.Write("ok");
  co_return;
}

asio::awaitable<void> Handler::OpenAPI(http::ResponseWriter& w, http::Request&) {
  openapi_.serve(w);
  co_return;
}

http::HandlerPtr NewMux(Services svc) {
  using http::handlerFunc;
  using http::Request;
  using http::ResponseWriter;
  // Constructing the Handler parses the embedded document, so that cost is paid once here.
  auto h = std::make_shared<Handler>(std::move(svc));
  auto mux = std::make_shared<http::Router>();
  // Each entry forwards to a member coroutine; `h` keeps the handler set alive with the router.
  mux->handle("GET /health", handlerFunc([h](ResponseWriter& w, Request& r) { return h->Health(w, r); }));
  mux->handle("POST /v1/register", handlerFunc([h](ResponseWriter& w, Request& r) { return h->Register(w, r); }));
  mux->handle("POST /v1/pc/login", handlerFunc([h](ResponseWriter& w, Request& r) { return h->PCLoginCreate(w, r); }));
  mux->handle("GET /v1/pc/login/{ulid}/confirm",
              handlerFunc([h](ResponseWriter& w, Request& r) { return h->PCLoginConfirm(w, r); }));
  mux->handle("GET /v1/pc/login/{ulid}/device",
              handlerFunc([h](ResponseWriter& w, Request& r) { return h->PCLoginDevice(w, r); }));
  mux->handle("GET /openapi.json", handlerFunc([h](ResponseWriter& w, Request& r) { return h->OpenAPI(w, r); }));
  return mux;
}

}  // namespace vask::api
