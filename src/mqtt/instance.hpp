// The service's one MQTT connection: dial, SCRAM-SHA-512 enhanced authentication, the client
// session and its publish router, and a disconnection signal for the reconnect task.
//
// Threads: every operation is safe from any thread. `Connect` is meant for one caller at a time
// (start-up, then the reconnect task) and blocks; it must not run on an I/O thread.
// The client's broker-DISCONNECT and error callbacks end the connection through
// `markDisconnectedWithReason(0)` on the blocking pool, never on the I/O thread that reported them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::net {
class Runtime;
}

namespace vask::mqtt {

class Client;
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
  Status Connect(const Context& deadline);

  // The current client session, none while disconnected.
  std::shared_ptr<mqtt::Client> Client() const;
  // The router of the current connection, created on first call (8 workers, 1024 queued).
  // Error: "mqtt5: instance is not connected".
  Result<std::shared_ptr<PublishRouter>> Router();
  // Closes the current router, if any, with the deadline; it stays referenced until the next
  // disconnection.
  Status CloseRouter(const Context& deadline);
  // Done once the current connection ends; already done while not connected.
  Context Disconnected() const;

  // Ends the current connection, if any: fires the signal, closes the router (waiting for the
  // handlers in flight), sends DISCONNECT with the reason code and closes the socket. Safe from
  // any thread (not from a router handler), any number of times: only the first call acts.
  void markDisconnectedWithReason(std::uint8_t reasonCode);
  // Fires and forgets the current disconnection signal, if any.
  void closeDisconnectCh();

  const config::MQTTConfig& cfg() const { return cfg_; }

  // The forms for a missing instance: "mqtt5: instance is nil", and an already done signal.
  static Result<std::shared_ptr<PublishRouter>> RouterOf(Instance* instance);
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

  const config::MQTTConfig cfg_;
  net::Runtime& runtime_;

  mutable std::mutex mu_;
  std::shared_ptr<mqtt::Client> client_;  // the session and its TCP connection
  std::shared_ptr<scramAuther> auther_;
  std::shared_ptr<PublishRouter> router_;
  std::optional<Signal> disconnectCh_;
  std::uint64_t generation_ = 0;  // of the connection in `client_`
};

}  // namespace vask::mqtt
