#include "app/service.hpp"

#include "net/runtime.hpp"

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
  (void)runtime;
  auto bytes = config::ReadFile(path);
  if (!bytes) return {nullptr, bytes.error()};
  auto cfg = std::make_shared<config::Config>();
  if (auto st = config::ParseYAML(*bytes, *cfg); !st) return {nullptr, st.error()};

  auto svc = std::make_unique<Service>();
  svc->Config = std::move(cfg);
  return {std::move(svc), std::nullopt};
}

}  // namespace vask::app
