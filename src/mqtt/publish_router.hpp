// The publish router: every PUBLISH the broker delivers is copied once into a `PublishMessage`,
// matched against the registered routes, and queued as one task per matching route for a fixed
// pool of worker threads. The receive callback never waits: a full route (its in-flight limit)
// or a full queue drops the message for that route with a throttled warning
// "mqtt5: publish message dropped" (fields `reason`, `filter`; at most one per second).
// Every drop is counted by reason, also when its warning is throttled: `Close` writes the
// router's totals in its record "mqtt5: publish router closed", and the process-wide totals
// (every router of every connection) feed the metrics.
//
// Handlers run on the router's worker threads and may block (database, HTTP calls with their
// own deadlines); at most `workers` run at once across all routes. A handler that throws is
// logged as "mqtt5: publish handler panic" (fields `panic`, `filter`) and the worker goes on.
// A task holds its route's in-flight slot through a `RouteSlot`: a handler registered with
// `RegisterAsync` gets it and may keep it past its return (an answer waiting for its PUBACK), so
// that the route's limit counts unfinished work without a worker thread waiting for it.
//
// A route registered with `Order::Inline` runs its handler on the thread that receives (the
// client's I/O thread), in arrival order, and never reaches the queue or a worker: for handlers
// that never block, only checking a message and handing it on to asynchronous work (a socket's
// strand, `PublishAsync`). A hand-off to a worker and back would cost more than such a handler:
// two thread wake-ups per message. The route's in-flight limit holds as for any route (a full
// route drops the message with the same warning and count; a slot kept past the handler's return
// counts), the queue's limit does not apply. A handler that blocks stalls every socket of the
// I/O thread: such handlers belong on the workers.
//
// The workers are a fixed pool of threads, joined by `Close` once they have finished in time,
// else by the destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/types.hpp"

namespace vask::mqtt {

class Client;

// An incoming PUBLISH as handed to handlers: private copies of everything, made once per packet
// and shared by every route (and request view) it reaches.
struct PublishMessage {
  std::string Topic;
  std::string Payload;
  std::uint8_t QoS = 0;
  bool Dup = false;                            // a redelivery: the broker may have delivered it before
  std::string ResponseTopic;                   // empty when absent
  std::optional<std::string> CorrelationData;  // none when absent or empty
  std::string ContentType;                     // empty when absent
  std::vector<UserProperty> UserProperties;    // packet order, duplicates kept

  // The value of the first user property whose key equals `key` exactly; none when absent.
  std::optional<std::string_view> GetUserProperty(std::string_view key) const;

  static PublishMessage from(const PublishPacket& p);
};

using PublishHandler = std::function<void(const Context&, const PublishMessage&)>;

class PublishRouter;

// A task's hold on its route's in-flight slot; while it lives, the task also counts as running for
// `Close`. Move-only; `release` (or the destructor) gives the slot back, once. Safe to release
// from any thread, also after the router is gone.
class RouteSlot {
 public:
  RouteSlot() = default;
  RouteSlot(RouteSlot&& o) noexcept = default;
  RouteSlot& operator=(RouteSlot&& o) noexcept;
  RouteSlot(const RouteSlot&) = delete;
  RouteSlot& operator=(const RouteSlot&) = delete;
  ~RouteSlot() { release(); }

  void release();
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class PublishRouter;
  struct Holder;
  std::shared_ptr<Holder> state_;  // none once released or moved from
};

// A handler that owns its task's slot: the task ends when the slot is released, which may be
// after the handler returned (from any thread).
using AsyncPublishHandler = std::function<void(const Context&, std::shared_ptr<const PublishMessage>, RouteSlot)>;

// Told of each message that a route drops (its in-flight limit, its sender's share of it, a full
// queue), on the receiving thread, after the drop was counted; the packet is valid during the
// call. It must not block.
using DropHandler = std::function<void(const PublishPacket&)>;

// The sender a message counts for within its route (a device's id, read from the topic); empty
// when it names none (the message then counts only against the route's limit).
using SenderOf = std::function<std::string_view(std::string_view topic)>;

// A route's window shared out by sender: no sender holds more than `limit` of the route's slots,
// so that one sender with many open messages cannot take the window from every other.
struct SenderLimit {
  SenderOf senderOf;
  int limit = 0;  // 0 or below: none
};

// The generic JSON result record {success, text, error}; `error` is left out when empty.
struct ResultMessage {
  bool success = false;
  std::string text;
  std::string error;
};
std::string encodeResultMessage(const ResultMessage& m, bool escapeHTML);

// {"success":false,"text":"","error":"<text>"} with "<", ">" and "&" written as \u003c, \u003e, \u0026.
std::string encodeResultError(const Error& e);

// "$share/<group>/<filter>" → "<filter>" (levels split at "/", empty ones dropped); anything else,
// or a shared prefix without a filter, unchanged.
std::string normalizeSubscriptionFilter(std::string_view subscriptionTopic);

// MQTT filter matching over the non-empty levels of both sides: "+" one level, "#" the rest
// (also none), anything else byte for byte. "$" topics get no special treatment.
bool matchTopic(std::string_view topic, std::string_view filter);

// Messages dropped, by the reason of the drop warning.
struct DropCounts {
  std::uint64_t routeInflightLimit = 0;   // "route inflight limit reached"
  std::uint64_t queueFull = 0;            // "router queue full"
  std::uint64_t senderInflightLimit = 0;  // "sender inflight limit reached"
};

class PublishRouter : public std::enable_shared_from_this<PublishRouter> {
 public:
  static constexpr int kDefaultWorkers = 8;
  static constexpr int kDefaultQueueCapacity = 1024;
  static constexpr std::string_view kDropRouteInflightLimit = "route inflight limit reached";
  static constexpr std::string_view kDropQueueFull = "router queue full";
  static constexpr std::string_view kDropSenderInflightLimit = "sender inflight limit reached";

  // Where a route's handler runs: `Any` on the workers, as they come free; `Inline` on the
  // receiving thread itself, in arrival order, before the next message is read (see above).
  enum class Order { Any, Inline };

  // Creates the router (workers below 1 → 8, capacity 0 or below → 1024), starts its workers and
  // adds its receive callback to the client. Fails with "mqtt5: client cannot be nil".
  static Result<std::shared_ptr<PublishRouter>> NewPublishRouter(std::shared_ptr<Client> client, int workers,
                                                                 int queueCapacity);
  // A router that is fed through `receive` only (tests, benchmarks), until it is attached.
  static std::shared_ptr<PublishRouter> detached(int workers, int queueCapacity);

  // Takes the inbound PUBLISH packets of `client` from now on, instead of those of the client it
  // had (a router that outlives its connection: the broker keeps the session). Safe from any
  // thread.
  void Attach(std::shared_ptr<Client> client);
  // Stops taking the packets of `client`, when it is the attached one.
  void Detach(const std::shared_ptr<Client>& client);

  // Closes (without waiting for the tasks whose slots are still held) and joins the workers that
  // Close did not join: a handler still running is waited for. On a worker itself (the last
  // reference dropped by a handler) that worker is left to end by itself; the others are joined.
  ~PublishRouter();
  PublishRouter(const PublishRouter&) = delete;
  PublishRouter& operator=(const PublishRouter&) = delete;

  // Adds a route; the returned operation removes it. `limit` above 0 caps the messages of this
  // route that are queued or running; 0 or below means no cap. Errors, tested in this order:
  // "mqtt5: router is closed", "mqtt5: filter cannot be empty", "mqtt5: handler cannot be nil".
  // The filter is used as given (not normalised). Safe from any thread.
  Result<std::function<void()>> Register(const Context& base, std::string filter, PublishHandler handler, int limit);
  // The same for a handler that gets the task's slot (see AsyncPublishHandler), `onDrop` (may be
  // empty) for the messages the route drops, and the share of the route's slots one sender may
  // hold (`perSender`; a message beyond it is dropped with "sender inflight limit reached"); same
  // errors.
  Result<std::function<void()>> RegisterAsync(const Context& base, std::string filter, AsyncPublishHandler handler,
                                              int limit, Order order = Order::Any, DropHandler onDrop = {},
                                              SenderLimit perSender = {});
  // Removes a route; tasks of it already queued still run. Unknown ids change nothing.
  void Unregister(std::uint64_t id);

  // Stops taking messages and registrations, discards queued tasks, writes the info record
  // "mqtt5: publish router closed" with this router's drop totals (fields
  // `dropped_route_inflight_limit`, `dropped_router_queue_full`, `dropped_sender_inflight_limit`),
  // and waits until running
  // handlers finish and held slots are released, or `deadline` ends (its error is returned then;
  // the handlers finish in the background and the destructor joins their threads). When the wait
  // succeeds, the worker threads are joined before Close returns. A second call returns at once.
  // Must not be called from a handler.
  Status Close(const Context& deadline);

  // The receive callback (run by the client's receiving task; never waits, though the handlers
  // of inline routes run in it): true when at least one route matched.
  bool receive(const PublishPacket& packet);

  bool closed() const;

  // This router's drops so far.
  DropCounts drops() const;
  // The drops of every router of the process so far (relaxed reads of relaxed counters).
  static DropCounts totalDrops();
  // Tasks waiting in the queues of every router of the process (not those running).
  static std::int64_t queuedTasks();

  struct State;
  struct Route;

 private:
  explicit PublishRouter(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Result<std::function<void()>> add(const Context& base, std::string filter, AsyncPublishHandler handler, int limit,
                                    Order order, DropHandler onDrop, SenderLimit perSender);
  void joinWorkers();

  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;  // joined by Close or the destructor
  std::mutex clientMu_;               // over client_ and callbackId_
  std::shared_ptr<Client> client_;
  std::uint64_t callbackId_ = 0;
};

}  // namespace vask::mqtt
