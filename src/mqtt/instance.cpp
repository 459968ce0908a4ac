/*
 * Keeps one MQTT 5 connection authenticated with SCRAM and, when a session expiry is configured,
 * carries publishes across its interruptions. Connect dials, attaches a surviving router,
 * exchanges CONNECT and CONNACK, checks the server's proof, then installs the client and sends
 * what was held. A lost connection reaches connectionEnded through the blocking pool; that clears
 * the client, fires the disconnect signal and detaches or closes the router, after which Connect
 * may be called again. Publishes made meanwhile wait in held_, sorted by order number. mu_ guards
 * this state and is released before a client or router is closed and before completion callbacks
 * run.
 */
#include "mqtt/instance.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>

#include "core/log.hpp"
#include "mqtt/publish_router.hpp"
#include "mqtt/scram.hpp"
#include "net/runtime.hpp"

namespace vask::mqtt {

namespace {

// An already cancelled context, so code waiting for a disconnect returns at once when there is no
// connection to wait on.
Context firedContext() {
  auto [ctx, fire] = Context::background().withCancel();
  fire();
  return ctx;
}

// No zero padding: 0x87 gives "87" and 0x05 gives "5". Two digits and the terminator fit the
// buffer for every 8-bit value.
std::string upperHex(std::uint8_t v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

// Counts message content, not container overhead, so the limit on held bytes is not an exact bound
// on memory.
std::size_t sizeOf(const OutgoingPublish& m) {
  std::size_t n =
      m.topic.size() + m.payload.size() + m.contentType.size() + m.responseTopic.size() + m.correlationData.size();
  for (const auto& p : m.userProperties) n += p.Key.size() + p.Value.size();
  return n;
}

// Whole seconds, rounded down. The cap is one below 0xFFFFFFFF, which MQTT 5 reserves for a
// session that does not expire, so a very long configured duration stays finite.
std::uint32_t expirySeconds(const config::MQTTConfig& cfg) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(cfg.sessionExpiry).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(s, 0, 0xFFFFFFFEll));
}

}  // namespace

// Connect, sink and send rely on weak_from_this, which yields an empty pointer unless a shared_ptr
// owns the instance.
std::shared_ptr<Instance> Instance::New(config::MQTTConfig cfg, net::Runtime& runtime) {
  return std::shared_ptr<Instance>(new Instance(std::move(cfg), runtime));
}

// The later initialisers read cfg_ because the argument has been moved from by then; cfg_ must
// therefore stay declared ahead of them. A zero or negative offlineQueueBytes selects the default
// limit.
Instance::Instance(config::MQTTConfig cfg, net::Runtime& runtime)
    : cfg_(std::move(cfg)),
      persistent_(cfg_.sessionExpiry.count() > 0),
      heldLimit_(static_cast<std::size_t>(cfg_.offlineQueueBytes > 0 ? cfg_.offlineQueueBytes
                                                                     : config::kDefaultOfflineQueueBytes)),
      runtime_(runtime) {}

Instance::~Instance() {
  std::shared_ptr<mqtt::Client> client;
  {
    std::lock_guard lk(mu_);
    client = std::move(client_);
  }
  if (client) client->Close();
}

Status Instance::Connect(const Context& deadline) {
  std::uint64_t generation = 0;
  CancelFn fire;
  std::shared_ptr<PublishRouter> router;
  bool cleanStart = true;
  {
    std::lock_guard lk(mu_);
    if (client_) return fail("mqtt5: already connected (client is not nil)");
    auto [ctx, cancel] = Context::background().withCancel();
    disconnectCh_ = Signal{ctx, cancel};
    fire = cancel;
    // Numbers this attempt so that a late report from an earlier connection can be told apart from
    // one about the current client.
    generation = ++generation_;
    if (persistent_) {
      router = router_;
      // The first successful Connect starts a clean session and later ones ask to resume it. A
      // failed attempt leaves connectedOnce_ unset, so the next try starts clean again.
      cleanStart = !connectedOnce_;
    }
  }

  Client::Options opts;
  // The client keeps these callbacks and the instance keeps the client; a strong pointer here
  // would form a cycle and neither would be destroyed.
  std::weak_ptr<Instance> weak = weak_from_this();
  auto ended = [weak, generation, &rt = runtime_] {
    // Off the reporting I/O thread: ending the connection waits for router handlers.
    boost::asio::post(rt.blocking(), [weak, generation] {
      if (auto self = weak.lock()) self->connectionEnded(generation);
    });
  };
  opts.onServerDisconnect = [ended](const DisconnectInfo& info) {
    // Another connection with the service's Client Identifier took the session over: two
    // instances share one clientId and would take it from each other on every reconnection.
    if (info.reasonCode == rc::SessionTakenOver) {
      log::error().msg("mqtt5: session taken over by another connection with this clientId");
    }
    ended();
  };
  opts.onClientError = [ended](const Error&) { ended(); };

  auto client = Client::Dial(runtime_, deadline, cfg_.address, cfg_.dialTimeout, std::move(opts));
  if (!client) {
    fire();
    return fail("mqtt5: dial " + cfg_.address + " failed", client.error());
  }

  auto auther = scramAuther::newSCRAMAuther(cfg_.username, cfg_.password);
  if (!auther) {
    (*client)->Close();
    fire();
    return fail("mqtt5: init scram auther failed", auther.error());
  }

  // The broker sends the messages it held for a resumed session right after the CONNACK: the
  // routes must already be listening on this client.
  if (router) router->Attach(*client);
  auto detach = [&] {
    if (router) router->Detach(*client);
  };

  ConnectOptions co;
  co.clientId = cfg_.clientId;
  co.keepAlive = cfg_.keepAlive;
  // A device's publish larger than the service takes is dropped by the broker for the service,
  // instead of ending the service's connection (and every stream on it).
  co.maximumPacketSize = kMaxIncomingPacket;
  co.username = cfg_.username;
  co.authMethod = std::string(kSCRAMMethod);
  co.authData = (*auther)->clientFirst();
  co.auth = *auther;
  if (persistent_) {
    co.cleanStart = cleanStart;
    co.sessionExpiryInterval = expirySeconds(cfg_);
  }
  auto r = (*client)->Connect(deadline, std::move(co));
  if (r.err) {
    detach();
    (*client)->Close();
    fire();
    // A SCRAM failure is reported ahead of the connection error, since it names the cause more
    // precisely. Without a CONNACK there is no reason code to quote.
    if (auto se = (*auther)->err()) return fail("mqtt5: connect failed (scram)", *se);
    if (!r.connack) return fail("mqtt5: connect failed", *r.err);
    const auto& reason =
        r.connack->reasonString.empty() ? std::string("(empty reason string)") : r.connack->reasonString;
    return fail("mqtt5: connect failed (connack rc=0x" + upperHex(r.connack->reasonCode) + "): " + reason, *r.err);
  }

  // In SCRAM the server-final message proves that the server knows the credentials too. A CONNACK
  // reporting success is therefore not enough: if the proof is absent or wrong, the client is
  // disconnected before it is ever installed in client_.
  Status verified = r.connack->authenticationData ? (*auther)->verifyServerFinal(*r.connack->authenticationData)
                                                  : Status(fail("scram: CONNACK carries no server-final message"));
  if (!verified) {
    detach();
    (*client)->Disconnect(rc::NotAuthorized);
    fire();
    return fail("mqtt5: scram server-final verify failed", verified.error());
  }

  {
    std::lock_guard lk(mu_);
    client_ = *client;
    auther_ = *auther;
    if (!persistent_) router_.reset();
    sessionPresent_ = r.connack->sessionPresent;
    connectedOnce_ = true;
  }
  // The connection may have ended between its CONNACK and now: its report found no client yet.
  if (!(*client)->connected()) {
    // connectionEnded ignores reports while client_ is empty, so an early loss has to be replayed
    // here. Connect still returns ok; the caller sees the loss through Disconnected().
    connectionEnded(generation);
    return ok();
  }
  sendHeld(*client);
  return ok();
}

std::shared_ptr<mqtt::Client> Instance::Client() const {
  std::lock_guard lk(mu_);
  return client_;
}

bool Instance::SessionPresent() const {
  std::lock_guard lk(mu_);
  return client_ && sessionPresent_;
}

// Built on first use and then shared. With a persistent session the same router is returned after
// a reconnection, so its routes carry over.
Result<std::shared_ptr<PublishRouter>> Instance::Router() {
  std::lock_guard lk(mu_);
  if (!client_) return fail("mqtt5: instance is not connected");
  if (router_) return router_;
  auto r = PublishRouter::NewPublishRouter(client_, 0, 0);
  if (!r) return std::unexpected(r.error());
  router_ = *r;
  return router_;
}

Status Instance::CloseRouter(const Context& deadline) {
  std::shared_ptr<PublishRouter> router;
  {
    std::lock_guard lk(mu_);
    router = router_;
  }
  if (!router) return ok();
  return router->Close(deadline);
}

Context Instance::Disconnected() const {
  std::lock_guard lk(mu_);
  if (!client_ || !disconnectCh_) return firedContext();
  return disconnectCh_->ctx;
}

Context Instance::DisconnectedOf(const Instance* instance) {
  if (!instance) return firedContext();
  return instance->Disconnected();
}

void Instance::connectionEnded(std::uint64_t generation) {
  {
    std::lock_guard lk(mu_);
    // If generation 3 reports its end after generation 4 was started, the numbers differ and the
    // new connection is left alone. A second report for the same connection finds client_ empty.
    if (generation != generation_ || !client_) return;
  }
  markDisconnectedWithReason(rc::NormalDisconnection);
}

// State is taken out under the lock and torn down after it is released, because closing the router
// waits for handlers, and a handler that publishes through this instance needs mu_. With
// endSession, a persistent session is given an expiry of 0, which tells the broker to discard it.
void Instance::markDisconnectedWithReason(std::uint8_t reasonCode, bool endSession) {
  std::shared_ptr<mqtt::Client> client;
  std::shared_ptr<PublishRouter> router;
  std::optional<Signal> signal;
  {
    std::lock_guard lk(mu_);
    client = std::move(client_);
    client_.reset();
    // A persistent session's router outlives the connection: it is only taken off the client.
    if (persistent_) {
      router = router_;
    } else {
      router = std::move(router_);
      router_.reset();
    }
    signal = std::move(disconnectCh_);
    // Moving from an optional leaves it engaged, so without the reset a later call would find a
    // hollow signal and fire it.
    disconnectCh_.reset();
    auther_.reset();
    sessionPresent_ = false;
  }
  // Fired before the router is closed, so that waiters wake up without waiting for its handlers.
  if (signal) signal->fire();
  if (router) {
    if (persistent_) {
      if (client) router->Detach(client);
    } else {
      (void)router->Close(Context::background());
    }
  }
  if (client) {
    std::optional<std::uint32_t> expiry;
    if (persistent_ && endSession) expiry = 0;
    client->Disconnect(reasonCode, expiry);
  }
}

// Fires the signal but leaves the client installed; Disconnected() then returns a fired context
// although client_ is still set.
void Instance::closeDisconnectCh() {
  std::optional<Signal> signal;
  {
    std::lock_guard lk(mu_);
    signal = std::move(disconnectCh_);
    disconnectCh_.reset();
  }
  if (signal) signal->fire();
}

// --- publishing ---

bool Instance::CanPublish() const {
  // A persistent session accepts publishes while offline because they can be held, though one may
  // still be dropped when the queue is full.
  if (persistent_) return true;
  std::lock_guard lk(mu_);
  return client_ && client_->connected();
}

std::size_t Instance::heldBytes() const {
  std::lock_guard lk(mu_);
  return heldBytes_;
}

PublishSink Instance::sink() {
  // A sink may outlive its instance: it then reports that it cannot publish and completes
  // publishes with an error.
  std::weak_ptr<Instance> weak = weak_from_this();
  return PublishSink{
      [weak] {
        auto self = weak.lock();
        return self && self->CanPublish();
      },
      [weak](const Context& ctx, std::chrono::steady_clock::duration limit, OutgoingPublish msg,
             std::function<void(Status)> done) {
        if (auto self = weak.lock()) {
          self->PublishAsync(ctx, limit, std::move(msg), std::move(done));
        } else if (done) {
          done(fail("mqtt5: instance is nil"));
        }
      },
  };
}

void Instance::countDropped(std::size_t bytes) {
  heldDropped_.fetch_add(1, std::memory_order_relaxed);
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  auto last = dropWarnedAt_.load(std::memory_order_relaxed);
  // At most one warning per clock second: of several threads dropping in the same second, the one
  // whose exchange succeeds logs, with the running total so far.
  if (last == now || !dropWarnedAt_.compare_exchange_strong(last, now)) return;
  log::warn()
      .u64("bytes", bytes)
      .u64("dropped", heldDropped_.load(std::memory_order_relaxed))
      .msg("mqtt5: publish dropped while disconnected: the queue for the reconnection is full");
}

// The caller must hold mu_. The message is consumed even on refusal, so its size has to be taken
// beforehand if it is needed.
bool Instance::holdLocked(std::uint64_t order, OutgoingPublish msg) {
  const auto bytes = sizeOf(msg);
  if (heldBytes_ + bytes > heldLimit_) return false;
  heldBytes_ += bytes;
  // Publishes cut short by a drop come back after later ones may have been held: keep the order
  // in which they were made.
  auto at =
      std::upper_bound(held_.begin(), held_.end(), order, [](std::uint64_t o, const Held& h) { return o < h.order; });
  held_.insert(at, Held{order, std::move(msg)});
  return true;
}

void Instance::PublishAsync(const Context& ctx, std::chrono::steady_clock::duration limit, OutgoingPublish msg,
                            std::function<void(Status)> done) {
  std::shared_ptr<mqtt::Client> client;
  std::uint64_t order = 0;
  std::optional<Status> now;  // the outcome, when the publish is not sent
  {
    std::lock_guard lk(mu_);
    order = ++lastOrder_;
    client = client_;
    const bool up = client && client->connected();
    // Even on a live connection a new publish queues while older ones are held or being sent,
    // otherwise it would overtake them.
    if (persistent_ && (!up || sendingHeld_ || !held_.empty())) {
      const auto bytes = sizeOf(msg);
      if (holdLocked(order, std::move(msg))) {
        now = ok();
      } else {
        now =
            fail("mqtt5: publish dropped: " + std::to_string(heldBytes_) + " bytes already held for the reconnection");
        countDropped(bytes);
      }
    } else if (!client) {
      now = fail("mqtt5: instance is not connected");
    }
  }
  // The callback runs after mu_ is released, so it may publish again without deadlocking.
  if (now) {
    if (done) done(std::move(*now));
    return;
  }
  send(client, ctx, limit, order, std::move(msg), std::move(done));
}

void Instance::send(const std::shared_ptr<mqtt::Client>& client, const Context& ctx,
                    std::chrono::steady_clock::duration limit, std::uint64_t order, OutgoingPublish msg,
                    std::function<void(Status)> done) {
  if (!persistent_) {
    client->PublishAsync(ctx, limit, std::move(msg), std::move(done));
    return;
  }
  // A copy for the case that the connection drops before the publish is through.
  auto copy = std::make_shared<OutgoingPublish>(msg);
  std::weak_ptr<Instance> weak = weak_from_this();
  client->PublishAsync(
      ctx, limit, std::move(msg), [weak, client, order, copy, done = std::move(done)](Status st) mutable {
        // Only a failure with the connection gone is held for later. Deadline and cancellation are
        // the caller's own limits, so those errors are passed on as they are.
        const bool cut =
            !st && !client->connected() && !st.error().is(ErrorKind::Deadline) && !st.error().is(ErrorKind::Canceled);
        if (cut) {
          if (auto self = weak.lock()) {
            bool kept;
            {
              std::lock_guard lk(self->mu_);
              kept = self->holdLocked(order, std::move(*copy));
            }
            if (kept) {
              // Here ok means the message was accepted for the next connection, not that the
              // broker has acknowledged it.
              if (done) done(ok());
              return;
            }
            self->countDropped(0);
          }
        }
        if (done) done(std::move(st));
      });
}

void Instance::sendHeld(const std::shared_ptr<mqtt::Client>& client) {
  if (!persistent_) return;
  for (;;) {
    std::deque<Held> batch;
    {
      std::lock_guard lk(mu_);
      // The flag is cleared under the same lock that saw the queue empty, so no publish can slip
      // in between. If the client was replaced or removed, what is still held waits for the next
      // Connect.
      if (held_.empty() || client_ != client) {
        sendingHeld_ = false;
        return;
      }
      batch.swap(held_);
      heldBytes_ = 0;
      sendingHeld_ = true;
    }
    // Each goes out on the connection's strand in this order; publishes made meanwhile are held
    // behind them and taken by the next round.
    for (auto& h : batch) send(client, Context::background(), {}, h.order, std::move(h.msg), {});
  }
}

}  // namespace vask::mqtt
