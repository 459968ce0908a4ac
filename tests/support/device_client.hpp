// A device as the service meets it: an MQTT 5 client with a broker account of its own
// (username/password), which publishes requests with user properties and collects what arrives
// on its subscriptions. Built on the service's own MQTT client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/types.hpp"
#include "support/services.hpp"

namespace vask::net {
class Runtime;
}
namespace vask::mqtt {
class Client;
}

namespace vask::test {

struct Received {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  std::string contentType;
  std::string correlationData;
  std::vector<mqtt::UserProperty> userProperties;

  std::optional<std::string> property(std::string_view key) const;
};

class DeviceClient {
 public:
  // Creates a device account (a fresh ULID as user name) through the development broker's account
  // API and connects with it. Throws std::runtime_error on failure.
  static std::unique_ptr<DeviceClient> create();
  // The same on another broker (a TestBroker's settings()).
  static std::unique_ptr<DeviceClient> create(const BrokerEnv& broker);
  // Connects with an existing account.
  DeviceClient(const std::string& address, const std::string& username, const std::string& password);
  ~DeviceClient();

  const std::string& username() const { return username_; }

  void subscribe(const std::string& filter, std::uint8_t qos = 1);
  void publish(const std::string& topic, std::string payload, std::vector<mqtt::UserProperty> props = {},
               std::uint8_t qos = 1, std::string responseTopic = {}, std::string correlationData = {});

  // The next message received, or none after `timeout`.
  std::optional<Received> next(std::chrono::milliseconds timeout);
  // Everything that arrives within `window`.
  std::vector<Received> collect(std::chrono::milliseconds window);

 private:
  std::string username_;
  std::unique_ptr<net::Runtime> runtime_;
  std::shared_ptr<mqtt::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> inbox_;
};

// POSTs an account to the development broker's account API; returns the HTTP status.
int createBrokerAccount(const std::string& userId, const std::string& password);
// The same through the account API of `broker`.
int createBrokerAccount(const BrokerEnv& broker, const std::string& userId, const std::string& password);

}  // namespace vask::test
