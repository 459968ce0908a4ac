/*
 * Registers the service's metric series and answers /metrics and /ready on a listener of its own.
 * Some series are counters and histograms written through pointers handed out at construction;
 * others are callbacks read when the registry is exposed. Readiness starts from three checks in
 * ReadinessProbe, which caches the two store results and leaves a snapshot for the readiness
 * gauges. Both HTTP handlers run that check on the blocking pool before they answer.
 */
#include "app/observability.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/busy.hpp"
#include "app/service.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "http/metrics.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mqtt/client.hpp"
#include "mqtt/instance.hpp"
#include "mqtt/publish_router.hpp"
#include "net/async.hpp"
#include "sauc/stream_session.hpp"
#include "store/postgres.hpp"
#include "store/redis.hpp"

namespace vask::app {

namespace {

// A store check gets this long; /ready answers within it (plus the Redis read limit).
constexpr auto kStoreCheckLimit = std::chrono::seconds(1);
// Scrapers and probes are few: the listener keeps its connections to a handful.
constexpr std::size_t kMaxScrapeConnections = 64;

}  // namespace

// The list holds weak references, so tracking a stream does not keep it alive. Closed and
// destroyed sessions stay in the list until a sweep, which happens here only when the size reaches
// pruneAt_, or on a call to open.
void StreamTracker::add(const std::shared_ptr<sauc::StreamSession>& session) {
  std::lock_guard lk(mu_);
  if (sessions_.size() >= pruneAt_) {
    std::erase_if(sessions_, [](const auto& w) {
      auto s = w.lock();
      return !s || s->IsClosed();
    });
    // The threshold is twice the survivors, so sweeps stay rare as the list grows: with 100 left
    // the next one comes at 200 entries, with 10 left at 64.
    pruneAt_ = std::max<std::size_t>(64, sessions_.size() * 2);
  }
  sessions_.push_back(session);
}

// Sweeps on every call, so the size left is the number of sessions that still exist and are not
// closed. Reading the gauge therefore also trims the list.
std::int64_t StreamTracker::open() {
  std::lock_guard lk(mu_);
  std::erase_if(sessions_, [](const auto& w) {
    auto s = w.lock();
    return !s || s->IsClosed();
  });
  pruneAt_ = std::max<std::size_t>(64, sessions_.size() * 2);
  return static_cast<std::int64_t>(sessions_.size());
}

std::string Readiness::toJSON() const {
  auto state = [](bool up) { return up ? "up" : "down"; };
  std::string out;
  json::Writer w(out);
  w.beginObject()
      .boolean("ready", ready())
      .str("mqtt", state(mqtt))
      .str("postgresql", state(postgresql))
      .str("redis", state(redis));
  // Written only when true: a reader has to take a missing key as false.
  if (draining) w.boolean("draining", true);
  w.endObject();
  return out;
}

// A check may be empty; check() then reports that dependency as down.
ReadinessProbe::ReadinessProbe(Check mqtt, Check postgresql, Check redis, std::chrono::steady_clock::duration ttl)
    : mqtt_(std::move(mqtt)), postgresql_(std::move(postgresql)), redis_(std::move(redis)), ttl_(ttl) {}

// The draining flag and the MQTT state are read afresh on each call, while the store results are
// reused for ttl_. Once a first result exists, one caller at a time refreshes it and the others
// get the cached values without waiting. Before that, have_ is false and concurrent callers each
// ask the stores themselves.
Readiness ReadinessProbe::check() {
  Readiness r;
  r.draining = draining_.load(std::memory_order_acquire);
  r.mqtt = mqtt_ && mqtt_();
  {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    // With a ttl_ of 5 s, a result stored at second 10 serves calls until just before second 15.
    // The first call after that refreshes it, and calls arriving meanwhile still get the expired
    // values because checking_ is set.
    if (have_ && (checking_ || now - at_ < ttl_)) {
      r.postgresql = cached_.postgresql;
      r.redis = cached_.redis;
      // The snapshot combines the fresh MQTT and draining values with the older store values, so
      // the gauges follow the broker link between store checks too.
      latest_ = r;
      return r;
    }
    checking_ = true;
  }
  // No lock is held while the stores are asked.
  r.postgresql = postgresql_ && postgresql_();
  r.redis = redis_ && redis_();
  std::lock_guard lk(mu_);
  // The whole result is copied, but only its two store fields are ever read back from cached_.
  cached_ = r;
  latest_ = r;
  // Taken after the checks, so the time the stores needed to answer does not count against ttl_.
  at_ = std::chrono::steady_clock::now();
  have_ = true;
  checking_ = false;
  return r;
}

// Starts no check: before the first check() has finished it returns latest_ as it was initialised.
Readiness ReadinessProbe::latest() {
  std::lock_guard lk(mu_);
  return latest_;
}

// The callbacks copy the handles out of svc and keep no reference to svc itself. The metric
// pointers set here lead into registry, so they are usable only as long as this object exists.
Observability::Observability(const Service& svc) {
  auto& reg = registry;
  auto instance = svc.MQTT5;
  // The client is fetched again at each reading, so the gauge follows a replaced client; having
  // none counts as disconnected.
  reg.gaugeFunc("vask_mqtt_connected", "1 while the broker connection is up, else 0.", {}, [instance] {
    auto client = instance->Client();
    return client && client->connected() ? 1.0 : 0.0;
  });
  reconnects = &reg.counter("vask_mqtt_reconnects_total",
                            "Reconnections to the broker that restored the service subscriptions.");
  reg.gaugeFunc("vask_mqtt_router_queue_depth", "Messages waiting in the publish router's task queue.", {},
                [] { return static_cast<double>(mqtt::PublishRouter::queuedTasks()); });
  const char* dropHelp = "Messages the publish router dropped for a route, by the reason of its warning.";
  // The same name is registered three times with a different reason label and the same help text,
  // giving one metric with one series per reason. The totals come from static functions, so they
  // cover all routers in the process.
  reg.counterFunc("vask_mqtt_router_dropped_total", dropHelp,
                  {{"reason", std::string(mqtt::PublishRouter::kDropRouteInflightLimit)}},
                  [] { return static_cast<double>(mqtt::PublishRouter::totalDrops().routeInflightLimit); });
  reg.counterFunc("vask_mqtt_router_dropped_total", dropHelp,
                  {{"reason", std::string(mqtt::PublishRouter::kDropQueueFull)}},
                  [] { return static_cast<double>(mqtt::PublishRouter::totalDrops().queueFull); });
  reg.counterFunc("vask_mqtt_router_dropped_total", dropHelp,
                  {{"reason", std::string(mqtt::PublishRouter::kDropSenderInflightLimit)}},
                  [] { return static_cast<double>(mqtt::PublishRouter::totalDrops().senderInflightLimit); });

  reg.counterFunc("vask_mqtt_held_dropped_total",
                  "Publishes dropped while the broker connection was down: the queue held for the reconnection was "
                  "full.",
                  {}, [instance] { return static_cast<double>(instance->heldDropped()); });

  reg.counterFunc("vask_log_records_dropped_total",
                  "Log records dropped because the log writer was that far behind (no thread waits for it).", {},
                  [] { return static_cast<double>(log::droppedRecords()); });

  // The callback holds a plain pointer to a member, so it is valid only while this object stays at
  // its address.
  reg.gaugeFunc("vask_speech_streams_open", "Speech streams started and not yet closed.", {},
                [s = &speech] { return static_cast<double>(s->streams.open()); });
  speech.started = &reg.counter("vask_speech_streams_started_total", "Speech streams opened with the SAUC service.");
  speech.failed = &reg.counter("vask_speech_streams_failed_total",
                               "Speech stream starts that failed, refused at once or after the dial.");
  speech.relayLatency = &reg.histogram(
      "vask_speech_relay_latency_seconds",
      "Time from the arrival of a stream's latest audio chunk to the next recognition result relayed for that stream.",
      {}, metrics::kLatencyBuckets);

  const char* optimizeHelp =
      "Text optimisation requests by outcome: optimized, invalid (the request refused), failed (the bot failed or "
      "is not configured), ignored (no answer).";
  // Each outcome has its own pointer, so the code that counts a request needs no label lookup.
  optimize.optimized = &reg.counter("vask_optimize_requests_total", optimizeHelp, {{"outcome", "optimized"}});
  optimize.invalid = &reg.counter("vask_optimize_requests_total", optimizeHelp, {{"outcome", "invalid"}});
  optimize.failed = &reg.counter("vask_optimize_requests_total", optimizeHelp, {{"outcome", "failed"}});
  optimize.ignored = &reg.counter("vask_optimize_requests_total", optimizeHelp, {{"outcome", "ignored"}});
  optimize.botLatency = &reg.histogram("vask_bot_request_duration_seconds",
                                       "Time of one chat completion of the Ark bots client, failures included.", {},
                                       metrics::kLatencyBuckets);

  const char* pcHelp =
      "PC login confirmations received over MQTT by outcome: confirmed (result saved), invalid (topic or payload "
      "refused), failed (the result could not be saved).";
  pcLogin.confirmed = &reg.counter("vask_pc_login_confirms_total", pcHelp, {{"outcome", "confirmed"}});
  pcLogin.invalid = &reg.counter("vask_pc_login_confirms_total", pcHelp, {{"outcome", "invalid"}});
  pcLogin.failed = &reg.counter("vask_pc_login_confirms_total", pcHelp, {{"outcome", "failed"}});

  auto postgres = svc.Postgres;
  auto redis = svc.Redis;
  probe_ = std::make_shared<ReadinessProbe>(
      [instance] {
        auto client = instance->Client();
        return client && client->connected();
      },
      [postgres] {
        // Without a client the store is down at once, with no query tried.
        auto client = postgres->client();
        if (!client) return false;
        auto [ctx, release] = Context::background().withTimeout(kStoreCheckLimit);
        // The statement touches no table, so it tells only that the server answers within the
        // limit. An error or a time-out leaves rows without a value, which reads as down.
        auto rows = client->Exec(ctx, "SELECT 1");
        release();
        return rows.has_value();
      },
      // Bounded by Redis's own read limit.
      [redis] {
        // Whether the key exists does not matter and nothing has to create it: a value of either
        // kind means that Redis answered the command.
        return redis->Available() && redis->Exists(Context::background(), "vask:readiness-probe").has_value();
      });

  // Readiness as series, so that alerting sees what a load balancer sees. The /metrics handler
  // runs the (cached) check before it exposes them.
  reg.gaugeFunc("vask_ready", "1 while the instance is ready (/ready answers 200), else 0.", {},
                [p = probe_] { return p->latest().ready() ? 1.0 : 0.0; });
  const char* upHelp = "1 while a dependency is up as /ready reports it (redis is reported, not required), else 0.";
  // Each gauge takes its own snapshot, so a check that finishes between two readings can put
  // values from different checks into one exposition.
  reg.gaugeFunc("vask_dependency_up", upHelp, {{"dependency", "mqtt"}},
                [p = probe_] { return p->latest().mqtt ? 1.0 : 0.0; });
  reg.gaugeFunc("vask_dependency_up", upHelp, {{"dependency", "postgresql"}},
                [p = probe_] { return p->latest().postgresql ? 1.0 : 0.0; });
  reg.gaugeFunc("vask_dependency_up", upHelp, {{"dependency", "redis"}},
                [p = probe_] { return p->latest().redis ? 1.0 : 0.0; });
}

// The callbacks share ownership of busy, so its totals stay readable for as long as the registry
// holds them, even after the caller has let go.
void Observability::countBusyAnswers(std::shared_ptr<BusyAnswers> busy) {
  const char* help =
      "Answers \"server busy\" to requests the router dropped: sent, or suppressed beyond the device's rate.";
  registry.counterFunc("vask_mqtt_busy_answers_total", help, {{"outcome", "sent"}},
                       [busy] { return static_cast<double>(busy->sent()); });
  registry.counterFunc("vask_mqtt_busy_answers_total", help, {{"outcome", "suppressed"}},
                       [busy] { return static_cast<double>(busy->suppressed()); });
}

// Stops the listener while the members still exist, since its handlers use registry through a
// plain pointer. The background context sets no deadline; call shutdown first when the wait has to
// be bounded.
Observability::~Observability() {
  if (server_) shutdown(Context::background());
}

// The first call fixes the route list; later calls return the same object and ignore their
// argument. Creation takes no lock, so first calls must not overlap.
std::shared_ptr<http::RequestMetrics> Observability::httpRequests(const std::vector<std::string>& routes) {
  if (!httpRequests_) httpRequests_ = std::make_shared<http::RequestMetrics>(registry, routes);
  return httpRequests_;
}

// The address is bound before anything else is built, so a failed bind is returned to the caller
// and leaves server_ unset. The handlers keep a plain pointer to blocking, which therefore has to
// outlive the server.
Status Observability::serve(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                            const std::string& address) {
  auto ln = http::Listen(io, address);
  if (!ln) return fail("app: metrics listen " + address + " failed", ln.error());
  auto mux = std::make_shared<http::Router>();
  mux->handle("GET /metrics",
              http::handlerFunc([reg = &registry, probe = probe_, pool = &blocking](
                                    http::ResponseWriter& w, http::Request&) -> http::asio::awaitable<void> {
                // The readiness series read the check made here (cached; the store checks block,
                // so they run on the blocking pool). A plain pointer, as in /ready below.
                (void)co_await net::offload(*pool, [p = probe.get()] { return p->check(); });
                w.Header().set("Content-Type", metrics::kContentType);
                w.Header().set("Cache-Control", "no-store");
                // The status is 200 even when the instance is not ready, so that a scrape still
                // delivers the series; vask_ready carries the state.
                w.WriteHeader(200);
                (void)w.Write(reg->expose());
              }));
  mux->handle("GET /ready",
              http::handlerFunc([probe = probe_, pool = &blocking](http::ResponseWriter& w,
                                                                   http::Request&) -> http::asio::awaitable<void> {
                // A plain pointer: g++ 12 may destroy a temporary of a co_await expression twice,
                // which a shared_ptr capture would not survive. The handler keeps the probe alive.
                auto r = co_await net::offload(*pool, [p = probe.get()] { return p->check(); });
                w.Header().set("Content-Type", http::kJSONContentType);
                w.Header().set("Cache-Control", "no-store");
                // The body is sent with a 503 as well, so a failed probe shows which dependency is
                // down.
                w.WriteHeader(r.ready() ? 200 : 503);
                (void)w.Write(r.toJSON());
              }));
  http::ServerOptions options;
  options.maxConnections = kMaxScrapeConnections;
  server_ = std::make_unique<http::Server>(io, std::move(mux), options);
  server_->Serve(std::move(*ln), address);
  return ok();
}

// A second call, or one without a preceding serve, does nothing. The result of Shutdown is
// ignored: the server is destroyed even when the deadline ran out first.
void Observability::shutdown(const Context& deadline) {
  if (!server_) return;
  (void)server_->Shutdown(deadline);
  server_.reset();
}

}  // namespace vask::app
