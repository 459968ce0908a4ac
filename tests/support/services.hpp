// Connection settings of the services that scripts/test starts (tools/devstack), read from the
// environment. An integration test calls `requireX()`; without the service it is skipped, or
// fails when VASK_TEST_REQUIRE_SERVICES=1 (set by scripts/test, so CI never skips silently).
#pragma once

#include <optional>
#include <string>

namespace vask::test {

struct PostgresEnv {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string db;
  std::string address() const { return host + ":" + port; }
};

struct RedisEnv {
  std::string address;  // host:port
};

struct BrokerEnv {
  std::string address;   // MQTT host:port
  std::string username;  // the service's SCRAM account
  std::string password;
  std::string apiAddress;  // account API base URL (http://127.0.0.1:port)
  std::string apiKey;
  std::string apiSecret;
  std::string authnId;
};

std::optional<PostgresEnv> postgresEnv();
std::optional<RedisEnv> redisEnv();
std::optional<BrokerEnv> brokerEnv();

// The value of an environment variable, or empty.
std::string env(const char* name);
// True when scripts/test asked for every service to be present.
bool servicesRequired();

}  // namespace vask::test

// Skips the test (or fails it under scripts/test) when the service is not configured.
#define VASK_REQUIRE_SERVICE(opt, what)                                         \
  do {                                                                          \
    if (!(opt)) {                                                               \
      if (::vask::test::servicesRequired()) FAIL() << what " is not available"; \
      GTEST_SKIP() << what " is not available (run through scripts/test)";      \
    }                                                                           \
  } while (0)
