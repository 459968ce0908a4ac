// The application object: start-up (`NewApp`), shut-down (`Close`) and the service wiring.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/service.hpp"
#include "app/speech.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace vask::net {
class Runtime;
}
namespace vask::http {
class Server;
}
namespace vask::accounts {
class PCLogin;
}
namespace vask::mqtt {
class Subscriber;
struct Message;
struct PublishMessage;
}  // namespace vask::mqtt
namespace vask::bots {
class Client;
}
namespace vask::sauc {
class SessionManager;
}

namespace vask::app {

class Observability;
class BusyAnswers;
class PendingOptimizes;

class App {
 public:
  // The start-up sequence: configuration and services, handlers, subscriptions, HTTP, the
  // reconnect task. The application's cancellation signal derives from `ctx`; Close fires it once
  // the work under way has drained.
  static Result<std::unique_ptr<App>> NewApp(Context ctx, std::string mode, net::Runtime& runtime);

  ~App();

  // The shut-down sequence, bounded by `deadline` where a step can wait. It first stops taking
  // new work and lets the work under way finish (the drain, at most `shutdownDrain`), then fires
  // the application's signal and closes the services in their order.
  void Close(const Context& deadline);
  // Whether shut-down has begun: new speech streams and optimize requests are refused.
  bool draining() const { return draining_.load(std::memory_order_acquire); }

  Service* svc() const { return svc_.get(); }
  const std::string& mode() const { return mode_; }
  const Context& ctx() const { return ctx_; }

  // The MQTT reconnect task (app/reconnect.hpp), run on the thread that NewApp starts last;
  // it ends when the application's cancellation signal fires or the App is destroyed.
  void mqttReconnectLoop();

  // Makes the service subscriptions on the current connection with a new Subscriber, in order:
  // speech requests, optimize requests (shared subscriptions of the run mode's group, QoS 1),
  // then subscribePCLogin. When the broker keeps the session (a persistent one), the routes are
  // made once and live on: after a reconnection the subscriptions are sent again only when the
  // broker no longer had the session.
  // Errors: the Subscriber's, subscribePCLogin's. Blocking.
  Status subscribeTopics();

  // The request handlers behind the subscriptions (wrappers: the "env" filter and the deadline).
  Result<std::optional<std::string>> saucWrapper(const mqtt::Message& msg) const;
  void optimizeWrapper(const mqtt::Message& msg, mqtt::Reply reply) const;

  // The speech handlers (app/speech.hpp) with this application's session manager, configuration
  // and result publisher.
  Result<std::optional<std::string>> handleSAUCStreamMessage(const Context& ctx, const mqtt::Message& msg) const;
  std::optional<std::string> handleSAUCStreamStart(const Context& ctx, std::string_view uid,
                                                   std::string_view streamID) const;
  std::optional<std::string> handleSAUCStreamAudio(std::string_view uid, std::string_view streamID,
                                                   std::int64_t clientSeq, std::string_view audio) const;
  void publishStreamResponse(const std::string& topic, const sauc::StreamResponse& response) const;

  // PC login confirmations (app/pc_login.hpp). subscribePCLogin subscribes
  // "$share/<mode>/pc/login/+/confirm" at QoS 1 through the current client and routes
  // "pc/login/+/confirm" to handlePCLoginConfirm (32 in flight; without `withRoute`, the
  // subscription only).
  // Errors: "app: get mqtt router failed: %w", "app: mqtt client
  // is nil", "app: subscribe pc login topic failed: %w", "app: register pc login handler failed:
  // %w". Blocking.
  Status subscribePCLogin(bool withRoute = true);
  // One confirmation: checks, PCLogin::SaveResult, then savePCDevice; logs its outcome, answers
  // nothing. Runs on a router worker.
  void handlePCLoginConfirm(const Context& ctx, const mqtt::PublishMessage& msg) const;
  // PCLogin::SaveDevice within 5 s (and within the end of shut-down: a confirmation in flight
  // keeps its write; a failed link leaves the row written). Blocking.
  Status savePCDevice(std::string_view loginID, std::string_view userID) const;

 private:
  App(std::unique_ptr<Service> svc, std::string mode, Context ctx, net::Runtime& runtime);
  void startReconnectLoop();

  // Opens the listener on http.address (synchronously) and starts the serving task, then, when
  // metrics are kept, the listener on metrics.address. Errors:
  // "app: http address is empty", "app: http listen %s failed: %w", "app: metrics listen %s
  // failed: %w".
  Status startHTTP();

  // Closes and forgets the current Subscriber, if any.
  void closeSubscriber();

  std::unique_ptr<Service> svc_;
  std::string mode_;
  Context ctx_;  // the application's signal: fired by Close once the drain is over
  CancelFn fireCtx_;
  // Ends with shut-down's deadline, or when Close returns: the PC-login device step's limit.
  Context lifetime_;
  CancelFn endLifetime_;
  std::atomic<bool> draining_{false};
  net::Runtime& runtime_;
  // Answers for requests the router refused; the requests waiting for the bot.
  std::shared_ptr<BusyAnswers> busy_;
  std::shared_ptr<PendingOptimizes> pendingOptimizes_;
  std::shared_ptr<log::Throttle> optimizeInvalidUidLog_ = std::make_shared<log::Throttle>();
  std::shared_ptr<bots::Client> arkBots_;
  // PC login, shared by its HTTP handlers and the MQTT confirmation.
  std::shared_ptr<accounts::PCLogin> pcLogin_;
  // Metrics and the /metrics, /ready listener; none unless `metrics.address` is set. Handlers,
  // sessions and the API server count into it: it is declared before them so that it is
  // destroyed after them.
  std::shared_ptr<Observability> obs_;  // shared with bot calls that may end after the App
  // Sessions call back into the publisher until the manager is closed: it is declared first so
  // that it is destroyed last.
  std::unique_ptr<StreamResultPublisher> resultPublisher_;
  std::unique_ptr<sauc::SessionManager> saucSessionManager_;
  SpeechDeps speechDeps_;  // the two above and the configuration, set with them
  // The Subscriber of the current connection: replaced by the reconnect task, closed by Close.
  std::mutex subscriberMu_;
  std::shared_ptr<mqtt::Subscriber> subscriber_;
  // The HTTP server; it owns its listener. None before startHTTP and after Close.
  std::unique_ptr<http::Server> httpServer_;
  bool closed_ = false;

  // The reconnect task's steps that belong to the service subscriptions: subscribeTopics, and
  // closing and forgetting the current Subscriber. Set before the task starts; an empty step is
  // skipped (success).
  std::function<Status()> resubscribeStep_;
  std::function<void()> closeSubscriberStep_;

  Context reconnectCtx_;  // ctx_, also cancelled by the destructor
  CancelFn stopReconnect_;
  std::thread reconnectThread_;
};

}  // namespace vask::app
