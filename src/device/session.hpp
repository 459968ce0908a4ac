// The device's broker connection: the service's MQTT client, logged in with SCRAM-SHA-512 as
// the device's user, with an inbox of what arrives on its subscriptions.
//
// Threads: use it from one thread (the command's); messages are collected on the client's I/O
// thread. Every wait ends at the Context (Ctrl-C) or its own time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "mqtt/types.hpp"

namespace vask::net {
class Runtime;
}
namespace vask::mqtt {
class Client;
}

namespace vask::device {

struct Incoming {
  std::string topic;
  std::string payload;
  std::vector<mqtt::UserProperty> userProperties;
  std::optional<std::string> property(std::string_view key) const;
};

class BrokerSession {
 public:
  // Dials `address`, authenticates with SCRAM-SHA-512 (the broker's server-final message is
  // checked) within `timeout`. Errors: "dial <address>: ...", "connect: ..." (the broker's
  // refusal, e.g. "not authorized" for a wrong password).
  static Result<std::unique_ptr<BrokerSession>> open(const Context& ctx, const std::string& address,
                                                     const std::string& username, const std::string& password,
                                                     std::chrono::milliseconds timeout);
  ~BrokerSession();

  Status subscribe(const Context& ctx, const std::string& filter, std::chrono::milliseconds timeout);
  // QoS 1, waiting for the PUBACK within `timeout`.
  Status publish(const Context& ctx, mqtt::OutgoingPublish msg, std::chrono::milliseconds timeout);
  // The next message, waiting until `until`. None when that time passes; an error on Ctrl-C or
  // when the connection ended ("connection to the broker lost: ...").
  Result<std::optional<Incoming>> next(const Context& ctx, SteadyClock::time_point until);

 private:
  BrokerSession();

  std::unique_ptr<net::Runtime> runtime_;
  std::shared_ptr<mqtt::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Incoming> inbox_;
  std::optional<Error> lost_;
};

}  // namespace vask::device
