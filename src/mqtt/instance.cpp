#include "mqtt/instance.hpp"

#include <boost/asio/post.hpp>
#include <cstdio>

#include "mqtt/client.hpp"
#include "mqtt/publish_router.hpp"
#include "mqtt/scram.hpp"
#include "net/runtime.hpp"

namespace vask::mqtt {

namespace {

Context firedContext() {
  auto [ctx, fire] = Context::background().withCancel();
  fire();
  return ctx;
}

std::string upperHex(std::uint8_t v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

}  // namespace

std::shared_ptr<Instance> Instance::New(config::MQTTConfig cfg, net::Runtime& runtime) {
  return std::shared_ptr<Instance>(new Instance(std::move(cfg), runtime));
}

Instance::Instance(config::MQTTConfig cfg, net::Runtime& runtime) : cfg_(std::move(cfg)), runtime_(runtime) {}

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
  {
    std::lock_guard lk(mu_);
    if (client_) return fail("mqtt5: already connected (client is not nil)");
    auto [ctx, cancel] = Context::background().withCancel();
    disconnectCh_ = Signal{ctx, cancel};
    fire = cancel;
    generation = ++generation_;
  }

  Client::Options opts;
  std::weak_ptr<Instance> weak = weak_from_this();
  auto ended = [weak, generation, &rt = runtime_] {
    // Off the reporting I/O thread: ending the connection waits for router handlers.
    boost::asio::post(rt.blocking(), [weak, generation] {
      if (auto self = weak.lock()) self->connectionEnded(generation);
    });
  };
  opts.onServerDisconnect = [ended](const DisconnectInfo&) { ended(); };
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

  ConnectOptions co;
  co.keepAlive = cfg_.keepAlive;
  co.username = cfg_.username;
  co.authMethod = std::string(kSCRAMMethod);
  co.authData = (*auther)->clientFirst();
  co.auth = *auther;
  auto r = (*client)->Connect(deadline, std::move(co));
  if (r.err) {
    (*client)->Close();
    fire();
    if (auto se = (*auther)->err()) return fail("mqtt5: connect failed (scram)", *se);
    if (!r.connack) return fail("mqtt5: connect failed", *r.err);
    const auto& reason =
        r.connack->reasonString.empty() ? std::string("(empty reason string)") : r.connack->reasonString;
    return fail("mqtt5: connect failed (connack rc=0x" + upperHex(r.connack->reasonCode) + "): " + reason, *r.err);
  }

  Status verified = r.connack->authenticationData ? (*auther)->verifyServerFinal(*r.connack->authenticationData)
                                                  : Status(fail("scram: CONNACK carries no server-final message"));
  if (!verified) {
    (*client)->Disconnect(rc::NotAuthorized);
    fire();
    return fail("mqtt5: scram server-final verify failed", verified.error());
  }

  {
    std::lock_guard lk(mu_);
    client_ = *client;
    auther_ = *auther;
    router_.reset();
  }
  // The connection may have ended between its CONNACK and now: its report found no client yet.
  if (!(*client)->connected()) connectionEnded(generation);
  return ok();
}

std::shared_ptr<mqtt::Client> Instance::Client() const {
  std::lock_guard lk(mu_);
  return client_;
}

Result<std::shared_ptr<PublishRouter>> Instance::Router() {
  std::lock_guard lk(mu_);
  if (!client_) return fail("mqtt5: instance is not connected");
  if (router_) return router_;
  auto r = PublishRouter::NewPublishRouter(client_, 0, 0);
  if (!r) return std::unexpected(r.error());
  router_ = *r;
  return router_;
}

Result<std::shared_ptr<PublishRouter>> Instance::RouterOf(Instance* instance) {
  if (!instance) return fail("mqtt5: instance is nil");
  return instance->Router();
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
    if (generation != generation_ || !client_) return;
  }
  markDisconnectedWithReason(rc::NormalDisconnection);
}

void Instance::markDisconnectedWithReason(std::uint8_t reasonCode) {
  std::shared_ptr<mqtt::Client> client;
  std::shared_ptr<PublishRouter> router;
  std::optional<Signal> signal;
  {
    std::lock_guard lk(mu_);
    client = std::move(client_);
    router = std::move(router_);
    signal = std::move(disconnectCh_);
    client_.reset();
    router_.reset();
    disconnectCh_.reset();
    auther_.reset();
  }
  if (signal) signal->fire();
  if (router) (void)router->Close(Context::background());
  if (client) client->Disconnect(reasonCode);
}

void Instance::closeDisconnectCh() {
  std::optional<Signal> signal;
  {
    std::lock_guard lk(mu_);
    signal = std::move(disconnectCh_);
    disconnectCh_.reset();
  }
  if (signal) signal->fire();
}

}  // namespace vask::mqtt
