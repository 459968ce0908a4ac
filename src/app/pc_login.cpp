// The PC login confirmation: subscription, message handler and the device step.
#include "app/pc_login.hpp"

#include <vector>

#include "accounts/pc_login.hpp"
#include "app/app.hpp"
#include "app/observability.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/ulid.hpp"
#include "mqtt/client.hpp"
#include "mqtt/instance.hpp"
#include "mqtt/publish_router.hpp"

namespace vask::app {

std::string extractPCLoginID(std::string_view topic) {
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  while (start <= topic.size()) {
    auto slash = topic.find('/', start);
    if (slash == std::string_view::npos) slash = topic.size();
    if (slash > start) {
      if (levels.size() == 4) return {};
      levels.push_back(topic.substr(start, slash - start));
    }
    start = slash + 1;
  }
  if (levels.size() != 4 || levels[0] != "pc" || levels[1] != "login" || levels[3] != "confirm" ||
      !looksLikeULID(levels[2])) {
    return {};
  }
  return std::string(levels[2]);
}

// Subscribed through the client itself (the Subscriber answers requests; a confirmation gets no
// answer). The route lives as long as this connection's router.
Status App::subscribePCLogin(bool withRoute) {
  auto router = svc_->MQTT5->Router();
  if (!router) return fail("app: get mqtt router failed", router.error());
  auto client = svc_->MQTT5->Client();
  if (!client) return fail("app: mqtt client is nil");
  const auto subscription = "$share/" + mode_ + "/" + std::string(kPCLoginConfirmFilter);
  if (auto st = client->Subscribe(ctx_, subscription, 1); !st) {
    return fail("app: subscribe pc login topic failed", st.error());
  }
  if (!withRoute) return ok();
  auto route = (*router)->Register(
      ctx_, std::string(kPCLoginConfirmFilter),
      [this](const Context& ctx, const mqtt::PublishMessage& msg) { handlePCLoginConfirm(ctx, msg); },
      kPCLoginInFlightLimit);
  if (!route) return fail("app: register pc login handler failed", route.error());
  return ok();
}

// Runs on a router worker. Every message ends in exactly one record below (none when the
// application is stopping); the encrypted password is never logged.
void App::handlePCLoginConfirm(const Context& ctx, const mqtt::PublishMessage& msg) const {
  if (ctx.done()) return;
  PCLoginMetrics* m = obs_ ? &obs_->pcLogin : nullptr;
  auto count = [m](metrics::Counter* PCLoginMetrics::*outcome) {
    if (m) (m->*outcome)->inc();
  };

  const auto loginID = extractPCLoginID(msg.Topic);
  if (loginID.empty()) {
    log::warn().str("topic", msg.Topic).msg("PC login: invalid topic format");
    count(&PCLoginMetrics::invalid);
    return;
  }

  std::string userID, encryptedPassword;
  json::Schema schema;
  schema.text("userId", &userID).text("encryptedPassword", &encryptedPassword).allowUnknown();
  if (auto e = json::decode(msg.Payload, schema)) {
    log::error()
        .err(e->trailing ? std::string("invalid json: trailing data") : e->message)
        .str("loginId", loginID)
        .msg("PC login: invalid payload");
    count(&PCLoginMetrics::invalid);
    return;
  }
  if (userID.empty() || encryptedPassword.empty()) {
    log::warn().str("loginId", loginID).msg("PC login: missing userId or encryptedPassword");
    count(&PCLoginMetrics::invalid);
    return;
  }
  // A NUL could not name a user row (and would be cut short on its way into SQL).
  if (!looksLikeULID(userID) || userID.find('\0') != std::string::npos) {
    log::warn().str("loginId", loginID).str("userId", userID).msg("PC login: invalid userId");
    count(&PCLoginMetrics::invalid);
    return;
  }
  if (encryptedPassword.size() > accounts::kMaxEncryptedPasswordBytes) {
    log::warn().str("loginId", loginID).msg("PC login: encryptedPassword too large");
    count(&PCLoginMetrics::invalid);
    return;
  }

  if (auto st = pcLogin_->SaveResult(lifetime_, loginID, userID, encryptedPassword); !st) {
    if (st.error().is(ErrorKind::RedisUnavailable)) {
      log::warn().str("loginId", loginID).msg("PC login: redis unavailable, skip saving result");
    } else {
      log::error().err(st.error()).str("loginId", loginID).msg("PC login: failed to save result");
    }
    count(&PCLoginMetrics::failed);
    return;
  }
  // The confirmation stands even when the device cannot be stored: the PC signs in all the same.
  if (auto st = savePCDevice(loginID, userID); !st) {
    log::warn().err(st.error()).str("loginId", loginID).str("userId", userID).msg("PC login: save device failed");
  }
  count(&PCLoginMetrics::confirmed);
  log::info().str("loginId", loginID).str("userId", userID).msg("PC login: confirm message processed");
}

Status App::savePCDevice(std::string_view loginID, std::string_view userID) const {
  // Not the application's signal: shut-down fires it while confirmations are still finishing.
  auto [ctx, release] = lifetime_.withTimeout(kPCDeviceStepLimit);
  auto st = pcLogin_->SaveDevice(ctx, loginID, userID);
  release();
  return st;
}

}  // namespace vask::app
