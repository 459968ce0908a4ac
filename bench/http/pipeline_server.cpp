// The service's HTTP stack, built in-process exactly as start-up builds it (Listen, the route
// table, the pipeline, Server on net::Runtime) with the log level of a production run (info:
// successful /health records are not built). Records go to standard output; the bench script
// sends that to /dev/null.
//
//   http_pipeline_server <port> <limiter: on|off>
//
// With the limiter on, its rate and burst are set far above what the load can use, so that every
// request takes the limiter's full path (one bucket update) and still reaches the router: all
// load comes from 127.0.0.1, one key, the worst case for contention.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "accounts/pc_login.hpp"
#include "api/api.hpp"
#include "core/log.hpp"
#include "http/pipeline.hpp"
#include "http/server.hpp"
#include "net/runtime.hpp"
#include "store/postgres.hpp"
#include "store/redis.hpp"

using namespace vask;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <on|off>\n", argv[0]);
    return 2;
  }
  // SIGINT/SIGTERM are taken by sigwait below: block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  log::SetLogLevel(false);
  auto cfg = std::make_shared<config::Config>();
  cfg->http.address = std::string("127.0.0.1:") + argv[1];
  cfg->http.rateLimit.enabled = std::strcmp(argv[2], "on") == 0;
  cfg->http.rateLimit.rate = 1e9;
  cfg->http.rateLimit.burst = 1'000'000'000;

  net::Runtime runtime;
  auto ln = http::Listen(runtime.io(), cfg->http.address);
  if (!ln) {
    std::fprintf(stderr, "%s\n", ln.error().text().c_str());
    return 1;
  }
  api::Services services;
  services.pcLogin = std::make_shared<accounts::PCLogin>(std::make_shared<store::Redis>(config::RedisConfig{}),
                                                         std::make_shared<store::Postgres>(config::PostgresConfig{}),
                                                         runtime.blocking(), Context::background(), 0);
  auto pipeline = http::NewPipeline(api::NewMux(std::move(services)), cfg->http, runtime.io().get_executor());
  http::Server server(runtime.io(), std::move(pipeline));
  server.Serve(std::move(*ln), cfg->http.address);

  int sig = 0;
  sigwait(&set, &sig);
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(5));
  (void)server.Shutdown(ctx);
  cancel();
  return 0;
}
