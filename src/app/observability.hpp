// Observability of the running service, on only when `metrics.address` is set: the metrics
// registry with every series of the service, the readiness probe, and the listener that serves
//   GET /metrics   the Prometheus text exposition (format 0.0.4)
//   GET /ready     200 while the broker connection is up and PostgreSQL answers, else 503; body
//                  {"ready":…,"mqtt":"up|down","postgresql":"up|down","redis":"up|down"}
//                  (Redis is reported, not required)
// on an address of its own, apart from the API (no access log, no rate limiter).
//
// Series that are not the HTTP API's (those are in http/metrics.hpp):
//   vask_mqtt_connected                         gauge, 1 while the broker connection is up
//   vask_mqtt_reconnects_total                  counter, reconnections that restored the subscriptions
//   vask_mqtt_router_queue_depth                gauge, tasks waiting in the publish router's queue
//   vask_mqtt_router_dropped_total{reason}      counter, messages the router dropped, by the reason of
//                                               its warning
//   vask_mqtt_busy_answers_total{outcome}       counter: "server busy" answers to dropped requests,
//                                               sent or suppressed (beyond the device's rate)
//   vask_mqtt_held_dropped_total                counter, publishes dropped while disconnected because
//                                               the queue held for the reconnection was full
//   vask_speech_streams_open                    gauge, streams started and not yet closed
//   vask_speech_streams_started_total           counter
//   vask_speech_streams_failed_total            counter, starts that failed (refused or after the dial)
//   vask_speech_relay_latency_seconds           histogram, see SpeechMetrics
//   vask_optimize_requests_total{outcome}       counter: optimized, invalid, failed, ignored
//   vask_bot_request_duration_seconds           histogram, one chat completion of the bots client
//   vask_pc_login_confirms_total{outcome}       counter: confirmed, invalid, failed
//   vask_ready                                  gauge, 1 while /ready would answer 200, else 0
//   vask_dependency_up{dependency}              gauge, 1 while mqtt, postgresql or redis is up as
//                                               /ready reports it (checked when /metrics is scraped)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "metrics/metrics.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio
namespace vask::http {
class Server;
class RequestMetrics;
}  // namespace vask::http
namespace vask::sauc {
class StreamSession;
}

namespace vask::app {

struct Service;

// The speech streams that started, to count those still open at scrape time. `add` runs once per
// started stream; closed and destroyed sessions are forgotten as they are found.
class BusyAnswers;

class StreamTracker {
 public:
  void add(const std::shared_ptr<sauc::StreamSession>& session);
  std::int64_t open();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<sauc::StreamSession>> sessions_;
  std::size_t pruneAt_ = 64;
};

struct SpeechMetrics {
  metrics::Counter* started = nullptr;
  metrics::Counter* failed = nullptr;
  // From the arrival of a stream's latest audio chunk to the next recognition result relayed for
  // that stream (each chunk's arrival is measured at most once).
  metrics::Histogram* relayLatency = nullptr;
  StreamTracker streams;
};

struct OptimizeMetrics {
  metrics::Counter* optimized = nullptr;  // answered with the rewritten text
  metrics::Counter* invalid = nullptr;    // answered with a refusal of the request itself
  metrics::Counter* failed = nullptr;     // the bot failed or is not configured
  metrics::Counter* ignored = nullptr;    // not a device's topic: no answer
  metrics::Histogram* botLatency = nullptr;
};

struct PCLoginMetrics {
  metrics::Counter* confirmed = nullptr;  // result saved (the device row may still have failed)
  metrics::Counter* invalid = nullptr;    // topic or payload refused
  metrics::Counter* failed = nullptr;     // the result could not be saved
};

// The state of each dependency, as /ready reports it.
struct Readiness {
  bool mqtt = false;
  bool postgresql = false;
  bool redis = false;
  bool draining = false;  // shutting down: no longer ready, whatever the rest says
  bool ready() const { return !draining && mqtt && postgresql; }
  // {"ready":true,"mqtt":"up","postgresql":"up","redis":"down"}, with "draining":true added
  // while shutting down
  std::string toJSON() const;
};

// Readiness with the store checks cached: the broker state is read on every call (no I/O), the
// PostgreSQL and Redis checks run at most once per `ttl`; a call while another is checking gets
// the previous answer. Blocking: run it on the blocking pool.
class ReadinessProbe {
 public:
  using Check = std::function<bool()>;
  ReadinessProbe(Check mqtt, Check postgresql, Check redis,
                 std::chrono::steady_clock::duration ttl = std::chrono::seconds(1));
  Readiness check();
  // What the latest check found (all down before the first one). No I/O.
  Readiness latest();
  void setDraining() { draining_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> draining_{false};
  Check mqtt_, postgresql_, redis_;
  const std::chrono::steady_clock::duration ttl_;
  std::mutex mu_;
  bool have_ = false;
  bool checking_ = false;
  std::chrono::steady_clock::time_point at_;
  Readiness cached_;
  Readiness latest_;
};

class Observability {
 public:
  // Registers every series; the MQTT and store figures are read from `svc` at scrape time.
  explicit Observability(const Service& svc);
  ~Observability();
  Observability(const Observability&) = delete;
  Observability& operator=(const Observability&) = delete;

  metrics::Registry registry;
  SpeechMetrics speech;
  OptimizeMetrics optimize;
  PCLoginMetrics pcLogin;
  metrics::Counter* reconnects = nullptr;

  // The API's request series, registered once the router's patterns are known.
  std::shared_ptr<http::RequestMetrics> httpRequests(const std::vector<std::string>& routes);

  // Opens the listener (synchronously) and serves /metrics and /ready. Errors: "app: metrics
  // listen %s failed: %w".
  Status serve(boost::asio::io_context& io, boost::asio::thread_pool& blocking, const std::string& address);
  // Stops the listener, waiting for scrapes in flight until `deadline`. Idempotent.
  void shutdown(const Context& deadline);
  // Shut-down has begun: /ready answers 503.
  void setDraining() { probe_->setDraining(); }
  // The busy answers' counts, read at scrape time.
  void countBusyAnswers(std::shared_ptr<BusyAnswers> busy);

 private:
  std::shared_ptr<ReadinessProbe> probe_;
  std::shared_ptr<http::RequestMetrics> httpRequests_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace vask::app
