// The bundle of shared services built at start-up, and `Init`, which builds them in order.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/error.hpp"

namespace vask::net {
class Runtime;
}
namespace vask::store {
class Postgres;
class Redis;
}  // namespace vask::store
namespace vask::mqtt {
class Instance;
}
namespace vask::emqx {
class Client;
}

namespace vask::app {

// Every member is set (none is ever null): Init returns a bundle only when it is complete.
struct Service {
  std::shared_ptr<mqtt::Instance> MQTT5;        // connected at start-up; reconnected by the App
  std::shared_ptr<const emqx::Client> EMQXAPI;  // the broker's account API
  std::shared_ptr<store::Postgres> Postgres;    // connected (and migrated when configured)
  std::shared_ptr<store::Redis> Redis;          // connected, or kept unconnected (see InitResult)
  std::shared_ptr<const config::Config> Config;
};

struct InitResult {
  // Either no service and an error (start-up cannot go on), a complete service and no error, or
  // a complete service with an error that is ErrorKind::RedisUnavailable (everything but Redis
  // is ready).
  std::unique_ptr<Service> svc;
  std::optional<Error> err;
};

// Loads and validates the configuration file, then builds the services in their fixed order.
InitResult Init(const std::string& path, net::Runtime& runtime);

}  // namespace vask::app
