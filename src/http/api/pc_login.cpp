// The PC login endpoints: "POST /v1/pc/login", "GET /v1/pc/login/{ulid}/confirm" and
// "GET /v1/pc/login/{ulid}/device".
#include "http/api/api.hpp"
#include "http/response.hpp"

namespace vask::http::api {

// PLACEHOLDERS until the PC login issue lands: each answers 501 "not implemented". Replace the
// bodies of these functions with the real handlers (the path id is r.PathValue("ulid")).
asio::awaitable<void> Handler::PCLoginCreate(ResponseWriter& w, Request&) {
  writeError(w, 501, "not implemented");
  co_return;
}

asio::awaitable<void> Handler::PCLoginConfirm(ResponseWriter& w, Request&) {
  writeError(w, 501, "not implemented");
  co_return;
}

asio::awaitable<void> Handler::PCLoginDevice(ResponseWriter& w, Request&) {
  writeError(w, 501, "not implemented");
  co_return;
}

}  // namespace vask::http::api
