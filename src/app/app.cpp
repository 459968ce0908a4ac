#include "app/app.hpp"

#include "accounts/pc_login.hpp"
#include "accounts/registration.hpp"
#include "api/api.hpp"

#include "app/build_info.hpp"
#include "app/busy.hpp"
#include "app/observability.hpp"
#include "app/optimize.hpp"
#include "app/reconnect.hpp"
#include "bots/bots.hpp"
#include "core/log.hpp"
#include "http/pipeline.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mqtt/client.hpp"
#include "mqtt/instance.hpp"
#include "mqtt/subscriber.hpp"
#include "net/runtime.hpp"
#include "sauc/session_manager.hpp"
#include "store/postgres.hpp"
#include "store/redis.hpp"

namespace vask::app {

namespace {
// The speech session manager's constants.
constexpr auto kSAUCIdleTimeout = std::chrono::seconds(60);
constexpr auto kSAUCMaxLifetime = std::chrono::seconds(300);
constexpr auto kSAUCCleanup = std::chrono::seconds(10);
}  // namespace

App::App(std::unique_ptr<Service> svc, std::string mode, Context ctx, net::Runtime& runtime)
    : svc_(std::move(svc)), mode_(std::move(mode)), runtime_(runtime) {
  std::tie(ctx_, fireCtx_) = ctx.withCancel();
  std::tie(lifetime_, endLifetime_) = Context::background().withCancel();
  busy_ = std::make_shared<BusyAnswers>(mode_);
  pendingOptimizes_ = std::make_shared<PendingOptimizes>();
}

App::~App() {
  // The task may be sleeping or connecting: its context ends both, then it is joined.
  if (stopReconnect_) stopReconnect_();
  fireCtx_();
  endLifetime_();
  if (reconnectThread_.joinable()) reconnectThread_.join();
  if (obs_) obs_->shutdown(Context::background());
}

void App::startReconnectLoop() {
  std::tie(reconnectCtx_, stopReconnect_) = ctx_.withCancel();
  reconnectThread_ = std::thread([this] { mqttReconnectLoop(); });
}

void App::mqttReconnectLoop() {
  runReconnectLoop(ReconnectLoop{reconnectCtx_,
                                 svc_->MQTT5,
                                 resubscribeStep_,
                                 closeSubscriberStep_,
                                 {},
                                 std::chrono::seconds(10),
                                 [obs = obs_.get()] {
                                   if (obs) obs->reconnects->inc();
                                 }});
}

// Start-up, in this order:
//   1. Init with ./config/<mode>.yaml; a held Redis error is logged and start-up goes on
//   2. the App itself
//   3. the bots client            4. the speech session manager (60 s idle, 300 s life, 10 s pass)
//   5. subscribeTopics; on failure: MQTT marked disconnected (reason 0), session manager closed
//   6. startHTTP (the API, then the metrics listener when configured); on failure: Close within 5 s
//   7. the reconnect task
Result<std::unique_ptr<App>> App::NewApp(Context ctx, std::string mode, net::Runtime& runtime) {
  auto path = std::string(ConfigDir) + "/" + mode + ".yaml";
  auto init = Init(path, runtime);
  if (init.err) {
    if (!init.err->is(ErrorKind::RedisUnavailable) || !init.svc) return std::unexpected(*init.err);
    log::warn().err(*init.err).msg("redis unavailable, continue without redis");
  }
  auto app = std::unique_ptr<App>(new App(std::move(init.svc), std::move(mode), std::move(ctx), runtime));
  // Metrics are kept only with a metrics listener to read them.
  if (!app->svc_->Config->metrics.address.empty()) {
    app->obs_ = std::make_shared<Observability>(*app->svc_);
    app->obs_->countBusyAnswers(app->busy_);
  }

  app->pcLogin_ = std::make_shared<accounts::PCLogin>(app->svc_->Redis, app->svc_->Postgres, runtime.blocking(),
                                                      app->ctx_, app->svc_->Config->http.maxPCLoginSessionsPerAddress);

  // 3. the bots client
  app->arkBots_ = bots::Client::NewClientFromConfig(app->svc_->Config->ark);
  app->arkBots_->bindExecutor(runtime.io().get_executor());  // bot calls run on the I/O thread

  // 4. the speech session manager, and the publisher its sessions hand their results to
  const bool keptSession = app->svc_->MQTT5->Persistent();
  app->resultPublisher_ =
      std::make_unique<StreamResultPublisher>(runtime.io(), app->ctx_, app->svc_->MQTT5->sink(),
                                              kStreamResultPublishLimit, std::chrono::seconds(1), keptSession);
  sauc::SessionManagerConfig sessions;
  sessions.IdleTimeout = kSAUCIdleTimeout;
  sessions.MaxLifetime = kSAUCMaxLifetime;
  sessions.CleanupInterval = kSAUCCleanup;
  const auto& speech = app->svc_->Config->speech;
  sessions.MaxStreams =
      static_cast<std::size_t>(speech.maxStreams > 0 ? speech.maxStreams : config::kDefaultMaxStreams);
  sessions.MaxStreamsPerDevice = static_cast<std::size_t>(
      speech.maxStreamsPerDevice > 0 ? speech.maxStreamsPerDevice : config::kDefaultMaxStreamsPerDevice);
  app->saucSessionManager_ = std::make_unique<sauc::SessionManager>(runtime.io(), sessions);
  app->speechDeps_ = SpeechDeps{
      .sessions = app->saucSessionManager_.get(),
      .cfg = app->svc_->Config.get(),
      .publish = [pub = app->resultPublisher_.get()](
                     const std::string& topic, const sauc::StreamResponse& r) { pub->publishStreamResponse(topic, r); },
      // A start that fails after its handler returned is answered like the Subscriber answers:
      // QoS 1, on the current connection (or held for the next one when the broker keeps the
      // session). The outcome is neither logged nor retried.
      .answer =
          [instance = app->svc_->MQTT5](const std::string& topic, std::string payload, const std::string& sequence) {
            instance->PublishAsync(Context::background(), {},
                                   mqtt::answerPublish(topic, std::move(payload), 1, sequence), {});
          },
      .metrics = app->obs_ ? &app->obs_->speech : nullptr,
  };

  // 5. the service subscriptions; HTTP is served only once they are in place.
  if (auto st = app->subscribeTopics(); !st) {
    app->svc_->MQTT5->markDisconnectedWithReason(0, /*endSession=*/true);
    auto [closeCtx, release] = Context::background().withTimeout(std::chrono::seconds(5));
    app->saucSessionManager_->Close(closeCtx);
    release();
    return std::unexpected(st.error());
  }

  // 6. HTTP, after the subscriptions are in place.
  if (auto st = app->startHTTP(); !st) {
    auto [closeCtx, release] = Context::background().withTimeout(std::chrono::seconds(5));
    app->Close(closeCtx);
    // Close waits for the router's handlers with this deadline. Once it has passed, a worker
    // may still be inside one of them, calling into the App: the App is then not destroyed (the
    // failed start-up ends the process).
    const bool drained = !closeCtx.done();
    release();
    if (!drained) (void)app.release();
    return std::unexpected(st.error());
  }

  // 7. the reconnect task, last; after each reconnect it subscribes again with a new Subscriber
  // (or, when the broker keeps the session, keeps the routes and subscribes again only when the
  // broker lost the session).
  app->resubscribeStep_ = [raw = app.get()] { return raw->subscribeTopics(); };
  if (!app->svc_->MQTT5->Persistent()) {
    app->closeSubscriberStep_ = [raw = app.get()] { raw->closeSubscriber(); };
  }
  app->startReconnectLoop();
  return app;
}

// Shut-down, in this order, each step only when its object exists:
//   1. stop taking work: HTTP server (waits for requests in flight until the deadline); /ready
//      answers 503, new speech streams and optimize requests are refused "server shutting down"
//   2. the drain: streams under way relay their audio and results until their final result, and
//      requests with the bot are waited for, until `shutdownDrain` (5 s); then the streams still
//      open end with the failure "server shutting down", and so are the requests still waiting
//   3. the metrics listener, then the application's signal: handlers still queued are skipped
//   4. the current Subscriber      5. the speech session manager
//   6. the MQTT router (waits for handlers in flight until the deadline: a PC-login confirmation
//      keeps its database write, whose limit ends with the deadline, not with the signal)
//   7. PostgreSQL                  8. Redis
//   9. MQTT DISCONNECT with reason code 0 (ending a persistent session at the broker)
void App::Close(const Context& deadline) {
  if (closed_) return;
  closed_ = true;
  auto lifetimeEnds = deadline.onCancel([end = endLifetime_] { end(); });
  const auto drain =
      svc_->Config->shutdownDrain.count() > 0 ? svc_->Config->shutdownDrain : config::kDefaultShutdownDrain;
  auto [drainCtx, releaseDrain] = deadline.withTimeout(drain);
  // 1. no new work
  draining_.store(true, std::memory_order_release);
  if (obs_) obs_->setDraining();
  if (httpServer_) {
    (void)httpServer_->Shutdown(deadline);  // a shutdown error (deadline passed) is ignored
    httpServer_.reset();
  }
  // 2. the drain
  const std::size_t streamsEnded = saucSessionManager_->Drain(drainCtx);
  (void)pendingOptimizes_->wait(drainCtx);
  const auto requestsEnded = pendingOptimizes_->answerAll(sauc::kServerShuttingDown);
  releaseDrain();
  log::info().u64("streamsEnded", streamsEnded).u64("requestsEnded", requestsEnded).msg("drain finished");
  // 3. the metrics listener, then the signal; no reconnection once it has fired
  if (obs_) obs_->shutdown(deadline);
  fireCtx_();
  if (stopReconnect_) stopReconnect_();
  // 4. the current Subscriber: its routes are removed
  closeSubscriber();
  // 5. the speech session manager: every stream left ends (its WebSocket is closed)
  saucSessionManager_->Close(deadline);
  // 6. the router: no new requests; those in flight are waited for until the deadline
  (void)svc_->MQTT5->CloseRouter(deadline);
  // 7. PostgreSQL
  (void)svc_->Postgres->Close();
  // 8. Redis: the client is closed and forgotten, once the PC login clean-ups in
  // flight have ended (or the deadline has passed; a later one finds no client)
  (void)pcLogin_->WaitCleanups(deadline);
  svc_->Redis->Close();
  // 9. DISCONNECT with reason code 0 (normal disconnection), and the socket closed
  svc_->MQTT5->markDisconnectedWithReason(0, /*endSession=*/true);
  endLifetime_();
}

// The pipeline, outermost first: access log, rate limiter (when enabled), router.
Status App::startHTTP() {
  const auto& cfg = svc_->Config->http;
  if (cfg.address.empty()) return fail("app: http address is empty");
  auto ln = http::Listen(runtime_.io(), cfg.address);
  if (!ln) return fail("app: http listen " + cfg.address + " failed", ln.error());
  api::Services services{
      .registration = std::make_shared<accounts::Registration>(svc_->EMQXAPI, svc_->Postgres, runtime_.blocking()),
      .pcLogin = pcLogin_,
  };
  auto mux = api::NewMux(std::move(services));
  std::shared_ptr<http::RequestMetrics> requestMetrics;
  if (obs_) {
    auto router = std::dynamic_pointer_cast<http::Router>(mux);
    requestMetrics = obs_->httpRequests(router ? router->patterns() : std::vector<std::string>{});
  }
  auto pipeline = http::NewPipeline(std::move(mux), cfg, runtime_.io().get_executor(), std::move(requestMetrics));
  auto server = std::make_unique<http::Server>(runtime_.io(), std::move(pipeline), http::NewServerOptions(cfg));
  server->Serve(std::move(*ln), cfg.address);
  httpServer_ = std::move(server);
  if (obs_) return obs_->serve(runtime_.io(), runtime_.blocking(), svc_->Config->metrics.address);
  return ok();
}

}  // namespace vask::app
