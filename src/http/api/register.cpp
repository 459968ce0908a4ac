// "POST /v1/register": device registration.
#include "http/api/api.hpp"
#include "http/response.hpp"

namespace vask::http::api {

// PLACEHOLDER until the registration issue lands: answers 501 "not implemented". Replace the
// body of this function with the real handler (body rules: decodeJSONBody; client address:
// GetClientIP; blocking work through net::offload(runtime.blocking(), ...)).
asio::awaitable<void> Handler::Register(ResponseWriter& w, Request&) {
  writeError(w, 501, "not implemented");
  co_return;
}

}  // namespace vask::http::api
