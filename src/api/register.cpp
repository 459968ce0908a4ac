// "POST /v1/register": device registration (accounts::Registration).
#include "accounts/registration.hpp"
#include "api/api.hpp"
#include "api/device_json.hpp"
#include "core/ulid.hpp"
#include "http/rate_limiter.hpp"
#include "http/response.hpp"

namespace vask::api {

namespace {

// The callbacks write into `req`, which must outlive the schema. An absent "id" leaves the ULID
// zero, which the registration refuses as "id is required".
json::Schema registerSchema(accounts::RegistrationRequest& req) {
  json::Schema s;
  s.text("id", [&req](std::string_view v) -> Status {
    auto id = parseULID(v);
    if (!id) return std::unexpected(id.error());
    req.id = *id;
    return ok();
  });
  // An "ip" member is accepted here as a known one, but Register overwrites its value after
  // decoding.
  s.object("device", deviceSchema(req.device, /*withIP=*/true));
  return s;
}

// Holds only a reference: the registered user must live until the JSON is written.
struct RegisterResponse {
  const accounts::Registered& r;
  void toJSON(json::Writer& w) const {
    w.beginObject().str("id", r.id).str("encryptedPassword", r.encryptedPassword).str("alg", r.alg).endObject();
  }
};

}  // namespace

asio::awaitable<void> Handler::Register(http::ResponseWriter& w, http::Request& r) {
  if (answeredWithout(w, svc.registration.get())) co_return;
  accounts::RegistrationRequest req;
  // On failure the answer is already written, so the handler just ends.
  if (!http::decodeJSONBody(w, r, registerSchema(req))) co_return;
  req.clientKey = std::string(r.header.get("X-Client-Public-Key"));
  // Whatever the client sent, the stored address is the one the server sees.
  req.device.IP = http::GetClientIP(r);
  // `req` is moved into the flow, so it must be complete by now and is not read afterwards.
  auto registered = co_await svc.registration->Register(r.ctx, std::move(req));
  if (!registered) {
    writeRefusal(w, registered.error());
    co_return;
  }
  http::writeJSON(w, 200, RegisterResponse{*registered});
}

}  // namespace vask::api
