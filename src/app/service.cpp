#include "app/service.hpp"

#include <chrono>

#include "emqx/client.hpp"
#include "mqtt/instance.hpp"
#include "net/runtime.hpp"
#include "store/postgres.hpp"
#include "store/redis.hpp"

namespace vask::app {

// Builds the services in this order; a failure from step 4 on ends start-up:
//   1. read the file            2. parse and validate
//   3. Redis (its failure is held and returned with the complete bundle)
//   4. MQTT instance, connected within 15 s
//   5. EMQX management API client
//   6-8. PostgreSQL: copy the section ("disable" for an empty sslMode), connect and, when
//        configured, migrate under one 15-second budget
//   9. the bundle, with the held Redis error
InitResult Init(const std::string& path, net::Runtime& runtime) {
  auto bytes = config::ReadFile(path);
  if (!bytes) return {nullptr, bytes.error()};
  auto cfg = std::make_shared<config::Config>();
  if (auto st = config::ParseYAML(*bytes, *cfg); !st) return {nullptr, st.error()};

  auto svc = std::make_unique<Service>();

  // 3. Redis: a failure (RedisUnavailable) is held and returned with the complete bundle; the
  // client stays unconnected, and every call fails as "redis unavailable".
  std::optional<Error> redisErr;
  svc->Redis = std::make_shared<store::Redis>(cfg->redis);
  if (auto st = svc->Redis->Connect(); !st) redisErr = st.error();

  // 4. MQTT: one instance for the process, connected once here (not retried: a broker that
  // cannot be reached at start-up ends the process); the reconnect task reuses it.
  {
    auto instance = mqtt::Instance::New(cfg->mqtt5, runtime);
    auto [ctx, release] = Context::background().withTimeout(std::chrono::seconds(15));
    auto st = instance->Connect(ctx);
    release();
    if (!st) return {nullptr, st.error()};
    svc->MQTT5 = std::move(instance);
  }

  // 5. the broker's account API client; a missing or incomplete `emqxAPI` section ends start-up.
  {
    auto client = emqx::Client::NewClient(cfg->emqxAPI);
    if (!client) return {nullptr, client.error()};
    // Registration creates accounts on the I/O thread's reactor: no thread waits for the broker.
    (*client)->bindExecutor(runtime.io().get_executor());
    svc->EMQXAPI = std::move(*client);
  }

  // 6-8. PostgreSQL: the service's copy of the section, connected and, when configured,
  // migrated under one 15-second budget.
  {
    auto pg = std::make_shared<store::Postgres>(
        store::serviceSettings(cfg->postgresql ? *cfg->postgresql : config::PostgresConfig{}));
    auto [ctx, release] = Context::background().withTimeout(std::chrono::seconds(15));
    auto st = pg->Connect(ctx);
    if (st && pg->config().migrate) st = pg->Migrate(ctx);
    release();
    if (!st) return {nullptr, st.error()};
    svc->Postgres = std::move(pg);
  }

  svc->Config = std::move(cfg);
  return {std::move(svc), redisErr};
}

}  // namespace vask::app
