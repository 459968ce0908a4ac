// The development broker as the service and devices meet it: Mosquitto with the plugin, started
// by TestBroker (and the one devstack started, when present). SCRAM-SHA-512 logins are driven
// packet by packet with a minimal MQTT 5 client; device logins use libmosquitto.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devstack/scram_client.hpp"
#include "support/services.hpp"
#include "support/test_broker.hpp"

namespace vask::test {
namespace {

// Continue authentication, the MQTT 5 reason code an AUTH packet carries while the exchange is
// still open. Both sides use it here, so the tests also expect it on the broker's error message.
constexpr std::uint8_t kContinue = 0x18;
// The CONNACK reason code for refused credentials. It is compared both with raw packets and with
// the code libmosquitto passes to the connect callback.
constexpr std::uint8_t kNotAuthorized = 0x87;

int portOf(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// Returns a connected loopback socket that the caller must close. A failed connect closes the
// descriptor before throwing, so nothing is left to clean up.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // Bounds each recv, not a whole packet or answer. A silent broker makes recv return -1 after ten
  // seconds, which the readers treat like a closed connection, so a test fails instead of hanging.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The exchange is made of small packets that each wait for an answer; without Nagle's delay each
  // one leaves at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// ---- a minimal MQTT 5 client for the enhanced-authentication exchange ----

std::string varint(std::size_t n) {
  // MQTT's variable byte integer: seven bits a byte, lowest group first, the top bit set while
  // more follow. 321 is 65 + 2 * 128, so it becomes C1 02. The do-while matters for zero, which
  // still needs one byte.
  std::string out;
  do {
    auto b = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
  return out;
}

// A length-prefixed MQTT string, high byte first: "MQTT" becomes 00 04 and the four letters. Only
// two length bytes are written, so the text must not exceed 65535 bytes.
std::string str16(std::string_view s) {
  std::string out{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)};
  return out.append(s);
}

// The property block: 0x15 is the authentication method, 0x16 the authentication data. No data
// leaves the second property out entirely, while empty data would send it with length zero. For
// "PLAIN" and "x" the block is 8 + 4 = 12 bytes, preceded by the length byte 0C.
std::string authProperties(std::string_view method, std::optional<std::string_view> data) {
  std::string p = "\x15" + str16(method);
  if (data) p += "\x16" + str16(*data);
  return varint(p.size()) + p;
}

// The type byte holds the packet type in its high four bits and the flags in the low four, which
// are zero for the CONNECT and AUTH packets built here.
std::string packet(std::uint8_t type, const std::string& body) {
  return std::string(1, static_cast<char>(type)) + varint(body.size()) + body;
}

// The parts of a CONNACK or AUTH that the tests look at. The optionals keep a property that was
// not sent apart from one sent empty, which the test without a server-final message relies on.
struct Packet {
  std::uint8_t type = 0;
  std::uint8_t reason = 0;
  std::optional<std::string> authMethod;
  std::optional<std::string> authData;
};

// One raw connection, closed with the object. The caller drives the order: connect() first, then
// read() and auth() in turn, since nothing here runs in the background or answers by itself.
class MqttWire {
 public:
  explicit MqttWire(int port) : fd_(dial(port)) {}
  ~MqttWire() { ::close(fd_); }

  // Protocol version 5, then flags 0x82 for a user name and a clean start, then a keep-alive of 30
  // seconds. The keep-alive needs the explicit length because its first byte is NUL and would end
  // a plain literal. The empty string after the properties is the client id, which leaves the
  // broker to assign one. No password is sent; the proof travels in the authentication data.
  void connect(std::string_view user, std::string_view method, std::string_view data) {
    std::string body = str16("MQTT") + "\x05" + "\x82" + std::string("\x00\x1e", 2) + authProperties(method, data) +
                       str16("") + str16(user);
    send(packet(0x10, body));
  }
  void auth(std::uint8_t reason, std::string_view method, std::optional<std::string_view> data) {
    send(packet(0xF0, std::string(1, static_cast<char>(reason)) + authProperties(method, data)));
  }
  // The next CONNACK or AUTH; nothing when the broker closed the connection.
  std::optional<Packet> read() {
    std::uint8_t h;
    if (!readExact(&h, 1)) return std::nullopt;
    // The reverse of varint(): each byte adds its low seven bits times a growing power of 128, so
    // C1 02 gives 65 + 2 * 128 = 321.
    std::size_t len = 0, mult = 1;
    for (;;) {
      std::uint8_t b;
      if (!readExact(&b, 1)) return std::nullopt;
      len += (b & 127) * mult;
      mult *= 128;
      if (!(b & 128)) break;
    }
    std::string body(len, '\0');
    if (len && !readExact(body.data(), len)) return std::nullopt;
    Packet p;
    // Masks off the flag bits, so callers compare with 0x20 for CONNACK and 0xF0 for AUTH.
    p.type = h & 0xF0;
    std::size_t i = p.type == 0x20 ? 1 : 0;  // CONNACK: acknowledge flags first
    // An AUTH may leave out its reason and properties, in which case the reason stays 0, meaning
    // success.
    if (i < body.size()) p.reason = static_cast<std::uint8_t>(body[i++]);
    if (i < body.size()) parseProperties(body, i, p);
    return p;
  }

 private:
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. A short write counts as a failure too, and both throw.
  void send(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }
  // TCP may deliver a packet in pieces, so this loops until n bytes are in. End of stream, an
  // error and the receive timeout all give false.
  bool readExact(void* dst, std::size_t n) {
    auto* p = static_cast<char*>(dst);
    while (n) {
      auto got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Walks the properties from i and keeps the two authentication ones. The others must still be
  // stepped over by their exact size, as a property carries no overall length and one wrong step
  // would misread all that follow.
  static void parseProperties(const std::string& b, std::size_t& i, Packet& p) {
    std::size_t len = 0, mult = 1;
    for (;;) {
      auto c = static_cast<std::uint8_t>(b.at(i++));
      len += (c & 127) * mult;
      mult *= 128;
      if (!(c & 128)) break;
    }
    // The length counts from just after itself, so the end can be fixed only once its own bytes
    // have been read.
    auto end = i + len;
    auto u16 = [&] {
      std::size_t v = (static_cast<std::uint8_t>(b.at(i)) << 8) | static_cast<std::uint8_t>(b.at(i + 1));
      i += 2;
      return v;
    };
    // The length is read in a statement of its own because u16() moves i, and substr must start
    // after those two bytes.
    auto text = [&] {
      auto n = u16();
      auto s = b.substr(i, n);
      i += n;
      return s;
    };
    while (i < end) {
      auto id = static_cast<std::uint8_t>(b.at(i++));
      switch (id) {
        case 0x15: p.authMethod = text(); break;
        case 0x16: p.authData = text(); break;
        case 0x12:
        case 0x1A:
        case 0x1C:
        case 0x1F: text(); break;
        // A user property is a pair of strings, name and value, so two are skipped.
        case 0x26:
          text();
          text();
          break;
        case 0x13:
        case 0x21:
        case 0x22: i += 2; break;
        case 0x11:
        case 0x27: i += 4; break;
        default: i += 1; break;  // the one-byte flags
      }
    }
  }

  int fd_;
};

// What one login attempt produced. An empty packet shows how far the exchange got, and the client
// is kept so that tests can compare its nonce and expected server-final message with what the
// broker sent.
struct ScramOutcome {
  explicit ScramOutcome(ScramClient c) : client(std::move(c)) {}
  std::optional<Packet> first;  // the AUTH with server-first (or an early CONNACK)
  std::optional<Packet> reply;  // the answer to the client-final message
  std::optional<Packet> last;   // the CONNACK after a server error, if any
  ScramClient client;
};

// CONNECT with client-first, then the client-final message computed from the server-first.
ScramOutcome scramLogin(int port, const std::string& user, const std::string& password) {
  ScramOutcome o(ScramClient(EVP_sha512(), user, password));
  MqttWire w(port);
  w.connect(user, "SCRAM-SHA-512", o.client.clientFirst());
  o.first = w.read();
  // A refusal at this stage is a CONNACK, not an AUTH. The outcome then goes back with reply and
  // last empty, and the refusal itself is in first.
  if (!o.first || o.first->type != 0xF0 || !o.first->authData) return o;
  w.auth(kContinue, "SCRAM-SHA-512", o.client.clientFinal(*o.first->authData));
  o.reply = w.read();
  if (o.reply && o.reply->type == 0xF0) {
    // The server's error message: answer as a client that gives up does, with no data.
    w.auth(kContinue, "SCRAM-SHA-512", std::nullopt);
    o.last = w.read();
  }
  return o;
}

// ---- the account API over HTTP ----

struct HttpAnswer {
  // Stays 0 when no usable status line arrived, so a dropped connection fails a status check
  // rather than passing for an answer.
  int status = 0;
  std::string body;
};

// Sends one request on a fresh connection and reads until the server closes it, which is why the
// request asks for "Connection: close". An empty key leaves the Authorization header out, as the
// test without credentials needs.
HttpAnswer httpPost(const std::string& base, const std::string& target, const std::string& body, const std::string& key,
                    const std::string& secret) {
  int fd = dial(portOf(base));
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!key.empty()) req += "Authorization: Basic " + b64(key + ":" + secret) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  HttpAnswer a;
  // In "HTTP/1.1 201 Created" the status starts at index 9, after the version and a space.
  if (in.size() > 12) a.status = std::stoi(in.substr(9, 3));
  auto end = in.find("\r\n\r\n");
  if (end != std::string::npos) a.body = in.substr(end + 4);
  return a;
}

// Percent-encodes the colon and nothing else: "password_based:mysql" becomes
// "password_based%3Amysql" in the path.
std::string usersPath(const std::string& authnId) {
  std::string out;
  for (char c : authnId) out += c == ':' ? std::string("%3A") : std::string(1, c);
  return "/api/v5/authentication/" + out + "/users";
}

// The id and password are pasted into the JSON unescaped, so callers pass text without quotes or
// backslashes.
HttpAnswer createAccount(const TestBroker& b, const std::string& user, const std::string& password) {
  return httpPost(b.apiAddress(), usersPath(b.options().authnId),
                  R"({"user_id":")" + user + R"(","password":")" + password + R"("})", b.options().apiKey,
                  b.options().apiSecret);
}

// ---- devices, with libmosquitto over MQTT 5 ----

class Device {
 public:
  Device() {
    // A function-local static runs the library's global setup once per process, before the first
    // mosquitto_new, however many devices the tests create.
    static const int init = mosquitto_lib_init();
    (void)init;
    // No id with a clean session lets the library or broker choose one, so devices do not push
    // each other off. The object's own address is the callback argument, so a Device must stay
    // where it was built.
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The callbacks run on the library's network thread, while the test waits in the methods
    // below. Each one therefore changes state under mu_ and then wakes the waiter.
    mosquitto_connect_v5_callback_set(m_, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
      auto* d = static_cast<Device*>(self);
      std::lock_guard l(d->mu_);
      d->connack_ = rc;
      d->cv_.notify_all();
    });
    mosquitto_subscribe_v5_callback_set(m_,
                                        [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
                                          auto* d = static_cast<Device*>(self);
                                          std::lock_guard l(d->mu_);
                                          ++d->subacks_;
                                          d->cv_.notify_all();
                                        });
    mosquitto_message_v5_callback_set(
        m_, [](mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property*) {
          auto* d = static_cast<Device*>(self);
          std::lock_guard l(d->mu_);
          d->received_.emplace_back(msg->topic);
          d->cv_.notify_all();
        });
  }
  ~Device() {
    // The network thread ends on its own once the DISCONNECT is out; forcing it (a thread
    // cancellation) could leave the library's mutexes locked when they are destroyed.
    mosquitto_disconnect(m_);
    // Waits for the network thread to finish, so no callback can touch the mutex or the other
    // members once destruction goes on.
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }

  // The CONNACK reason code, or -1 when none came.
  int connect(int port, const std::string& user, const std::string& password) {
    mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    if (mosquitto_connect_bind_v5(m_, "127.0.0.1", port, 30, nullptr, nullptr) != MOSQ_ERR_SUCCESS) return -1;
    mosquitto_loop_start(m_);
    // connack_ is never cleared, so the wait is meaningful for one connect per Device; the tests
    // make a new Device for each login.
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return connack_.has_value(); });
    return connack_.value_or(-1);
  }
  // True once a SUBACK has arrived; the codes inside it are not looked at. The count is not reset,
  // so a second call on the same Device would not wait for its own answer.
  bool subscribe(const std::string& filter) {
    mosquitto_subscribe_v5(m_, nullptr, filter.c_str(), 1, 0, nullptr);
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return subacks_ > 0; });
  }
  // Queues the message at QoS 1, not retained, and returns without waiting for the
  // acknowledgement. A subscriber must already be in place to get it.
  void publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false,
                         nullptr);
  }
  // Gives the topic of the first message, not its payload, and leaves it in the list, so calling
  // again returns the same one.
  std::optional<std::string> waitMessage() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return !received_.empty(); })) return std::nullopt;
    return received_.front();
  }

 private:
  mosquitto* m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> connack_;
  int subacks_ = 0;
  std::vector<std::string> received_;
};

// ---- the tests ----

TEST(BrokerScram, ServiceLoginCarriesTheServerFinalMessage) {
  TestBroker broker;
  auto o = scramLogin(broker.port(), broker.options().username, broker.options().password);
  ASSERT_TRUE(o.first) << broker.log();
  EXPECT_EQ(o.first->type, 0xF0);
  EXPECT_EQ(o.first->reason, kContinue);
  EXPECT_EQ(o.first->authMethod, "SCRAM-SHA-512");
  auto serverFirst = scramAttributes(*o.first->authData);
  // The server must extend the client's nonce with a part of its own: the same beginning, but
  // longer. An echoed nonce would pass this check and fail the next.
  EXPECT_TRUE(serverFirst['r'].starts_with(o.client.clientNonce));
  EXPECT_GT(serverFirst['r'].size(), o.client.clientNonce.size());
  EXPECT_EQ(serverFirst['i'], "4096");

  ASSERT_TRUE(o.reply) << broker.log();
  EXPECT_EQ(o.reply->type, 0x20);
  EXPECT_EQ(o.reply->reason, 0x00);
  EXPECT_EQ(o.reply->authMethod, "SCRAM-SHA-512");
  // The server's proof that it knows the account too. It comes in the successful CONNACK, not in a
  // separate AUTH.
  EXPECT_EQ(o.reply->authData, o.client.expectedServerFinal);
}

TEST(BrokerScram, RefusedLogins) {
  TestBroker broker;
  {
    SCOPED_TRACE("wrong password: the server's error, then Not authorized");
    auto o = scramLogin(broker.port(), broker.options().username, "not-the-password");
    ASSERT_TRUE(o.reply);
    EXPECT_EQ(o.reply->type, 0xF0);
    EXPECT_EQ(o.reply->reason, kContinue);
    EXPECT_EQ(o.reply->authData, "e=invalid-proof");
    // scramLogin() answered the error with an AUTH without data; only then does the broker send
    // the refusing CONNACK.
    ASSERT_TRUE(o.last);
    EXPECT_EQ(o.last->type, 0x20);
    EXPECT_EQ(o.last->reason, kNotAuthorized);
  }
  {
    SCOPED_TRACE("unknown user: refused at once");
    auto o = scramLogin(broker.port(), "nobody", "x");
    ASSERT_TRUE(o.first);
    EXPECT_EQ(o.first->type, 0x20);
    EXPECT_EQ(o.first->reason, kNotAuthorized);
  }
  {
    SCOPED_TRACE("another method");
    // scramLogin() has its method built in, so this case sends the CONNECT by hand.
    MqttWire w(broker.port());
    w.connect("vask-service", "PLAIN", "x");
    auto p = w.read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, 0x20);
    EXPECT_EQ(p->reason, 0x8C);  // Bad authentication method
  }
  // The broker serves on after the refusals.
  auto o = scramLogin(broker.port(), broker.options().username, broker.options().password);
  ASSERT_TRUE(o.reply);
  EXPECT_EQ(o.reply->reason, 0x00);
}

TEST(BrokerScram, MisbehaviourSwitches) {
  {
    SCOPED_TRACE("no server-final message");
    // The switches are fixed when the broker is built, so each block starts its own, and the scope
    // ends it before the next.
    TestBroker broker({.noServerFinal = true});
    auto o = scramLogin(broker.port(), broker.options().username, broker.options().password);
    ASSERT_TRUE(o.reply);
    EXPECT_EQ(o.reply->type, 0x20);
    EXPECT_EQ(o.reply->reason, 0x00);
    EXPECT_FALSE(o.reply->authData);
  }
  {
    SCOPED_TRACE("wrong server signature");
    TestBroker broker({.badServerSignature = true});
    auto o = scramLogin(broker.port(), broker.options().username, broker.options().password);
    ASSERT_TRUE(o.reply);
    EXPECT_EQ(o.reply->reason, 0x00);
    ASSERT_TRUE(o.reply->authData);
    EXPECT_TRUE(o.reply->authData->starts_with("v="));
    // The message has the usual form and the login is accepted, so only a client that compares the
    // signature notices the difference.
    EXPECT_NE(o.reply->authData, o.client.expectedServerFinal);
  }
  {
    SCOPED_TRACE("1000 iterations, advertised as such");
    TestBroker broker({.iterations = 1000});
    auto o = scramLogin(broker.port(), broker.options().username, broker.options().password);
    ASSERT_TRUE(o.first && o.first->authData);
    EXPECT_EQ(scramAttributes(*o.first->authData)['i'], "1000");
    // The account really is a 1000-iteration one: a client that does not refuse it gets in.
    ASSERT_TRUE(o.reply);
    EXPECT_EQ(o.reply->reason, 0x00);
    EXPECT_EQ(o.reply->authData, o.client.expectedServerFinal);
  }
}

TEST(BrokerAccounts, ApiAnswers) {
  TestBroker broker;
  auto& opt = broker.options();
  const std::string path = usersPath(opt.authnId);
  const std::string body = R"({"user_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","password":"pw-1"})";
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string key;
    std::string secret;
    int status;
    std::string answer;
  };
  // The order matters: the first case creates the account that the second finds in place. The
  // second also shows that the encoded and the plain colon reach the same authenticator.
  const Case cases[] = {
      {"created", path, body, opt.apiKey, opt.apiSecret, 201,
       R"({"user_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","is_superuser":false})"},
      {"exists (colon sent as it is)", "/api/v5/authentication/" + opt.authnId + "/users", body, opt.apiKey,
       opt.apiSecret, 409, R"({"code":"ALREADY_EXISTS","message":"User already exist"})"},
      {"no credentials", path, body, "", "", 401, ""},
      {"wrong secret", path, body, opt.apiKey, "wrong", 401, ""},
      {"unknown authenticator", usersPath("password_based:mysql"), body, opt.apiKey, opt.apiSecret, 404, ""},
      {"no password", path, R"({"user_id":"x"})", opt.apiKey, opt.apiSecret, 400, ""},
      {"not JSON", path, "user_id=x", opt.apiKey, opt.apiSecret, 400, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = httpPost(broker.apiAddress(), c.target, c.body, c.key, c.secret);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty answer means that only the status is checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
  }
}

TEST(BrokerAccounts, DeviceLoginsSurviveARestart) {
  TestBroker broker;
  ASSERT_EQ(createAccount(broker, "01MYC8XHOJFAF5JIKZR12K9UOW", "device-pw").status, 201);
  {
    Device d;
    EXPECT_EQ(d.connect(broker.port(), "01MYC8XHOJFAF5JIKZR12K9UOW", "device-pw"), 0);
  }
  // A known user with a wrong password, then an unknown user with a password that is valid
  // elsewhere. Both must give the same code.
  for (auto [user, password] : {std::pair{"01MYC8XHOJFAF5JIKZR12K9UOW", "wrong"}, std::pair{"unknown", "device-pw"}}) {
    Device d;
    EXPECT_EQ(d.connect(broker.port(), user, password), kNotAuthorized) << user;
  }

  auto port = broker.port();
  broker.stop();
  broker.start();
  // The port must survive the restart, as clients that reconnect keep using the old one.
  EXPECT_EQ(broker.port(), port);
  {
    Device d;
    EXPECT_EQ(d.connect(broker.port(), "01MYC8XHOJFAF5JIKZR12K9UOW", "device-pw"), 0) << broker.log();
  }
  // A different password still gives 409, so the restarted broker knows the id and does not
  // overwrite the account.
  EXPECT_EQ(createAccount(broker, "01MYC8XHOJFAF5JIKZR12K9UOW", "other").status, 409);
  // An abrupt end loses nothing either: the record was synced before the 201.
  ASSERT_EQ(createAccount(broker, "01ARZ3NDEKTSV4RRFFQ69G5FAW", "device-pw-2").status, 201);
  broker.kill();
  broker.start();
  Device d;
  EXPECT_EQ(d.connect(broker.port(), "01ARZ3NDEKTSV4RRFFQ69G5FAW", "device-pw-2"), 0) << broker.log();
}

TEST(BrokerAccounts, AuthenticatedClientsMayUseEveryTopic) {
  TestBroker broker;
  ASSERT_EQ(createAccount(broker, "dev-a", "pw-a").status, 201);
  ASSERT_EQ(createAccount(broker, "dev-b", "pw-b").status, 201);
  Device a, b;
  ASSERT_EQ(a.connect(broker.port(), "dev-a", "pw-a"), 0);
  ASSERT_EQ(b.connect(broker.port(), "dev-b", "pw-b"), 0);
  // A shared subscription: "prod" names the group and the rest is the filter, whose + matches
  // "dev-b". Waiting for the SUBACK before publishing matters, since the message is not retained.
  ASSERT_TRUE(a.subscribe("$share/prod/doubao/sauc/+/req"));
  b.publish("doubao/sauc/dev-b/req", "hello");
  // The message arrives under its real topic, without the $share prefix. dev-a receives what dev-b
  // sent, so access is not tied to the user's own id.
  EXPECT_EQ(a.waitMessage(), "doubao/sauc/dev-b/req");
}

TEST(DevstackBroker, ServesTheServiceAndDevices) {
  auto env = brokerEnv();
  // Must come before the first use of env, which is empty when no such broker is configured.
  VASK_REQUIRE_SERVICE(env, "the development broker");
  auto o = scramLogin(portOf(env->address), env->username, env->password);
  ASSERT_TRUE(o.reply);
  EXPECT_EQ(o.reply->reason, 0x00);
  EXPECT_EQ(o.reply->authData, o.client.expectedServerFinal);

  // A user id no other run has made.
  auto user = "itest-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto a = httpPost(env->apiAddress, usersPath(env->authnId), R"({"user_id":")" + user + R"(","password":"pw"})",
                    env->apiKey, env->apiSecret);
  // This broker outlives the test and the account is not removed, so a reused id would find it
  // already there.
  ASSERT_EQ(a.status, 201) << a.body;
  Device d;
  EXPECT_EQ(d.connect(portOf(env->address), user, "pw"), 0);
}

}  // namespace
}  // namespace vask::test
