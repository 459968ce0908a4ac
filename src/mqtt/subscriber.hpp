// Request/response over MQTT: a `Subscriber` subscribes a (possibly shared) topic, routes each
// request to a request handler on the router's workers, and publishes the handler's answer (or
// its error as a JSON result record) on the response topic that follows from the request topic.
// One Subscriber lives per MQTT connection; the application makes a new one after a reconnect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "mqtt/client.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/publish_router.hpp"
#include "mqtt/types.hpp"

namespace vask::mqtt {

class Client;
class Instance;
class PublishRouter;
class RouteSlot;
struct PublishMessage;

// A request as handed to a request handler: a view of the router's copy of the PUBLISH, which it
// shares (copies of a Message share it too), so the views stay valid as long as the Message.
struct Message {
  Message() = default;
  explicit Message(std::shared_ptr<const PublishMessage> request);
  // A request of its own, for callers that have no PUBLISH (tests, tools).
  Message(std::string topic, std::string payload, std::uint8_t qos, std::vector<UserProperty> userProperties);

  std::string_view Topic;
  std::string_view Payload;
  std::uint8_t QoS = 0;
  bool Dup = false;                              // the broker's DUP flag: possibly delivered before
  std::span<const UserProperty> UserProperties;  // packet order

  // The value of the first user property whose key equals `key` exactly.
  std::optional<std::string_view> GetUserProperty(std::string_view key) const;
  // The "env" property, empty when absent.
  std::string_view GetEnv() const;
  // The "sequence" property, empty when absent.
  std::string_view GetSequence() const;

 private:
  std::shared_ptr<const PublishMessage> request_;
};

// Answer bytes (published as they are, an empty string as an empty payload), none (nothing is
// published), or an error (published as {"success":false,"text":"","error":...}). Handlers run on
// the router's worker threads, concurrently with themselves; they may block.
using RequestHandler = std::function<Result<std::optional<std::string>>(const Message&)>;
// The response topic of a request topic; empty means the request is not answered.
using ResponseTopicFunc = std::function<std::string(std::string_view)>;

// A handler that answers later: it gets the request and a `Reply`, which it calls once, from any
// thread, with what a RequestHandler would return (later calls are ignored). The request keeps
// its route slot until then, and then until the answer's publish ends; a Reply dropped without a
// call publishes nothing and gives the slot back. The Message is valid during the call; a copy of
// it keeps the request alive beyond. An exception escaping the handler is the reply
// "panic: <what>" unless it replied before.
using Reply = std::function<void(Result<std::optional<std::string>>)>;
using AsyncRequestHandler = std::function<void(const Message&, Reply)>;

// A request that the router refused before any handler saw it (its route's in-flight limit, a
// full queue): a view of the PUBLISH, valid during the call.
struct RefusedRequest {
  std::string_view Topic;
  std::string_view Payload;
  std::span<const UserPropertyView> UserProperties;  // packet order

  std::optional<std::string_view> GetUserProperty(std::string_view key) const;
  std::string_view GetEnv() const { return GetUserProperty("env").value_or(""); }
  std::string_view GetSequence() const { return GetUserProperty("sequence").value_or(""); }
};
// What a refused request is told: answer bytes, published at QoS 0 on its response topic with its
// "sequence" (so that it takes no room of the route's window), or none for no answer. Runs on the
// thread that reads the connection: it must not block, and it decides how often one sender is
// answered.
using BusyAnswer = std::function<std::optional<std::string>(const RefusedRequest&)>;

// Runs the handler; an exception escaping it becomes the error "panic: <what>".
Result<std::optional<std::string>> safeHandleMessage(const RequestHandler& handler, const Message& msg);

// The publish that answers a request: `payload` on `topic` at `qos`, content type
// "application/json", and the request's "sequence" user property when it is not empty. Used for
// every answer of a Subscriber and for answers given after the handler returned.
OutgoingPublish answerPublish(std::string topic, std::string payload, std::uint8_t qos, std::string_view sequence);

// How the route of a subscription runs its requests.
struct RouteOptions {
  static constexpr int kDefaultLimit = 32;
  // Inline runs the handler on the I/O thread as the request is read (see PublishRouter).
  PublishRouter::Order order = PublishRouter::Order::Any;
  // Requests queued or unfinished at once (their answer not yet acknowledged); above 0.
  int limit = kDefaultLimit;
  // Answers the requests that the route drops; may be empty (no answer).
  BusyAnswer busy = {};
  // How much of the window one sender may hold (see PublishRouter); none by default.
  SenderLimit perSender = {};
};

class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  static constexpr int kRouteLimit = RouteOptions::kDefaultLimit;

  // Errors: "mqtt5: instance cannot be nil", "mqtt5: instance is not connected", and those of
  // the instance's Router().
  static Result<std::shared_ptr<Subscriber>> NewSubscriber(std::shared_ptr<Instance> instance);
  // A subscriber over a connected client and a router of the caller's (tests: a scripted broker).
  static std::shared_ptr<Subscriber> overClient(std::shared_ptr<Client> client, std::shared_ptr<PublishRouter> router);

  // SUBSCRIBE (waits for the SUBACK under `base`, at most 10 s), then a route for the filter
  // without its "$share/<group>/" prefix with the in-flight limit of `options` (32 by default). Every request of this
  // subscription is handled under `base`; answers are published at `qos` within 5 s. The answer
  // is published without waiting: the request keeps its route slot until the PUBACK (or the
  // 5-s limit, or a failure) ends the publish, so the limit counts requests whose answer is
  // still unacknowledged while no worker thread waits for it.
  // Errors, tested in this order: "mqtt5: subscriber is closed", "mqtt5: instance is not
  // connected", "mqtt5: router is not initialized", "mqtt5: subscriptionTopic cannot be empty",
  // "mqtt5: handler cannot be nil", "mqtt5: getResponseTopic cannot be nil",
  // "mqtt5: failed to subscribe topic: %w", or the router's Register error.
  // Blocking: call it from a thread that is not an I/O thread.
  Status HandleMessage(const Context& base, const std::string& subscriptionTopic, RequestHandler handler,
                       ResponseTopicFunc getResponseTopic, std::uint8_t qos, RouteOptions options = {});
  // The same for a handler that answers later (see AsyncRequestHandler); with `Order::Inline` it
  // runs on the I/O thread and must never block. Same errors.
  Status HandleMessageAsync(const Context& base, const std::string& subscriptionTopic, AsyncRequestHandler handler,
                            ResponseTopicFunc getResponseTopic, std::uint8_t qos, RouteOptions options = {});

  // SUBSCRIBE again, in order, every subscription this subscriber made (its routes stay as they
  // are): for a connection whose broker lost the session, when the routes outlive connections.
  // Errors: "mqtt5: subscriber is closed", "mqtt5: instance is not connected",
  // "mqtt5: failed to subscribe topic: %w". Blocking.
  Status Resubscribe(const Context& base);

  // Removes every route of this subscriber (no UNSUBSCRIBE: the broker keeps delivering until
  // the connection ends, and such messages find no route). Always succeeds.
  Status Close(const Context& deadline);

  // The answering step of one request (a route's handler): `slot` is released once the answer's
  // publish has ended (at once when nothing is published). Public for tests.
  void answer(const Context& base, std::shared_ptr<const PublishMessage> request, RouteSlot slot,
              const AsyncRequestHandler& handler, const ResponseTopicFunc& getResponseTopic, std::uint8_t qos) const;

 private:
  Subscriber(std::shared_ptr<Instance> instance, std::shared_ptr<PublishRouter> router, PublishSink sink)
      : instance_(std::move(instance)), router_(std::move(router)), sink_(std::move(sink)) {}
  // The client to publish on: the instance's current one, or the fixed one of overClient.
  std::shared_ptr<mqtt::Client> client() const;
  // Publishes what `busy` answers a request that the router dropped.
  void answerRefused(const PublishPacket& p, const BusyAnswer& busy, const ResponseTopicFunc& getResponseTopic) const;

  mutable std::mutex mu_;
  std::shared_ptr<Instance> instance_;    // none after Close
  std::shared_ptr<mqtt::Client> client_;  // overClient only; none after Close
  bool closed_ = false;
  std::shared_ptr<PublishRouter> router_;  // none after Close
  const PublishSink sink_;                 // where answers go
  bool isClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::vector<std::function<void()>> unregisters_;
  std::vector<std::pair<std::string, std::uint8_t>> subscriptions_;  // topic and QoS, in order
};

}  // namespace vask::mqtt
