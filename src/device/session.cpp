/*
 * Runs one authenticated MQTT connection and turns its callbacks into a queue that the command can
 * wait on. open dials, installs the callbacks and completes the SCRAM login before it returns a
 * session; subscribe and publish then go straight to the client. Callbacks append to inbox_ or set
 * lost_ under mu_ and notify cv_, and next waits on the same pair.
 */
#include "device/session.hpp"

#include "mqtt/client.hpp"
#include "mqtt/scram.hpp"
#include "net/runtime.hpp"

namespace vask::device {

// With a repeated key, the first value wins.
std::optional<std::string> Incoming::property(std::string_view key) const {
  for (const auto& p : userProperties) {
    if (p.Key == key) return p.Value;
  }
  return std::nullopt;
}

BrokerSession::BrokerSession() : runtime_(std::make_unique<net::Runtime>(1, 2)) {}

// Client and runtime are ended here, in the body, while mu_, cv_ and inbox_ still exist: the
// callbacks reach them through a raw pointer to this session.
BrokerSession::~BrokerSession() {
  if (client_) client_->Disconnect(0);
  client_.reset();
  runtime_->stop();
}

Result<std::unique_ptr<BrokerSession>> BrokerSession::open(const Context& parent, const std::string& address,
                                                           const std::string& username, const std::string& password,
                                                           std::chrono::milliseconds timeout) {
  // Each early return below destroys `s`, and its destructor takes down whatever has been set up
  // by then.
  std::unique_ptr<BrokerSession> s(new BrokerSession());
  auto [ctx, release] = parent.withTimeout(timeout);
  mqtt::Client::Options opts;
  BrokerSession* self = s.get();
  // Keeps only the first reason, so a follow-up error does not hide the cause.
  auto lost = [self](std::string why) {
    {
      std::lock_guard lk(self->mu_);
      if (!self->lost_) self->lost_ = Error("connection to the broker lost: " + why);
    }
    self->cv_.notify_all();
  };
  opts.onServerDisconnect = [lost](const mqtt::DisconnectInfo&) { lost("the broker disconnected"); };
  opts.onClientError = [lost](const Error& e) { lost(e.text()); };
  auto dialed = mqtt::Client::Dial(*s->runtime_, ctx, address, timeout, std::move(opts));
  if (!dialed) {
    release();
    return fail("dial " + address, dialed.error());
  }
  s->client_ = *dialed;
  // Installed before Connect, so a message that arrives right after the login is already queued.
  // Topic, payload and properties are copied into strings the inbox owns.
  s->client_->AddPublishCallback([self](const mqtt::PublishPacket& p) {
    Incoming in;
    in.topic = std::string(p.topic);
    in.payload = std::string(p.payload);
    for (const auto& up : p.properties.userProperties)
      in.userProperties.push_back({std::string(up.key), std::string(up.value)});
    {
      std::lock_guard lk(self->mu_);
      self->inbox_.push_back(std::move(in));
    }
    self->cv_.notify_all();
    return true;
  });

  auto auther = mqtt::scramAuther::newSCRAMAuther(username, password);
  if (!auther) {
    release();
    return fail("connect", auther.error());
  }
  mqtt::ConnectOptions co;
  co.keepAlive = 30;
  co.username = username;
  co.authMethod = std::string(mqtt::kSCRAMMethod);
  co.authData = (*auther)->clientFirst();
  co.auth = *auther;
  auto r = s->client_->Connect(ctx, std::move(co));
  release();
  // The most specific cause is reported first: a SCRAM failure, then the caller's own
  // cancellation, then the broker's reason text. `parent` is tested rather than `ctx`, so running
  // out of `timeout` is not mistaken for Ctrl-C.
  if (r.err) {
    if (auto se = (*auther)->err()) return fail("connect (scram)", *se);
    if (parent.done()) return fail(parent.err().error());
    if (r.connack && !r.connack->reasonString.empty()) return fail("connect: " + r.connack->reasonString, *r.err);
    return fail("connect", *r.err);
  }
  // An accepted connect is not enough: in SCRAM the server-final message proves that the broker
  // holds credentials for this user, so no session is returned until it is verified.
  if (!r.connack->authenticationData) return fail("connect: the broker sent no SCRAM server-final message");
  if (auto v = (*auther)->verifyServerFinal(*r.connack->authenticationData); !v) {
    return fail("connect: the broker's SCRAM proof is wrong", v.error());
  }
  return s;
}

Status BrokerSession::subscribe(const Context& parent, const std::string& filter, std::chrono::milliseconds timeout) {
  auto [ctx, release] = parent.withTimeout(timeout);
  auto st = client_->Subscribe(ctx, filter, 1);
  release();
  if (!st) return fail("subscribe " + filter, st.error());
  return ok();
}

Status BrokerSession::publish(const Context& parent, mqtt::OutgoingPublish msg, std::chrono::milliseconds timeout) {
  auto [ctx, release] = parent.withTimeout(timeout);
  // Copied because msg is moved into Publish and the error text still needs the topic.
  auto topic = msg.topic;
  // Overrides whatever QoS the caller set.
  msg.qos = 1;
  auto st = client_->Publish(ctx, std::move(msg));
  release();
  if (!st) return fail("publish " + topic, st.error());
  return ok();
}

Result<std::optional<Incoming>> BrokerSession::next(const Context& ctx, SteadyClock::time_point until) {
  // Ctrl-C wakes the wait at once.
  WakeOnCancel wake(ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  for (;;) {
    // The inbox is looked at before cancellation and loss, so messages that arrived earlier are
    // still delivered, one per call, before the error shows.
    if (!inbox_.empty()) {
      auto in = std::move(inbox_.front());
      inbox_.pop_front();
      return std::optional<Incoming>(std::move(in));
    }
    if (ctx.done()) return fail(ctx.err().error());
    if (lost_) return fail(*lost_);
    // Wake-ups without news go round the loop again with the same deadline. A message that slips
    // in just as the time runs out is also picked up by another round instead of being reported as
    // none.
    if (cv_.wait_until(lk, until) == std::cv_status::timeout && inbox_.empty()) {
      if (ctx.done()) return fail(ctx.err().error());
      return std::optional<Incoming>();
    }
  }
}

}  // namespace vask::device
