/*
 * Reads service settings from environment variables into plain structs, treating unset and empty
 * variables alike. A missing address gives nullopt, which lets a test skip or fail.
 */
#include "support/services.hpp"

#include <cstdlib>

namespace vask::test {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool servicesRequired() {
  return env("VASK_TEST_REQUIRE_SERVICES") == "1";
}

std::optional<PostgresEnv> postgresEnv() {
  PostgresEnv e{env("VASK_PG_HOST"), env("VASK_PG_PORT"), env("VASK_PG_USER"), env("VASK_PG_PASSWORD"),
                env("VASK_PG_DB")};
  // Host and port alone decide whether the service counts as configured; an empty user, password
  // or database is passed on as it is.
  if (e.host.empty() || e.port.empty()) return std::nullopt;
  return e;
}

std::optional<RedisEnv> redisEnv() {
  RedisEnv e{env("VASK_REDIS_ADDR")};
  if (e.address.empty()) return std::nullopt;
  return e;
}

std::optional<BrokerEnv> brokerEnv() {
  BrokerEnv e{env("VASK_MQTT_ADDR"),     env("VASK_MQTT_USER"),    env("VASK_MQTT_PASSWORD"),
              env("VASK_EMQX_API_ADDR"), env("VASK_EMQX_API_KEY"), env("VASK_EMQX_API_SECRET"),
              env("VASK_EMQX_AUTHN_ID")};
  if (e.address.empty()) return std::nullopt;
  return e;
}

}  // namespace vask::test
