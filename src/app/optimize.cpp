/*
 * Checks an optimize request on the calling thread, then either answers it there or sends the
 * trimmed text to the bot, whose callback builds the answer. A request bound for the bot first has
 * its reply wrapped by the pending table, so the bot's callback and the bulk refusal both go
 * through one mutex to claim the entry. The counter to increment travels as a pointer that each
 * stage may redirect, and it is incremented just before the reply is called.
 */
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

mqtt::Reply PendingOptimizes::track(std::string requestId, mqtt::Reply reply) {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    // The key is a counter of the table's own: request ids come from devices, and with two equal
    // ones emplace would leave the second untracked.
    id = ++next_;
    pending_.emplace(id, Entry{std::move(requestId), reply});
  }
  // The callback owns a reference to the table, so a late bot answer still finds it alive; this
  // requires the table to be held by a shared_ptr.
  return [self = shared_from_this(), id, reply = std::move(reply)](Result<std::optional<std::string>> r) {
    // Counted as replying until the answer is handed to the connection: a drain that saw the
    // request leave `pending_` must not go on to shut the connection before its answer is out.
    bool counted;
    {
      std::lock_guard lk(self->mu_);
      // Nothing is erased when answerAll has already taken the entry, and then replying_ must stay
      // as it is.
      counted = self->pending_.erase(id) > 0;
      if (counted) ++self->replying_;
    }
    reply(std::move(r));
    if (!counted) return;
    std::lock_guard lk(self->mu_);
    // With two answers being handed over, the first takes replying_ from 2 to 1 and wakes nobody;
    // the second reaches 0 and wakes the waiters if pending_ is empty too.
    if (--self->replying_ == 0 && self->pending_.empty()) self->cv_.notify_all();
  };
}

bool PendingOptimizes::wait(const Context& ctx) {
  return waitUntil(ctx, mu_, cv_, [&] { return pending_.empty() && replying_ == 0; });
}

std::size_t PendingOptimizes::answerAll(std::string_view error) {
  std::unordered_map<std::uint64_t, Entry> all;
  {
    std::lock_guard lk(mu_);
    // Swapping empties the table in one step, so the replies below run without the mutex and a bot
    // answer arriving later finds no entry to count.
    all.swap(pending_);
    cv_.notify_all();
  }
  for (auto& [id, e] : all) e.reply(answer(false, e.requestId, "", error));
  return all.size();
}

std::size_t PendingOptimizes::size() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

std::string optimizeRefusal(std::string_view payload, std::string_view error) {
  std::string requestId, text;
  // A request larger than any the handler takes is not read for its id.
  if (payload.size() <= 2 * kMaxOptimizeTextBytes) {
    json::Schema schema;
    // The decode result is dropped on purpose: all that matters is whether requestId holds a ULID
    // afterwards.
    schema.text("request_id", &requestId).text("text", &text);
    (void)json::decode(payload, schema);
    if (!looksLikeULID(requestId)) requestId.clear();
  }
  return answer(false, requestId, "", error);
}

namespace {

// Everything up to the bot call. Gives the answer when the request gets one without the bot
// (`outcome` set accordingly), none when `requestId` and `text` are to be sent to the bot.
std::optional<Result<std::optional<std::string>>> check(const mqtt::Message& msg, const config::Config* cfg,
                                                        const bots::Client* arkBots, metrics::Counter*& outcome,
                                                        const OptimizeMetrics* m, std::string& requestId,
                                                        std::string_view& trimmed, std::string& text,
                                                        log::Throttle& invalidUidLog) {
  // The result has three levels: an empty outer optional means go on to the bot, an error means
  // the handler failed, and an empty inner optional means handled without an answer.
  if (!cfg) {
    if (m) outcome = m->failed;
    return fail("service config not initialized");
  }

  if (extractUUID(msg.Topic).empty()) {
    invalidUidLog.warn().str("topic", log::clip(msg.Topic, 256)).msg("OPTIMIZE message invalid uid, ignored");
    if (m) outcome = m->ignored;
    return std::optional<std::string>();
  }
  if (msg.Payload.empty()) return answer(false, "", "", "empty payload");

  json::Schema schema;
  schema.text("request_id", &requestId).text("text", &text);
  if (auto e = json::decode(msg.Payload, schema)) {
    // Only trailing data lets the request id be echoed; after other decode errors it is left
    // empty.
    if (!e->trailing) return answer(false, "", "", "invalid json");
    return answer(false, requestId, "", "invalid json: trailing data");
  }
  if (requestId.empty()) return answer(false, "", "", "request_id is required");
  if (!looksLikeULID(requestId)) return answer(false, requestId, "", "invalid request_id");

  // This is a view into the caller's `text`, which must stay unchanged while the view is used. The
  // limit applies after trimming, so 16384 bytes surrounded by spaces pass and 16385 do not.
  trimmed = trimSpace(text);
  if (trimmed.empty()) return answer(false, requestId, "", "text is required");
  if (trimmed.size() > kMaxOptimizeTextBytes) return answer(false, requestId, "", "text too large");

  // The request itself is valid from here on, so whatever stops it now counts as failed instead of
  // invalid.
  if (m) outcome = m->failed;
  if (!arkBots) return answer(false, requestId, "", "ark bots client not initialized");
  if (cfg->ark.bots.id.empty()) return answer(false, requestId, "", "ark bots id not configured");
  return std::nullopt;
}

// The answer to the bot's reply.
std::string answerOf(const Result<std::string>& result, std::string_view requestId, std::string_view trimmed,
                     metrics::Counter*& outcome, const OptimizeMetrics* m) {
  if (!result) return answer(false, requestId, "", result.error().text());
  auto optimized = trimSpace(*result);
  // A reply of only whitespace trims to nothing, so the device gets its own text back with success
  // true, counted as optimized.
  if (optimized.empty()) optimized = trimmed;  // the bot gave nothing usable: keep the input
  if (m) outcome = m->optimized;
  return answer(true, requestId, optimized, "");
}

}  // namespace

void handleOptimizeTextMessageAsync(const Context& ctx, const mqtt::Message& msg, const OptimizeDeps& deps,
                                    mqtt::Reply reply, std::function<void()> finished) {
  auto counters = deps.metrics;
  const auto* cfg = deps.cfg;
  const auto* arkBots = deps.arkBots;
  OptimizeMetrics* m = counters.get();
  // Starts as invalid, so the refusals in check need not set it.
  metrics::Counter* outcome = m ? m->invalid : nullptr;
  std::string requestId, text;
  std::string_view trimmed;
  auto early = check(msg, cfg, arkBots, outcome, m, requestId, trimmed, text, *deps.invalidUidLog);
  // Tested after validation, so a malformed request still gets its specific error; check has left
  // the outcome at failed by now.
  if (!early && !deps.refusal.empty()) early = answer(false, requestId, "", deps.refusal);
  if (early) {
    if (outcome) outcome->inc();
    if (finished) finished();
    reply(std::move(*early));
    return;
  }
  // Must come before the bot call, whose callback takes the wrapped reply, and before requestId is
  // moved into that callback.
  if (deps.pending) reply = deps.pending->track(requestId, std::move(reply));
  auto [botCtx, release] = ctx.withTimeout(kOptimizeBotTimeout);
  // The view points into the local `text`, which is gone once this function returns, so the bot
  // call needs its own copy. The callback copies it again because it is also an argument of the
  // same call.
  std::string input(trimmed);
  const std::string& botId = cfg->ark.bots.id;
  arkBots->OptimizeTextAsync(botCtx, botId, input,
                             [counters = std::move(counters), requestId = std::move(requestId), input,
                              release = std::move(release), finished = std::move(finished), reply = std::move(reply),
                              botStart = std::chrono::steady_clock::now()](Result<std::string> result) {
                               OptimizeMetrics* m = counters.get();
                               // Failed bot calls are timed as well.
                               if (m) m->botLatency->observe(std::chrono::steady_clock::now() - botStart);
                               release();
                               metrics::Counter* outcome = m ? m->failed : nullptr;
                               auto out = answerOf(result, requestId, input, outcome, m);
                               if (outcome) outcome->inc();
                               if (finished) finished();
                               reply(std::move(out));
                             });
}

}  // namespace vask::app
