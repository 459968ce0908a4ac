/*
 * Connects request handlers to MQTT topics and publishes what they answer. Registering subscribes
 * at the broker, then adds a route to the router; a routed message reaches the handler, whose
 * reply goes out through the sink on a response topic derived from the request's topic. Requests
 * the route turns away can get a short busy answer instead. Routes and replies hold the subscriber
 * weakly, and its mutex guards the closed flag, the client source and the lists that resubscribing
 * and closing work from. Closing is final: later registrations fail and late replies are
 * discarded.
 */
#include "mqtt/subscriber.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <typeinfo>

#include "mqtt/client.hpp"
#include "mqtt/instance.hpp"
#include "mqtt/publish_router.hpp"

namespace vask::mqtt {

namespace {
constexpr auto kAnswerPublishLimit = std::chrono::seconds(5);
constexpr std::string_view kAnswerContentType = "application/json";
}  // namespace

// A null request leaves the fields at their defaults. Otherwise they are filled from the request,
// which the message also keeps alive through its shared pointer.
Message::Message(std::shared_ptr<const PublishMessage> request) : request_(std::move(request)) {
  if (!request_) return;
  Topic = request_->Topic;
  Payload = request_->Payload;
  QoS = request_->QoS;
  Dup = request_->Dup;
  UserProperties = request_->UserProperties;
}

namespace {
std::shared_ptr<const PublishMessage> ownRequest(std::string topic, std::string payload, std::uint8_t qos,
                                                 std::vector<UserProperty> userProperties) {
  auto m = std::make_shared<PublishMessage>();
  m->Topic = std::move(topic);
  m->Payload = std::move(payload);
  m->QoS = qos;
  m->UserProperties = std::move(userProperties);
  return m;
}
}  // namespace

Message::Message(std::string topic, std::string payload, std::uint8_t qos, std::vector<UserProperty> userProperties)
    : Message(ownRequest(std::move(topic), std::move(payload), qos, std::move(userProperties))) {}

// Property keys may repeat in MQTT 5; the first match wins. The view points into the stored value,
// so copy it if it must outlive the message.
std::optional<std::string_view> Message::GetUserProperty(std::string_view key) const {
  for (const auto& p : UserProperties) {
    if (p.Key == key) return std::string_view(p.Value);
  }
  return std::nullopt;
}

std::optional<std::string_view> RefusedRequest::GetUserProperty(std::string_view key) const {
  for (const auto& p : UserProperties) {
    if (p.key == key) return p.value;
  }
  return std::nullopt;
}

std::string_view Message::GetEnv() const {
  return GetUserProperty("env").value_or("");
}
// An absent sequence and an empty one look the same to the caller: both give "".
std::string_view Message::GetSequence() const {
  return GetUserProperty("sequence").value_or("");
}

namespace {

// What an exception that escaped a handler is answered with: "panic: <what>".
std::string panicText(std::exception_ptr thrown) {
  // Needs a non-null exception pointer. Strings have their own branches because they do not derive
  // from std::exception; a thrown std::runtime_error("x") gives "panic: x".
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return std::string("panic: ") + e.what();
  } catch (const char* s) {
    return std::string("panic: ") + s;
  } catch (const std::string& s) {
    return "panic: " + s;
  } catch (...) {
    return "panic: unknown fault";
  }
}

}  // namespace

// Turns a throw into an error result, so the caller handles it just like an error the handler
// returned.
Result<std::optional<std::string>> safeHandleMessage(const RequestHandler& handler, const Message& msg) {
  try {
    return handler(msg);
  } catch (...) {
    return fail(panicText(std::current_exception()));
  }
}

OutgoingPublish answerPublish(std::string topic, std::string payload, std::uint8_t qos, std::string_view sequence) {
  OutgoingPublish out;
  out.topic = std::move(topic);
  out.payload = std::move(payload);
  out.qos = qos;
  out.contentType = kAnswerContentType;
  // A request without a sequence gets an answer without the property, not one with an empty value.
  if (!sequence.empty()) out.userProperties.push_back({"sequence", std::string(sequence)});
  return out;
}

Result<std::shared_ptr<Subscriber>> Subscriber::NewSubscriber(std::shared_ptr<Instance> instance) {
  if (!instance) return fail("mqtt5: instance cannot be nil");
  if (!instance->Client()) return fail("mqtt5: instance is not connected");
  auto router = instance->Router();
  if (!router) return std::unexpected(router.error());
  auto sink = instance->sink();
  return std::shared_ptr<Subscriber>(new Subscriber(std::move(instance), std::move(*router), std::move(sink)));
}

std::shared_ptr<Subscriber> Subscriber::overClient(std::shared_ptr<mqtt::Client> client,
                                                   std::shared_ptr<PublishRouter> router) {
  // The sink has to be built before `client` is moved into the subscriber below.
  auto sink = PublishSink::over(client);
  std::shared_ptr<Subscriber> s(new Subscriber(nullptr, std::move(router), std::move(sink)));
  s->client_ = std::move(client);
  return s;
}

std::shared_ptr<mqtt::Client> Subscriber::client() const {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  // The instance is asked on each call rather than its client being stored, so a replaced client
  // is picked up.
  return instance_ ? instance_->Client() : client_;
}

Status Subscriber::HandleMessage(const Context& base, const std::string& subscriptionTopic, RequestHandler handler,
                                 ResponseTopicFunc getResponseTopic, std::uint8_t qos, RouteOptions options) {
  AsyncRequestHandler answerNow;
  // A null handler must stay null here: the wrapping lambda would never compare empty and would
  // slip past the null check in HandleMessageAsync.
  if (handler) {
    answerNow = [handler = std::move(handler)](const Message& msg, Reply reply) {
      reply(safeHandleMessage(handler, msg));
    };
  }
  return HandleMessageAsync(base, subscriptionTopic, std::move(answerNow), std::move(getResponseTopic), qos,
                            std::move(options));
}

Status Subscriber::HandleMessageAsync(const Context& base, const std::string& subscriptionTopic,
                                      AsyncRequestHandler handler, ResponseTopicFunc getResponseTopic, std::uint8_t qos,
                                      RouteOptions options) {
  std::shared_ptr<Instance> instance;
  std::shared_ptr<mqtt::Client> fixedClient;
  std::shared_ptr<PublishRouter> router;
  bool closed;
  {
    // Copies the members under the lock, so that the subscribe call and the route registration
    // below run without holding it.
    std::lock_guard lk(mu_);
    instance = instance_;
    fixedClient = client_;
    router = router_;
    closed = closed_;
  }
  if (closed) return fail("mqtt5: subscriber is closed");
  auto client = instance ? instance->Client() : fixedClient;
  if (!client) return fail("mqtt5: instance is not connected");
  if (!router) return fail("mqtt5: router is not initialized");
  if (subscriptionTopic.empty()) return fail("mqtt5: subscriptionTopic cannot be empty");
  if (!handler) return fail("mqtt5: handler cannot be nil");
  if (!getResponseTopic) return fail("mqtt5: getResponseTopic cannot be nil");

  if (auto st = client->Subscribe(base, subscriptionTopic, qos); !st) {
    return fail("mqtt5: failed to subscribe topic", st.error());
  }
  // The broker delivers shared-subscription messages under their own topic.
  auto filter = normalizeSubscriptionFilter(subscriptionTopic);
  // The callbacks stored in the router hold a weak pointer, so a registered route does not keep
  // the subscriber alive.
  std::weak_ptr<const Subscriber> weak = shared_from_this();
  DropHandler onDrop;
  if (options.busy) {
    // `getResponseTopic` is copied here, not moved, because the route's lambda below still needs
    // it.
    onDrop = [weak, busy = std::move(options.busy), getResponseTopic](const PublishPacket& p) {
      auto self = weak.lock();
      if (self) self->answerRefused(p, busy, getResponseTopic);
    };
  }
  auto unregister = router->RegisterAsync(
      base, filter,
      [weak, handler = std::move(handler), getResponseTopic = std::move(getResponseTopic), qos](
          const Context& ctx, std::shared_ptr<const PublishMessage> request, RouteSlot slot) {
        if (auto self = weak.lock())
          self->answer(ctx, std::move(request), std::move(slot), handler, getResponseTopic, qos);
      },
      options.limit > 0 ? options.limit : kRouteLimit, options.order, std::move(onDrop), std::move(options.perSender));
  if (!unregister) return std::unexpected(unregister.error());
  std::lock_guard lk(mu_);
  unregisters_.push_back(std::move(*unregister));
  // Recorded only once both subscribing and routing have succeeded. The topic is kept as given,
  // not as the normalized filter, so Resubscribe sends the broker the same subscription again.
  subscriptions_.emplace_back(subscriptionTopic, qos);
  return ok();
}

// Repeats the recorded subscriptions on the current client and leaves the routes alone. It stops
// at the first failure, so later topics are then not sent; an empty list succeeds.
Status Subscriber::Resubscribe(const Context& base) {
  std::shared_ptr<mqtt::Client> client;
  std::vector<std::pair<std::string, std::uint8_t>> subscriptions;
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail("mqtt5: subscriber is closed");
    client = instance_ ? instance_->Client() : client_;
    subscriptions = subscriptions_;
  }
  if (!client) return fail("mqtt5: instance is not connected");
  for (const auto& [topic, qos] : subscriptions) {
    if (auto st = client->Subscribe(base, topic, qos); !st) return fail("mqtt5: failed to subscribe topic", st.error());
  }
  return ok();
}

void Subscriber::answer(const Context& base, std::shared_ptr<const PublishMessage> request, RouteSlot slot,
                        const AsyncRequestHandler& handler, const ResponseTopicFunc& getResponseTopic,
                        std::uint8_t qos) const {
  if (base.done()) return;  // shutting down: queued requests are skipped without an answer
  // Read the topic before the request is moved into `msg`. An empty response topic means the
  // handler is not run at all.
  auto responseTopic = getResponseTopic(request->Topic);
  if (responseTopic.empty()) return;

  Message msg(std::move(request));
  // The request keeps its route slot until the publish ends, or until the reply is dropped
  // without an answer. The outcome is neither logged nor retried: the device asks again.
  auto held = std::make_shared<RouteSlot>(std::move(slot));
  // Shared by all copies of the reply, so one answer at most gets through, even from different
  // threads. If a handler replies and then throws, the catch below calls the reply again and that
  // call returns here at once.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<const Subscriber> weak = shared_from_this();
  // The sequence is copied into a string because `msg` is gone once this function returns, while
  // the reply may be called later.
  Reply reply = [weak, base, held, replied, topic = std::move(responseTopic), sequence = std::string(msg.GetSequence()),
                 qos](Result<std::optional<std::string>> result) {
    if (replied->exchange(true)) return;
    std::string payload;
    if (!result) {
      payload = encodeResultError(result.error());
    } else if (*result) {
      payload = std::move(**result);
    } else {
      // This still counts as the one reply, so a later call with bytes is ignored.
      return;  // neither bytes nor an error: nothing is published
    }
    auto self = weak.lock();
    if (!self || self->isClosed()) return;  // closed: the answer is not published
    self->sink_.publish(base, kAnswerPublishLimit, answerPublish(topic, std::move(payload), qos, sequence),
                        [held](Status) { held->release(); });
  };
  try {
    handler(msg, reply);
  } catch (...) {
    reply(fail(panicText(std::current_exception())));
  }
}

void Subscriber::answerRefused(const PublishPacket& p, const BusyAnswer& busy,
                               const ResponseTopicFunc& getResponseTopic) const {
  auto responseTopic = getResponseTopic(p.topic);
  if (responseTopic.empty()) return;
  RefusedRequest request{p.topic, p.payload, p.properties.userProperties};
  // An empty result from `busy` means the request is dropped silently.
  auto payload = busy(request);
  if (!payload) return;
  // Close does not reset `sink_`, so this check is what holds back an answer after closing.
  if (isClosed()) return;
  // QoS 0: the answer takes no slot of the route it was refused by, and is not retried.
  sink_.publish(Context::background(), {},
                answerPublish(std::move(responseTopic), std::move(*payload), 0, request.GetSequence()), {});
}

Status Subscriber::Close(const Context& /*deadline*/) {
  std::vector<std::function<void()>> unregisters;
  {
    std::lock_guard lk(mu_);
    // Swapping the list out lets the callbacks run after the lock is released, so one that comes
    // back into the subscriber does not block on it. A second Close finds the list empty and does
    // nothing more.
    unregisters.swap(unregisters_);
    closed_ = true;
    instance_.reset();
    client_.reset();
    router_.reset();
  }
  for (auto& u : unregisters) u();
  return ok();
}

}  // namespace vask::mqtt
