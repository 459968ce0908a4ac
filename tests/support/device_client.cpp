/*
 * Gives a test an MQTT client of its own: an account is registered over HTTP, then the constructor
 * dials, connects and starts queueing incoming messages. Messages arrive through a publish
 * callback that copies them into an inbox guarded by a mutex, and next() and collect() take them
 * out in arrival order, waiting on a condition variable. Client operations block the caller with a
 * ten-second context and turn errors into std::runtime_error.
 */
#include "support/device_client.hpp"

#include <stdexcept>

#include "core/context.hpp"
#include "core/ulid.hpp"
#include "mqtt/client.hpp"
#include "net/runtime.hpp"
#include "support/http_client.hpp"
#include "support/services.hpp"

namespace vask::test {

using namespace std::chrono_literals;

// Returns the first match, since MQTT 5 allows a user property key to occur more than once. An
// absent key gives nullopt, which differs from a present key with an empty value.
std::optional<std::string> Received::property(std::string_view key) const {
  for (const auto& p : userProperties) {
    if (p.Key == key) return p.Value;
  }
  return std::nullopt;
}

namespace {

// Encodes three bytes at a time into four characters, then pads the rest: "Man" gives "TWFu", "Ma"
// gives "TWE=" and "M" gives "TQ==". Empty input gives an empty string.
std::string base64(std::string_view in) {
  static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended where char is signed, which
    // would push the table indexes out of range.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

int createBrokerAccount(const std::string& userId, const std::string& password) {
  auto b = brokerEnv();
  if (!b) throw std::runtime_error("the development broker is not configured (VASK_MQTT_ADDR)");
  return createBrokerAccount(*b, userId, password);
}

// Returns the HTTP status whatever it is, so a caller can examine a refusal; a request that yields
// no response throws instead.
int createBrokerAccount(const BrokerEnv& b, const std::string& userId, const std::string& password) {
  auto hostPort = b.apiAddress.substr(b.apiAddress.find("://") + 3);
  auto colon = hostPort.rfind(':');
  HTTPClient http(hostPort.substr(0, colon), std::stoi(hostPort.substr(colon + 1)));
  auto body = R"({"user_id":")" + userId + R"(","password":")" + password + R"("})";
  auto res = http.request(
      "POST", "/api/v5/authentication/" + b.authnId + "/users",
      {{"Authorization", "Basic " + base64(b.apiKey + ":" + b.apiSecret)}, {"Content-Type", "application/json"}}, body);
  if (!res) throw std::runtime_error("account API: " + res.error().text());
  return res->status;
}

std::unique_ptr<DeviceClient> DeviceClient::create() {
  auto b = brokerEnv();
  if (!b) throw std::runtime_error("the development broker is not configured (VASK_MQTT_ADDR)");
  return create(*b);
}

// New IDs for user and password let several devices share a broker without their accounts
// colliding. A status other than 201 (Created) throws before any connection is tried.
std::unique_ptr<DeviceClient> DeviceClient::create(const BrokerEnv& b) {
  auto user = newID();
  auto password = "pw-" + newID();
  auto status = createBrokerAccount(b, user, password);
  if (status != 201) throw std::runtime_error("account API answered " + std::to_string(status));
  return std::make_unique<DeviceClient>(b.address, user, password);
}

DeviceClient::DeviceClient(const std::string& address, const std::string& username, const std::string& password)
    : username_(username), runtime_(std::make_unique<net::Runtime>(1, 1)) {
  auto dialed = mqtt::Client::Dial(*runtime_, Context(), address, 5s, {});
  if (!dialed) throw std::runtime_error("device dial: " + dialed.error().text());
  client_ = *dialed;
  // Registered before Connect so that a message delivered right after the handshake is not missed.
  // The fields are copied into owned strings because the inbox entry outlives the packet.
  client_->AddPublishCallback([this](const mqtt::PublishPacket& p) {
    Received r;
    r.topic = std::string(p.topic);
    r.payload = std::string(p.payload);
    r.qos = p.qos;
    if (p.properties.contentType) r.contentType = std::string(*p.properties.contentType);
    if (p.properties.correlationData) r.correlationData = std::string(*p.properties.correlationData);
    for (const auto& up : p.properties.userProperties)
      r.userProperties.push_back({std::string(up.key), std::string(up.value)});
    {
      std::lock_guard lk(mu_);
      inbox_.push_back(std::move(r));
    }
    // Notifying after the lock is released lets a woken reader take the mutex at once.
    cv_.notify_all();
    return true;
  });
  mqtt::ConnectOptions opts;
  opts.keepAlive = 30;
  opts.username = username;
  opts.password = password;
  auto [ctx, release] = Context().withTimeout(10s);
  auto res = client_->Connect(ctx, std::move(opts));
  // Released before the result is checked, so the context is also released when the next line
  // throws.
  release();
  if (res.err) throw std::runtime_error("device connect: " + res.err->text());
}

// The callback uses inbox_, cv_ and mu_, which are declared after the client and runtime and would
// therefore be destroyed first. Shutting both down in the body puts that ahead of member
// destruction.
DeviceClient::~DeviceClient() {
  if (client_) client_->Disconnect(0);
  client_.reset();
  runtime_->stop();
}

void DeviceClient::subscribe(const std::string& filter, std::uint8_t qos) {
  auto [ctx, release] = Context().withTimeout(10s);
  auto st = client_->Subscribe(ctx, filter, qos);
  release();
  if (!st) throw std::runtime_error("device subscribe: " + st.error().text());
}

void DeviceClient::publish(const std::string& topic, std::string payload, std::vector<mqtt::UserProperty> props,
                           std::uint8_t qos, std::string responseTopic, std::string correlationData) {
  mqtt::OutgoingPublish out;
  out.topic = topic;
  out.payload = std::move(payload);
  out.qos = qos;
  out.userProperties = std::move(props);
  out.responseTopic = std::move(responseTopic);
  out.correlationData = std::move(correlationData);
  auto [ctx, release] = Context().withTimeout(10s);
  auto st = client_->Publish(ctx, std::move(out));
  release();
  if (!st) throw std::runtime_error("device publish: " + st.error().text());
}

std::optional<Received> DeviceClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The predicate is tested before waiting, so a queued message is returned at once even with a
  // zero timeout, and a spurious wakeup does not end the wait.
  if (!cv_.wait_for(lk, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
  auto r = std::move(inbox_.front());
  inbox_.pop_front();
  return r;
}

// Messages already queued count as well, but a window of zero returns an empty list without
// looking at the inbox.
std::vector<Received> DeviceClient::collect(std::chrono::milliseconds window) {
  auto until = std::chrono::steady_clock::now() + window;
  std::vector<Received> out;
  for (;;) {
    // The remaining time is recomputed per message so the total stays within the window: with 500
    // ms, a message after 200 ms leaves about 300 ms for the next wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto r = next(left);
    if (!r) break;
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace vask::test
