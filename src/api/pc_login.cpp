// The PC login endpoints (accounts::PCLogin): "POST /v1/pc/login", "GET /v1/pc/login/{ulid}/confirm"
// and "GET /v1/pc/login/{ulid}/device". Every answer carries "Cache-Control: no-store": they
// hand out a login id, a PC's key and, once, a user's encrypted password.
#include "accounts/pc_login.hpp"
#include "api/api.hpp"
#include "api/device_json.hpp"
#include "http/rate_limiter.hpp"
#include "http/response.hpp"

namespace vask::api {

namespace {

struct PCLoginCreateResponse {
  std::string loginId;
  void toJSON(json::Writer& w) const { w.beginObject().str("loginId", loginId).endObject(); }
};

struct PCLoginConfirmResponse {
  const accounts::PCLoginState& s;
  void toJSON(json::Writer& w) const {
    w.beginObject().str("status", s.status);
    if (!s.userId.empty()) w.str("userId", s.userId);
    if (!s.encryptedPassword.empty()) w.str("encryptedPassword", s.encryptedPassword);
    w.endObject();
  }
};

struct PCLoginDeviceResponse {
  const accounts::PCDescription& d;
  void toJSON(json::Writer& w) const {
    w.beginObject().str("publicKey", d.publicKey).str("pcIP", d.pcIP);
    if (!d.deviceModel.empty()) w.str("deviceModel", d.deviceModel);
    if (!d.os.empty()) w.str("os", d.os);
    if (!d.osVersion.empty()) w.str("osVersion", d.osVersion);
    w.endObject();
  }
};

json::Schema createSchema(accounts::PCLoginCreateRequest& req) {
  json::Schema s;
  s.text("id", &req.id);
  s.object("device", deviceSchema(req.device, /*withIP=*/false));
  s.text("publicKey", &req.publicKey);
  return s;
}

// Answers of the three endpoints are never stored by a cache on the way.
void noStore(http::ResponseWriter& w) {
  w.Header().set("Cache-Control", "no-store");
}

// The flow's answer as JSON, or its refusal.
template <class Answer, class Encode>
void answer(http::ResponseWriter& w, const std::expected<Answer, accounts::Refusal>& a, Encode encode) {
  if (!a) {
    writeRefusal(w, a.error());
    return;
  }
  http::writeJSON(w, 200, encode(*a));
}

}  // namespace

asio::awaitable<void> Handler::PCLoginCreate(http::ResponseWriter& w, http::Request& r) {
  noStore(w);
  accounts::PCLoginCreateRequest req;
  if (!http::decodeJSONBody(w, r, createSchema(req))) co_return;
  if (answeredWithout(w, svc.pcLogin.get())) co_return;
  auto created = co_await svc.pcLogin->Create(r.ctx, std::move(req), http::GetClientIP(r));
  answer(w, created, [](const std::string& id) { return PCLoginCreateResponse{id}; });
}

// A HEAD request reads the same answer without consuming it: only a GET ends the session.
asio::awaitable<void> Handler::PCLoginConfirm(http::ResponseWriter& w, http::Request& r) {
  noStore(w);
  if (answeredWithout(w, svc.pcLogin.get())) co_return;
  auto state = co_await svc.pcLogin->Confirm(r.ctx, std::string(r.PathValue("ulid")), /*consume=*/r.method != "HEAD");
  answer(w, state, [](const accounts::PCLoginState& s) { return PCLoginConfirmResponse{s}; });
}

asio::awaitable<void> Handler::PCLoginDevice(http::ResponseWriter& w, http::Request& r) {
  noStore(w);
  if (answeredWithout(w, svc.pcLogin.get())) co_return;
  auto description = co_await svc.pcLogin->Describe(r.ctx, std::string(r.PathValue("ulid")));
  answer(w, description, [](const accounts::PCDescription& d) { return PCLoginDeviceResponse{d}; });
}

}  // namespace vask::api
