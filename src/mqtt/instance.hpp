// The service's one MQTT connection: dial, SCRAM-SHA-512 enhanced authentication, the client
// session and its publish router, and a disconnection signal for the reconnect task.
//
// With a session expiry (`mqtt5.sessionExpiry` above zero) the broker keeps the service's session
// through a drop of the connection: its subscriptions, and the QoS 1 messages that arrive while
// the service is away, which it sends right after the next CONNACK. Then:
// - the first connection of the process starts clean (Clean Start 1), every reconnection resumes
//   (Clean Start 0), both with the Session Expiry Interval and the configured Client Identifier;
// - one router lives for the whole process and is attached to each new client before its CONNECT,
//   so that the routes are in place for the messages the broker held;
// - what the service publishes while disconnected, and what a drop cut short, is held in one
//   bounded queue and sent in the order it was made after the reconnection;
// - a clean shut-down ends the session (DISCONNECT with Session Expiry Interval 0).
// Without one, every connection starts clean and gets a router of its own, as the connection's
// life is the session's.
//
// Threads: every operation is safe from any thread. `Connect` is meant for one caller at a time
// (start-up, then the reconnect task) and blocks; it must not run on an I/O thread.
// The client's broker-DISCONNECT and error callbacks end the connection through
// `markDisconnectedWithReason(0)` on the blocking pool, never on the I/O thread that reported them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "mqtt/client.hpp"

namespace vask::net {
class Runtime;
}

namespace vask::mqtt {

class PublishRouter;
class scramAuther;

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  static std::shared_ptr<Instance> New(config::MQTTConfig cfg, net::Runtime& runtime);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Dials `cfg.address` (limited by `cfg.dialTimeout` and `deadline`), authenticates with
  // SCRAM-SHA-512 and becomes connected. Errors:
  //   "mqtt5: already connected (client is not nil)"
  //   "mqtt5: dial %s failed: %w"
  //   "mqtt5: init scram auther failed: %w"
  //   "mqtt5: connect failed (scram): %w"           a SCRAM step failed
  //   "mqtt5: connect failed: %w"                   no CONNACK (deadline, connection lost)
  //   "mqtt5: connect failed (connack rc=0x%X): %s: %w"
  //   "mqtt5: scram server-final verify failed: %w" (after DISCONNECT 0x87)
  // After a failure the instance is disconnected, its signal fired, and Connect may be retried.
  // Publishes held while disconnected go out once the connection is up.
  Status Connect(const Context& deadline);

  // The current client session, none while disconnected.
  std::shared_ptr<mqtt::Client> Client() const;
  // Whether the broker keeps the session through a drop of the connection (a session expiry).
  bool Persistent() const { return persistent_; }
  // Whether the CONNACK of the current connection said the broker still had the session (its
  // subscriptions included); false while disconnected.
  bool SessionPresent() const;
  // The router: the current connection's (created on first call), or with a persistent session
  // the process's one (8 workers, 1024 queued). Error: "mqtt5: instance is not connected".
  Result<std::shared_ptr<PublishRouter>> Router();
  // Closes the router, if any, with the deadline; it stays referenced until the next
  // disconnection (or, with a persistent session, for good).
  Status CloseRouter(const Context& deadline);
  // Done once the current connection ends; already done while not connected.
  Context Disconnected() const;

  // Ends the current connection, if any: fires the signal, closes the connection's router
  // (waiting for the handlers in flight; a persistent one is only detached), sends DISCONNECT with
  // the reason code and closes the socket. `endSession` also ends a persistent session at the
  // broker (Session Expiry Interval 0 in the DISCONNECT). Safe from any thread (not from a router
  // handler), any number of times: only the first call acts.
  void markDisconnectedWithReason(std::uint8_t reasonCode, bool endSession = false);
  // Fires and forgets the current disconnection signal, if any.
  void closeDisconnectCh();

  // Publishes on the current connection, as Client::PublishAsync with `ctx` and `limit`. With a
  // persistent session a publish made while disconnected, or cut short by a drop, is held (see
  // above) and `done` reports success once it is held; beyond the queue's bound it is dropped,
  // counted and failed with "mqtt5: publish dropped: %d bytes already held for the reconnection".
  // Without one it fails with "mqtt5: instance is not connected" while disconnected.
  void PublishAsync(const Context& ctx, std::chrono::steady_clock::duration limit, OutgoingPublish msg,
                    std::function<void(Status)> done);
  // Whether a publish made now reaches the broker: connected, or held for the reconnection.
  bool CanPublish() const;
  // This instance as the target of the service's publishes.
  PublishSink sink();
  // Publishes dropped because the queue held for the reconnection was full.
  std::uint64_t heldDropped() const { return heldDropped_.load(std::memory_order_relaxed); }
  // Bytes held for the reconnection now.
  std::size_t heldBytes() const;

  const config::MQTTConfig& cfg() const { return cfg_; }

  // The signal of a missing instance: already done.
  static Context DisconnectedOf(const Instance* instance);

 private:
  Instance(config::MQTTConfig cfg, net::Runtime& runtime);
  // The client callbacks: ends the connection of `generation` only, so that a late report about
  // an old connection cannot end a newer one.
  void connectionEnded(std::uint64_t generation);

  struct Signal {
    Context ctx;
    CancelFn fire;
  };
  // A publish held for the reconnection, in the order the publishes were made.
  struct Held {
    std::uint64_t order = 0;
    OutgoingPublish msg;
  };

  // Under mu_: holds `msg`; false when the queue has no room for it (it is dropped and counted).
  bool holdLocked(std::uint64_t order, OutgoingPublish msg);
  // Sends `msg` on `client`; with a persistent session, a drop that cuts it short holds it again.
  void send(const std::shared_ptr<mqtt::Client>& client, const Context& ctx, std::chrono::steady_clock::duration limit,
            std::uint64_t order, OutgoingPublish msg, std::function<void(Status)> done);
  // Sends what was held, in order, on the new connection `client`.
  void sendHeld(const std::shared_ptr<mqtt::Client>& client);
  void countDropped(std::size_t bytes);

  const config::MQTTConfig cfg_;
  const bool persistent_;
  const std::size_t heldLimit_;
  net::Runtime& runtime_;

  mutable std::mutex mu_;
  std::shared_ptr<mqtt::Client> client_;  // the session and its TCP connection
  std::shared_ptr<scramAuther> auther_;
  std::shared_ptr<PublishRouter> router_;
  std::optional<Signal> disconnectCh_;
  std::uint64_t generation_ = 0;  // of the connection in `client_`
  bool sessionPresent_ = false;
  bool connectedOnce_ = false;
  // Publishes held for the reconnection (persistent session only).
  std::deque<Held> held_;
  std::size_t heldBytes_ = 0;
  bool sendingHeld_ = false;  // Connect is sending what was held: later publishes queue behind it
  std::uint64_t lastOrder_ = 0;
  std::atomic<std::uint64_t> heldDropped_{0};
  std::atomic<std::int64_t> dropWarnedAt_{0};
};

}  // namespace vask::mqtt
