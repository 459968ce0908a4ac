// The application object: start-up (`NewApp`), shut-down (`Close`) and the service wiring.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/service.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::net {
class Runtime;
}
namespace vask::http {
class Server;
}
namespace vask::mqtt {
class Subscriber;
struct Message;
}  // namespace vask::mqtt
namespace vask::bots {
class Client;
}

namespace vask::app {

class App {
 public:
  // The start-up sequence: configuration and services, handlers, subscriptions, HTTP, the
  // reconnect task. `ctx` is the application's cancellation signal (fired by SIGINT/SIGTERM).
  static Result<std::unique_ptr<App>> NewApp(Context ctx, std::string mode, net::Runtime& runtime);

  ~App();

  // The shut-down sequence, bounded by `deadline` where a step can wait.
  void Close(const Context& deadline);

  Service* svc() const { return svc_.get(); }
  const std::string& mode() const { return mode_; }
  const Context& ctx() const { return ctx_; }

  // The MQTT reconnect task (app/reconnect.hpp), run on the thread that NewApp starts last;
  // it ends when the application's cancellation signal fires or the App is destroyed.
  void mqttReconnectLoop();

  // Makes the service subscriptions on the current connection with a new Subscriber, in order:
  // speech requests, optimize requests (shared subscriptions of the run mode's group, QoS 1).
  // Errors: "app: service or mqtt5 is nil", the Subscriber's errors. Blocking.
  Status subscribeTopics();

  // The request handlers behind the subscriptions (wrappers: the "env" filter and the deadline).
  Result<std::optional<std::string>> optimizeWrapper(const mqtt::Message& msg) const;

 private:
  App(std::unique_ptr<Service> svc, std::string mode, Context ctx, net::Runtime& runtime);
  void startReconnectLoop();

  // Opens the listener on http.address (synchronously) and starts the serving task. Errors:
  // "app: service config is nil", "app: http address is empty", "app: http listen %s failed: %w".
  Status startHTTP();

  // Closes and forgets the current Subscriber, if any.
  void closeSubscriber();

  std::unique_ptr<Service> svc_;
  std::string mode_;
  Context ctx_;
  net::Runtime& runtime_;
  std::shared_ptr<bots::Client> arkBots_;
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
