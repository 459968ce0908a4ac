// The service subscriptions and the wrappers between the Subscriber and the request handlers.
#include <chrono>

#include "app/app.hpp"
#include "app/busy.hpp"
#include "app/observability.hpp"
#include "app/optimize.hpp"
#include "app/speech.hpp"
#include "app/topic.hpp"
#include "core/log.hpp"
#include "mqtt/instance.hpp"
#include "mqtt/subscriber.hpp"
#include "sauc/session_manager.hpp"

namespace vask::app {

namespace {
constexpr auto kOptimizeRequestLimit = std::chrono::seconds(20);

// A setting's value, or its default when the file leaves it out (zero).
std::int64_t orDefault(std::int64_t value, std::int64_t fallback) {
  return value > 0 ? value : fallback;
}
}  // namespace

Status App::subscribeTopics() {
  const auto share = "$share/" + mode_;
  const auto& cfg = *svc_->Config;

  // A session the broker keeps: the routes made at start-up live on, and the broker kept the
  // subscriptions too unless it lost the session (then they are sent again).
  if (svc_->MQTT5->Persistent()) {
    std::shared_ptr<mqtt::Subscriber> current;
    {
      std::lock_guard lk(subscriberMu_);
      current = subscriber_;
    }
    if (current) {
      if (svc_->MQTT5->SessionPresent()) return ok();
      if (auto st = current->Resubscribe(ctx_); !st) return st;
      return subscribePCLogin(/*withRoute=*/false);
    }
  }

  auto sub = mqtt::Subscriber::NewSubscriber(svc_->MQTT5);
  if (!sub) return std::unexpected(sub.error());
  {
    std::lock_guard lk(subscriberMu_);
    subscriber_ = *sub;
  }

  auto responseTopic = [](std::string_view t) { return getResponseTopic(t); };

  // 1. Speech requests, handled on the I/O thread as they are read: the handler never waits (a
  // start dials in the background, a chunk is checked and handed to its stream's strand), so a
  // device's chunks reach its stream in the order they were sent, without a hand-off to a worker
  // and back for each chunk.
  auto speechTopic = share + "/" + getDoubaoTopic(ServiceSAUC, DirectionReq, "");
  if (auto st = (*sub)->HandleMessage(
          ctx_, speechTopic, [this](const mqtt::Message& m) { return saucWrapper(m); }, responseTopic, 1,
          {.order = mqtt::PublishRouter::Order::Inline,
           .busy = [busy = busy_](const mqtt::RefusedRequest& r) { return busy->speech(r); },
           .perSender = {deviceLevel, static_cast<int>(orDefault(cfg.speech.maxInflightPerDevice,
                                                                 config::kDefaultInflightPerDevice))}});
      !st) {
    return st;
  }

  // 2. Optimize requests, also on the I/O thread: the request is checked there and the bot is
  // called without a thread waiting; the answer goes out when the bot has answered.
  auto optimizeTopic = share + "/" + getDoubaoTopic(ServiceOptimize, DirectionReq, "");
  if (auto st = (*sub)->HandleMessageAsync(
          ctx_, optimizeTopic,
          [this](const mqtt::Message& m, mqtt::Reply reply) { optimizeWrapper(m, std::move(reply)); }, responseTopic, 1,
          {.order = mqtt::PublishRouter::Order::Inline,
           .limit = static_cast<int>(orDefault(cfg.optimize.maxInflight, config::kDefaultOptimizeInflight)),
           .busy = [busy = busy_](const mqtt::RefusedRequest& r) { return busy->optimize(r); },
           .perSender = {deviceLevel, static_cast<int>(orDefault(cfg.optimize.maxInflightPerDevice,
                                                                 config::kDefaultInflightPerDevice))}});
      !st) {
    return st;
  }

  // 3. PC login confirmations (answered by nobody, so not through the Subscriber).
  return subscribePCLogin();
}

void App::closeSubscriber() {
  std::shared_ptr<mqtt::Subscriber> sub;
  {
    std::lock_guard lk(subscriberMu_);
    sub.swap(subscriber_);
  }
  if (sub) (void)sub->Close(Context::background());
}

// Requests for another run mode are left to the instances of that mode (no answer, no record);
// a speech request must name its stream. Each request gets 30 s from the application's signal.
Result<std::optional<std::string>> App::saucWrapper(const mqtt::Message& msg) const {
  if (auto env = msg.GetEnv(); !env.empty() && env != mode_) return std::nullopt;
  auto streamID = msg.GetUserProperty("stream_id");
  if (!streamID || streamID->empty()) {
    log::warn().str("uid", extractUUID(msg.Topic)).msg("SAUC message missing stream_id, ignored");
    return std::nullopt;
  }
  // A start dials in the background under its own limit (kStreamStartLimit) from the
  // application's signal; nothing here waits on the network.
  return handleSAUCStreamMessage(ctx_, msg);
}

Result<std::optional<std::string>> App::handleSAUCStreamMessage(const Context& ctx, const mqtt::Message& msg) const {
  return app::handleSAUCStreamMessage(ctx, msg, speechDeps_);
}

std::optional<std::string> App::handleSAUCStreamStart(const Context& ctx, std::string_view uid,
                                                      std::string_view streamID) const {
  return app::handleSAUCStreamStart(ctx, uid, streamID, speechDeps_);
}

std::optional<std::string> App::handleSAUCStreamAudio(std::string_view uid, std::string_view streamID,
                                                      std::int64_t clientSeq, std::string_view audio) const {
  return app::handleSAUCStreamAudio(uid, streamID, clientSeq, audio, speechDeps_);
}

void App::publishStreamResponse(const std::string& topic, const sauc::StreamResponse& response) const {
  resultPublisher_->publishStreamResponse(topic, response);
}

// Requests for another run mode are left to the instances of that mode (no answer, no record).
void App::optimizeWrapper(const mqtt::Message& msg, mqtt::Reply reply) const {
  if (auto env = msg.GetEnv(); !env.empty() && env != mode_) return;
  auto [ctx, release] = ctx_.withTimeout(kOptimizeRequestLimit);
  OptimizeDeps deps{
      .cfg = svc_->Config.get(),
      .arkBots = arkBots_.get(),
      .metrics = obs_ ? std::shared_ptr<OptimizeMetrics>(obs_, &obs_->optimize) : nullptr,
      .pending = pendingOptimizes_,
      // At shut-down a request is still checked and answered, but not sent to the bot.
      .refusal = draining() ? sauc::kServerShuttingDown : std::string_view(),
      .invalidUidLog = optimizeInvalidUidLog_,
  };
  handleOptimizeTextMessageAsync(ctx, msg, deps, std::move(reply), std::move(release));
}

}  // namespace vask::app
