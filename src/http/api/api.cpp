/*
 * Builds the route table over one shared Handler and answers the two endpoints that need no
 * backend. The handler set is complete, with its document and hash queue, before the first route
 * is added, and the router's closures then share it.
 */
#include "http/api/api.hpp"

#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "http/api/register.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace vask::http::api {

// svc is declared first in the class and so initialised first; the queue must read svc, because
// `s` has been moved from. hardware_concurrency may return 0, hence at least one.
Handler::Handler(Services s)
    : svc(std::move(s)),
      openapi_(embeddedOpenAPI()),
      hashQueue_(
          std::make_unique<HashQueue>(std::max(1u, std::thread::hardware_concurrency()), svc.registrationPlaces)) {}

// Defined here, where register.hpp is included, because api.hpp only declares HashQueue.
Handler::~Handler() = default;

asio::awaitable<void> Handler::Health(ResponseWriter& w, Request&) {
  w.Header().set("Content-Type", kTextContentType);
  w.WriteHeader(200);
  (void)w.Write("ok");
  co_return;
}

asio::awaitable<void> Handler::OpenAPI(ResponseWriter& w, Request&) {
  openapi_.serve(w);
  co_return;
}

HandlerPtr NewMux(Services svc) {
  auto h = std::make_shared<Handler>(std::move(svc));
  auto mux = std::make_shared<Router>();
  // Each entry forwards to a member coroutine; `h` keeps the handler set alive with the router.
  mux->handle("GET /health", handlerFunc([h](ResponseWriter& w, Request& r) { return h->Health(w, r); }));
  mux->handle("POST /v1/register", handlerFunc([h](ResponseWriter& w, Request& r) { return h->Register(w, r); }));
  mux->handle("POST /v1/pc/login", handlerFunc([h](ResponseWriter& w, Request& r) { return h->PCLoginCreate(w, r); }));
  // The name in braces must match the handlers' PathValue("ulid").
  mux->handle("GET /v1/pc/login/{ulid}/confirm",
              handlerFunc([h](ResponseWriter& w, Request& r) { return h->PCLoginConfirm(w, r); }));
  mux->handle("GET /v1/pc/login/{ulid}/device",
              handlerFunc([h](ResponseWriter& w, Request& r) { return h->PCLoginDevice(w, r); }));
  mux->handle("GET /openapi.json", handlerFunc([h](ResponseWriter& w, Request& r) { return h->OpenAPI(w, r); }));
  return mux;
}

}  // namespace vask::http::api
