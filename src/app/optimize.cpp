#include "app/optimize.hpp"

#include "app/observability.hpp"
#include "app/topic.hpp"
#include "bots/bots.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"

namespace vask::app {
namespace {

// {"success":…,"request_id":…,"text":…,"error":…}; text and error are left out when empty, and
// "<", ">", "&" are written as they are.
std::string answer(bool success, std::string_view requestId, std::string_view text, std::string_view error) {
  std::string out;
  json::Writer w(out, false);
  w.beginObject().boolean("success", success).str("request_id", requestId);
  if (!text.empty()) w.str("text", text);
  if (!error.empty()) w.str("error", error);
  w.endObject();
  return out;
}

}  // namespace

namespace {

// The handler itself; `outcome` says how it ended (set before each return that is not an
// ordinary refusal of the request).
Result<std::optional<std::string>> optimize(const Context& ctx, const mqtt::Message& msg, const config::Config* cfg,
                                            const bots::Client* arkBots, metrics::Counter*& outcome,
                                            const OptimizeMetrics* m) {
  if (!cfg) {
    if (m) outcome = m->failed;
    return fail("service config not initialized");
  }

  if (extractUUID(msg.Topic).empty()) {
    log::warn().str("topic", msg.Topic).msg("OPTIMIZE message invalid uid, ignored");
    if (m) outcome = m->ignored;
    return std::nullopt;
  }
  if (msg.Payload.empty()) return answer(false, "", "", "empty payload");

  std::string requestId, text;
  json::Schema schema;
  schema.text("request_id", &requestId).text("text", &text);
  if (auto e = json::decode(msg.Payload, schema)) {
    if (!e->trailing) return answer(false, "", "", "invalid json");
    return answer(false, requestId, "", "invalid json: trailing data");
  }
  if (requestId.empty()) return answer(false, "", "", "request_id is required");
  if (!looksLikeULID(requestId)) return answer(false, requestId, "", "invalid request_id");

  auto trimmed = trimSpace(text);
  if (trimmed.empty()) return answer(false, requestId, "", "text is required");
  if (trimmed.size() > kMaxOptimizeTextBytes) return answer(false, requestId, "", "text too large");

  if (m) outcome = m->failed;
  if (!arkBots) return answer(false, requestId, "", "ark bots client not initialized");
  const auto& botId = cfg->ark.bots.id;
  if (botId.empty()) return answer(false, requestId, "", "ark bots id not configured");

  auto [botCtx, release] = ctx.withTimeout(kOptimizeBotTimeout);
  const auto botStart = std::chrono::steady_clock::now();
  auto result = arkBots->OptimizeText(botCtx, botId, trimmed);
  if (m) m->botLatency->observe(std::chrono::steady_clock::now() - botStart);
  release();
  if (!result) return answer(false, requestId, "", result.error().text());

  auto optimized = trimSpace(*result);
  if (optimized.empty()) optimized = trimmed;  // the bot gave nothing usable: keep the input
  if (m) outcome = m->optimized;
  return answer(true, requestId, optimized, "");
}

}  // namespace

Result<std::optional<std::string>> handleOptimizeTextMessage(const Context& ctx, const mqtt::Message& msg,
                                                             const config::Config* cfg, const bots::Client* arkBots,
                                                             OptimizeMetrics* m) {
  metrics::Counter* outcome = m ? m->invalid : nullptr;
  auto r = optimize(ctx, msg, cfg, arkBots, outcome, m);
  if (outcome) outcome->inc();
  return r;
}

}  // namespace vask::app
