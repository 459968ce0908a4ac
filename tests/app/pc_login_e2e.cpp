// PC login end to end: the real binary with the development broker, Redis and PostgreSQL; a PC
// that opens a session over HTTP and a phone that confirms it over MQTT, as the two apps do.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"
#include "mqtt/instance.hpp"
#include "net/runtime.hpp"
#include "store/client.hpp"
#include "store/pg_fixture.hpp"
#include "store/postgres.hpp"
#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/raw_redis.hpp"
#include "support/rsa_key.hpp"
#include "support/services.hpp"
#include "support/test_broker.hpp"

namespace vask::test {
namespace {

using namespace std::chrono_literals;
using store::pg::Param;

// A JSON string literal.
std::string jsonText(std::string_view s) {
  std::string out;
  json::appendEscaped(out, s, false);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The PC's description, as the PC app sends it.
std::map<std::string, std::string> pcDevice(const std::string& deviceId, const std::string& appVersion = "2.1.0") {
  return {{"os", "windows"},
          {"osVersion", "11"},
          {"appVersion", appVersion},
          {"networkType", "ethernet"},
          {"deviceModel", "ThinkPad X1"},
          {"deviceId", deviceId},
          {"screenWidth", "2560"},
          {"screenHeight", "1440"},
          {"language", "zh-CN"},
          {"timezone", "Asia/Shanghai"}};
}

// The device object with its members in the documented order (missing ones left out).
std::string deviceJSON(const std::map<std::string, std::string>& d) {
  static const char* order[] = {"os",       "osVersion",   "appVersion",   "networkType", "deviceModel",
                                "deviceId", "screenWidth", "screenHeight", "language",    "timezone"};
  std::string out = "{";
  for (const char* name : order) {
    if (auto it = d.find(name); it != d.end())
      out += (out.size() > 1 ? "," : "") + jsonText(name) + ":" + jsonText(it->second);
  }
  return out + "}";
}

std::string createBody(const std::string& device, const std::string& publicKey) {
  return R"({"id":")" + newID() + R"(","device":)" + device + R"(,"publicKey":)" + jsonText(publicKey) + "}";
}

std::string confirmation(const std::string& userId, const std::string& encryptedPassword) {
  return R"({"userId":)" + jsonText(userId) + R"(,"encryptedPassword":)" + jsonText(encryptedPassword) + "}";
}

std::string confirmTopic(const std::string& loginId) {
  return "pc/login/" + loginId + "/confirm";
}

// The phone's user and its broker password.
struct Phone {
  std::string userId;
  std::string password;
};

class PCLoginE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pcKey_ = new RSAKeyPair(2048);
    phoneKey_ = new RSAKeyPair(2048);
  }
  static void TearDownTestSuite() {
    delete pcKey_;
    delete phoneKey_;
  }

  void SetUp() override {
    VASK_REQUIRE_SERVICE(brokerEnv() && postgresEnv() && redisEnv(), "the broker, PostgreSQL and Redis");
    redis_ = std::make_unique<RawRedis>(redisEnv()->address, env("VASK_REDIS_PASSWORD"));
    db_ = pgConnect();
    ASSERT_TRUE(db_);
  }

  // Every server ends with a clean shut-down (which also fails on a sanitizer report).
  void TearDown() override {
    if (!server_ || !server_->running()) return;
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->waitExit(30s), 0) << server_->output() << readFile(server_->dir() + "/stderr.log");
  }

  void startServer(std::map<std::string, std::string> overrides = {}) {
    const int port = freePort();
    overrides["http.address"] = "\"127.0.0.1:" + std::to_string(port) + "\"";
    server_ = std::make_unique<ServerProcess>(configYaml(overrides));
    ASSERT_TRUE(server_->waitForMessage("HTTP server started", 30s)) << server_->output();
    http_ = std::make_unique<HTTPClient>("127.0.0.1", port, 20s);
  }

  // The phone registers as an app does: its own key, a fresh id, the password decrypted.
  Phone registerPhone() {
    Phone p{newID(), ""};
    const std::string body = R"({"id":")" + p.userId +
                             R"(","device":{"os":"android","osVersion":"14","appVersion":"1.0.0","networkType":"wifi",)"
                             R"("deviceModel":"Pixel 8","deviceId":"phone-)" +
                             newID() +
                             R"(","screenWidth":"1080","screenHeight":"2400","language":"en","timezone":"UTC"}})";
    auto r = http_->request("POST", "/v1/register", {{"X-Client-Public-Key", phoneKey_->publicBase64()}}, body);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
    if (r && r->status == 200) {
      p.password = phoneKey_->decrypt(boost::json::parse(r->body).as_object().at("encryptedPassword").as_string());
    }
    EXPECT_EQ(p.password.size(), 32u);
    return p;
  }

  HTTPResponse post(const std::string& body, HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    auto r = http_->request("POST", "/v1/pc/login", headers, body);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse get(const std::string& loginId, const std::string& what) {
    auto r = http_->get("/v1/pc/login/" + loginId + "/" + what);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  // Opens a session for the PC and returns its login id.
  std::string openSession(const std::string& deviceId, const std::string& publicKey, HeaderList headers = {},
                          const std::string& appVersion = "2.1.0") {
    auto r = post(createBody(deviceJSON(pcDevice(deviceId, appVersion)), publicKey), std::move(headers));
    EXPECT_EQ(r.status, 200) << r.body;
    auto answer = boost::json::parse(r.body).as_object();
    EXPECT_EQ(answer.size(), 1u) << r.body;
    return std::string(answer.at("loginId").as_string());
  }

  std::map<std::string, std::string> hash(const std::string& key) {
    auto items = redis_->array({"HGETALL", key});
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < items.size(); i += 2) out[items[i]] = items[i + 1];
    return out;
  }
  bool exists(const std::string& key) { return redis_->command({"EXISTS", key}) == "1"; }

  // The server's record with this message whose `key` field holds `value`, once it is there.
  std::string record(const std::string& message, const std::string& key, const std::string& value) {
    std::string found;
    eventually([&] {
      for (const auto& line : server_->outputLines()) {
        if (stringField(line, "message") == message && stringField(line, key) == value) {
          found = line;
          return true;
        }
      }
      return false;
    });
    EXPECT_FALSE(found.empty()) << "no record \"" << message << "\" with " << key << "=" << value << "\n"
                                << server_->output();
    return found;
  }

  std::string db(const std::string& sql, std::vector<Param> params) { return pgValue(*db_, sql, std::move(params)); }

  static RSAKeyPair* pcKey_;
  static RSAKeyPair* phoneKey_;
  std::unique_ptr<RawRedis> redis_;
  std::unique_ptr<store::pg::Conn> db_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<HTTPClient> http_;
};

RSAKeyPair* PCLoginE2E::pcKey_ = nullptr;
RSAKeyPair* PCLoginE2E::phoneKey_ = nullptr;

std::string sessionKey(const std::string& id) {
  return "pc:login:" + id;
}
std::string resultKey(const std::string& id) {
  return "pc:login:" + id + ":result";
}

TEST_F(PCLoginE2E, ACreateIsCheckedInOrderThenStoredFor300Seconds) {
  startServer();
  const auto key = pcKey_->publicBase64();
  auto device = pcDevice("pc-" + newID());
  auto without = [&](const char* member) {
    auto d = device;
    d.erase(member);
    return deviceJSON(d);
  };
  const auto withIP = R"({"ip":"6.6.6.6",)" + deviceJSON(device).substr(1);  // registration's member
  RSAKeyPair small(1024);
  const std::pair<std::string, std::string> refused[] = {
      {"", "invalid json: EOF"},
      {"{}", "id is required"},
      {R"({"id":"","device":{},"publicKey":""})", "id is required"},
      {R"({"id":"x"})", "device.os is required"},
      {R"({"id":"x","device":{}})", "device.os is required"},
      {R"({"id":"x","device":)" + without("osVersion") + "}", "device.osVersion is required"},
      {R"({"id":"x","device":)" + without("deviceModel") + "}", "device.deviceModel is required"},
      {R"({"id":"x","device":)" + without("timezone") + "}", "device.timezone is required"},
      {R"({"id":"x","device":)" + deviceJSON(device) + R"(,"publicKey":""})", "publicKey is required"},
      {R"({"id":"x","device":)" + withIP + R"(,"publicKey":"k"})", R"(invalid json: json: unknown field "ip")"},
      {createBody(deviceJSON(device), key) + "{}", "invalid json: trailing data"},
      {createBody(deviceJSON(device), small.publicBase64()),
       "invalid publicKey: rsa public key too small (min 2048 bits)"},
  };
  for (const auto& [body, error] : refused) {
    auto r = post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":)" + jsonText(error) + "}\n") << body;
  }
  auto garbage = post(createBody(deviceJSON(device), "not a key"));
  EXPECT_EQ(garbage.status, 400);
  EXPECT_TRUE(garbage.body.starts_with(R"({"error":"invalid publicKey: )")) << garbage.body;

  // A PEM key is stored exactly as sent, with the address the server saw.
  const auto pem = pcKey_->publicPEM();
  const auto before = unixNow();
  const auto id = openSession(device["deviceId"], pem, {{"X-Real-IP", "198.51.100.23"}});
  const auto after = unixNow();
  EXPECT_EQ(id.size(), 26u);
  EXPECT_TRUE(looksLikeULID(id));
  EXPECT_EQ(parseULID(id).value().str(), id);  // canonical upper-case form

  auto stored = hash(sessionKey(id));
  ASSERT_EQ(stored.size(), 13u);
  const auto createdAt = std::stoll(stored["createdAt"]);
  EXPECT_GE(createdAt, before);
  EXPECT_LE(createdAt, after);
  stored.erase("createdAt");
  auto want = device;
  want["publicKey"] = pem;
  want["pcIP"] = "198.51.100.23";
  EXPECT_EQ(stored, want);
  auto ttl = std::stoi(redis_->command({"TTL", sessionKey(id)}));
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);
  EXPECT_FALSE(exists(resultKey(id)));
  auto created = record("PC login session created", "loginId", id);
  EXPECT_EQ(stringField(created, "deviceId"), device["deviceId"]);
  EXPECT_EQ(stringField(created, "pcIP"), "198.51.100.23");
}

TEST_F(PCLoginE2E, PollAndDeviceAnswers) {
  startServer();
  const auto key = pcKey_->publicBase64();
  const auto id = openSession("pc-" + newID(), key, {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  std::string lower = id;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const std::pair<std::string, int> ids[] = {
      {id.substr(0, 25), 400},    // 25 characters
      {"8" + id.substr(1), 400},  // first character above 7
      {lower, 404},               // passes the lenient check, names no session
      {newID(), 404},             // no such session
  };
  for (const auto& [probe, status] : ids) {
    for (const char* what : {"confirm", "device"}) {
      auto r = get(probe, what);
      EXPECT_EQ(r.status, status) << probe << " " << what;
      EXPECT_EQ(r.body, status == 400 ? "{\"error\":\"invalid login id format\"}\n"
                                      : "{\"error\":\"login session expired or not found\"}\n")
          << probe << " " << what;
    }
  }

  auto pending = get(id, "confirm");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, "{\"status\":\"pending\"}\n");
  auto device = get(id, "device");
  EXPECT_EQ(device.status, 200);
  EXPECT_EQ(device.body, R"({"publicKey":")" + key +
                             R"(","pcIP":"203.0.113.9","deviceModel":"ThinkPad X1","os":"windows","osVersion":"11"})"
                             "\n");
  EXPECT_FALSE(record("PC login device: session info retrieved", "loginId", id).empty());

  // Members left out when empty: a session holding only the key and the address, and a result
  // without an encrypted password.
  const auto bare = newID();
  redis_->command({"HSET", sessionKey(bare), "publicKey", "k<&>", "pcIP", "192.0.2.7"});
  redis_->command({"EXPIRE", sessionKey(bare), "60"});
  EXPECT_EQ(get(bare, "device").body, "{\"publicKey\":\"k\\u003c\\u0026\\u003e\",\"pcIP\":\"192.0.2.7\"}\n");
  redis_->command({"HSET", resultKey(bare), "userId", "01ARZ3NDEKTSV4RRFFQ69G5FAV"});
  EXPECT_EQ(get(bare, "confirm").body, "{\"status\":\"confirmed\",\"userId\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\"}\n");
  EXPECT_TRUE(eventually([&] { return get(bare, "confirm").status == 404; }));
  EXPECT_FALSE(exists(resultKey(bare)));

  // An expired session answers 404, also while a result is still there.
  redis_->command({"HSET", resultKey(id), "userId", "01ARZ3NDEKTSV4RRFFQ69G5FAV", "encryptedPassword", "e"});
  redis_->command({"PEXPIRE", sessionKey(id), "1"});
  ASSERT_TRUE(eventually([&] { return !exists(sessionKey(id)); }));
  EXPECT_EQ(get(id, "confirm").status, 404);
  EXPECT_EQ(get(id, "device").status, 404);
  redis_->command({"DEL", resultKey(id)});
}

// What the two apps do: the PC opens a session and shows its id; the phone reads the PC's key,
// encrypts its password for it and confirms over MQTT; the PC polls, decrypts and signs in to
// the broker as the user; the PC is now a device of the user.
TEST_F(PCLoginE2E, APhoneSignsInAPC) {
  startServer();
  const auto phone = registerPhone();
  DeviceClient phoneMqtt(brokerEnv()->address, phone.userId, phone.password);
  const auto pcDeviceId = "pc-" + newID();

  auto pairOnce = [&](const std::string& pcIP, const std::string& appVersion) {
    // PC: a session, shown as a QR code.
    const auto loginId = openSession(pcDeviceId, pcKey_->publicPEM(), {{"X-Real-IP", pcIP}}, appVersion);
    EXPECT_EQ(get(loginId, "confirm").body, "{\"status\":\"pending\"}\n");

    // Phone: reads the PC, encrypts the password for the PC's key, confirms.
    auto device = get(loginId, "device");
    EXPECT_EQ(device.status, 200);
    const std::string pcKey(boost::json::parse(device.body).as_object().at("publicKey").as_string());
    auto encrypted = crypto::encryptPassword(pcKey, phone.password);
    EXPECT_TRUE(encrypted) << encrypted.error().text();
    phoneMqtt.publish(confirmTopic(loginId), confirmation(phone.userId, encrypted->ciphertext));
    record("PC login: confirm message processed", "loginId", loginId);
    // The PC's description stays readable until the PC has its answer.
    EXPECT_EQ(get(loginId, "device").status, 200);

    // PC: polls until confirmed; the answer is given once.
    HTTPResponse answer;
    EXPECT_TRUE(eventually([&] {
      answer = get(loginId, "confirm");
      return answer.body != "{\"status\":\"pending\"}\n";
    }));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"status":"confirmed","userId":")" + phone.userId + R"(","encryptedPassword":")" +
                               encrypted->ciphertext + "\"}\n");
    EXPECT_TRUE(eventually([&] { return get(loginId, "confirm").status == 404; }));
    EXPECT_EQ(get(loginId, "device").status, 404);
    EXPECT_FALSE(exists(sessionKey(loginId)));
    EXPECT_FALSE(exists(resultKey(loginId)));
    return pcKey_->decrypt(encrypted->ciphertext);
  };

  const auto password = pairOnce("198.51.100.23", "2.1.0");
  ASSERT_EQ(password, phone.password);

  // The PC signs in to the broker as the user: MQTT 5 with SCRAM-SHA-512.
  {
    net::Runtime rt(1, 1);
    config::MQTTConfig mc{brokerEnv()->address, phone.userId, password, 30, std::chrono::seconds(5)};
    auto pc = mqtt::Instance::New(mc, rt);
    auto [ctx, release] = Context::background().withTimeout(10s);
    auto st = pc->Connect(ctx);
    release();
    EXPECT_TRUE(st) << st.error().text();
    pc->markDisconnectedWithReason(0);
    rt.stop();
  }

  const auto rows = [&] { return db("SELECT count(*) FROM devices WHERE device_id = $1", {Param::text(pcDeviceId)}); };
  const auto links = [&] {
    return db(
        "SELECT count(*) FROM user_devices ud JOIN devices d ON d.id = ud.device_id "
        "WHERE ud.user_id = $1 AND d.device_id = $2",
        {Param::text(phone.userId), Param::text(pcDeviceId)});
  };
  EXPECT_EQ(rows(), "1");
  EXPECT_EQ(links(), "1");
  EXPECT_EQ(db("SELECT ip || ' ' || app_version || ' ' || device_model || ' ' || screen_width || ' ' || timezone "
               "FROM devices WHERE device_id = $1",
               {Param::text(pcDeviceId)}),
            "198.51.100.23 2.1.0 ThinkPad X1 2560 Asia/Shanghai");

  // The same PC signs in again from elsewhere with a newer app: its row is updated, not doubled,
  // and linked once.
  EXPECT_EQ(pairOnce("192.0.2.44", "2.2.0"), phone.password);
  EXPECT_EQ(rows(), "1");
  EXPECT_EQ(links(), "1");
  EXPECT_EQ(db("SELECT ip || ' ' || app_version FROM devices WHERE device_id = $1", {Param::text(pcDeviceId)}),
            "192.0.2.44 2.2.0");
}

// Each refused confirmation ends in its one record and saves nothing; nothing is ever published
// in answer, and the encrypted password never reaches the log.
TEST_F(PCLoginE2E, EachConfirmationEndsInItsRecord) {
  startServer();
  auto phone = DeviceClient::create();
  // Everything under the service's topics (not "#": integration tests that run meanwhile use
  // topics of their own on this broker).
  auto observer = DeviceClient::create();
  observer->subscribe("pc/#", 1);
  observer->subscribe("doubao/#", 1);
  std::set<std::string> published;
  auto publish = [&](const std::string& topic, std::string payload) {
    published.insert(topic);
    phone->publish(topic, std::move(payload));
  };
  auto session = [&] { return openSession("pc-" + newID(), pcKey_->publicBase64()); };
  const auto user = newID();
  const std::string secret = "SECRET-" + std::string(100, 'q');

  {  // a topic whose id has 25 characters
    const auto topic = confirmTopic(newID().substr(1));
    publish(topic, confirmation(user, secret));
    EXPECT_EQ(stringField(record("PC login: invalid topic format", "topic", topic), "level"), "warn");
  }
  {  // not JSON
    const auto id = session();
    publish(confirmTopic(id), "not json");
    auto r = record("PC login: invalid payload", "loginId", id);
    EXPECT_EQ(stringField(r, "level"), "error");
    EXPECT_FALSE(stringField(r, "error").empty()) << r;
  }
  {  // trailing data after the value
    const auto id = session();
    publish(confirmTopic(id), confirmation(user, secret) + "x");
    EXPECT_EQ(stringField(record("PC login: invalid payload", "loginId", id), "level"), "error");
    EXPECT_FALSE(exists(resultKey(id)));
  }
  for (const auto& payload :
       std::vector<std::string>{"null", R"({"userId":")" + user + R"("})", confirmation("", secret)}) {
    const auto id = session();
    publish(confirmTopic(id), payload);
    EXPECT_EQ(stringField(record("PC login: missing userId or encryptedPassword", "loginId", id), "level"), "warn")
        << payload;
  }
  {  // a user id that fails the lenient check
    const auto id = session();
    const auto bad = "8" + user.substr(1);
    publish(confirmTopic(id), confirmation(bad, secret));
    auto r = record("PC login: invalid userId", "loginId", id);
    EXPECT_EQ(stringField(r, "level"), "warn");
    EXPECT_EQ(stringField(r, "userId"), bad);
    EXPECT_FALSE(exists(resultKey(id)));
  }
  {  // one byte too many
    const auto id = session();
    publish(confirmTopic(id), confirmation(user, std::string(16385, 'q')));
    EXPECT_EQ(stringField(record("PC login: encryptedPassword too large", "loginId", id), "level"), "warn");
    EXPECT_FALSE(exists(resultKey(id)));
  }
  {  // a session that has expired
    const auto id = session();
    redis_->command({"PEXPIRE", sessionKey(id), "1"});
    ASSERT_TRUE(eventually([&] { return !exists(sessionKey(id)); }));
    publish(confirmTopic(id), confirmation(user, secret));
    auto r = record("PC login: failed to save result", "loginId", id);
    EXPECT_EQ(stringField(r, "level"), "error");
    EXPECT_EQ(stringField(r, "error"), "session not found or expired");
    EXPECT_FALSE(exists(resultKey(id)));
  }
  {  // a user without a row, the largest password, member names in other case, extra members:
     // the PC still gets the confirmation; the device is stored, only its link fails
    const auto id = session();
    const std::string largest = "SECRET-" + std::string(16384 - 7, 'q');
    const auto deviceId = hash(sessionKey(id))["deviceId"];
    publish(confirmTopic(id), R"({"USERID":")" + user + R"(","encryptedpassword":")" + largest + R"(","extra":[1]})");
    auto r = record("PC login: save device failed", "loginId", id);
    EXPECT_EQ(stringField(r, "level"), "warn");
    EXPECT_EQ(stringField(r, "userId"), user);
    EXPECT_EQ(stringField(r, "error"), "link user and device: store: user not found");
    EXPECT_EQ(hash(resultKey(id)),
              (std::map<std::string, std::string>{{"userId", user}, {"encryptedPassword", largest}}));
    EXPECT_EQ(db("SELECT count(*) FROM devices WHERE device_id = $1", {Param::text(deviceId)}), "1");
    EXPECT_EQ(stringField(record("PC login: confirm message processed", "loginId", id), "userId"), user);
    EXPECT_EQ(stringField(record("PC login result saved", "loginId", id), "userId"), user);
  }

  // The observer sees the phone's confirmations and nothing else.
  std::set<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : observer->collect(100ms)) seen.insert(m.topic);
    return seen.size() >= published.size();
  }));
  for (const auto& m : observer->collect(500ms)) seen.insert(m.topic);
  EXPECT_EQ(seen, published);
  EXPECT_EQ(server_->output().find("SECRET-"), std::string::npos) << "an encrypted password was logged";
}

// The device CLI uses one machine id for its registration and its PC login. A confirmation that
// comes while a registration of that device has written its row but not committed it waits for
// the registration's lock, then finds that row: the device keeps one row, linked to the user.
TEST_F(PCLoginE2E, AConfirmationRacingARegistrationOfTheSameDeviceAddsNoSecondRow) {
  startServer();
  const auto phone = registerPhone();
  DeviceClient phoneMqtt(brokerEnv()->address, phone.userId, phone.password);
  const auto deviceId = "machine-" + newID();
  const auto loginId = openSession(deviceId, pcKey_->publicBase64());

  // The registration, held between its write and its commit.
  store::Postgres pg(pgConfig());
  auto [ctx, release] = Context::background().withTimeout(60s);
  ASSERT_TRUE(pg.Connect(ctx));
  auto tx = pg.client()->Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().text();
  ASSERT_TRUE(tx->LockKey(ctx, store::deviceLockKey(deviceId)));
  store::DeviceInfo info{"linux", "6.1", "1.0", "192.0.2.7", "wifi", "Workstation", deviceId, "1", "1", "en", "UTC"};
  ASSERT_TRUE(tx->CreateDevice(ctx, store::DeviceCreate::from(info)));

  phoneMqtt.publish(confirmTopic(loginId), confirmation(phone.userId, pcKey_->encrypt(phone.password)));
  auto processed = [&] {
    for (const auto& line : server_->outputLines()) {
      if (stringField(line, "message") == "PC login: confirm message processed" &&
          stringField(line, "loginId") == loginId)
        return true;
    }
    return false;
  };
  // The confirmation either waits for the lock or (without it) is done already.
  ASSERT_TRUE(eventually(
      [&] {
        return processed() || db("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
                                 "database = (SELECT oid FROM pg_database WHERE datname = current_database())",
                                 {}) != "0";
      },
      30s))
      << server_->output();
  ASSERT_TRUE(tx->Commit(ctx));
  ASSERT_TRUE(eventually(processed, 30s)) << server_->output();
  release();

  EXPECT_EQ(db("SELECT count(*) FROM devices WHERE device_id = $1", {Param::text(deviceId)}), "1");
  EXPECT_EQ(db("SELECT count(*) FROM user_devices ud JOIN devices d ON d.id = ud.device_id "
               "WHERE ud.user_id = $1 AND d.device_id = $2",
               {Param::text(phone.userId), Param::text(deviceId)}),
            "1");
  EXPECT_EQ(server_->output().find("PC login: save device failed"), std::string::npos) << server_->output();
}

TEST_F(PCLoginE2E, WithoutRedisSinceStartUpEveryEndpointAnswers503AfterItsChecks) {
  startServer({{"redis.address", "\"127.0.0.1:1\""}});
  EXPECT_TRUE(server_->waitForMessage("redis unavailable, continue without redis", 5s));
  RSAKeyPair small(1024);
  const auto device = deviceJSON(pcDevice("pc-" + newID()));
  const std::pair<std::string, std::pair<int, std::string>> creates[] = {
      {"{}", {400, "id is required"}},
      {createBody(device, small.publicBase64()), {400, "invalid publicKey: rsa public key too small (min 2048 bits)"}},
      {createBody(device, pcKey_->publicBase64()), {503, "redis unavailable"}},
  };
  for (const auto& [body, want] : creates) {
    auto r = post(body);
    EXPECT_EQ(r.status, want.first) << body;
    EXPECT_EQ(r.body, R"({"error":)" + jsonText(want.second) + "}\n") << body;
  }
  for (const char* what : {"confirm", "device"}) {
    auto bad = get("8" + newID().substr(1), what);
    EXPECT_EQ(bad.status, 400) << what;
    auto r = get(newID(), what);
    EXPECT_EQ(r.status, 503) << what;
    EXPECT_EQ(r.body, "{\"error\":\"redis unavailable\"}\n") << what;
  }
  auto phone = DeviceClient::create();
  const auto id = newID();
  phone->publish(confirmTopic(id), confirmation(newID(), "enc"));
  EXPECT_EQ(stringField(record("PC login: redis unavailable, skip saving result", "loginId", id), "level"), "warn");
}

// The subscription is made again on the new connection after the broker went away.
TEST_F(PCLoginE2E, TheSubscriptionComesBackAfterTheBrokerDropsTheConnection) {
  TestBroker broker;
  startServer({{"mqtt5.address", "\"" + broker.address() + "\""},
               {"mqtt5.username", "\"" + broker.options().username + "\""},
               {"mqtt5.password", "\"" + broker.options().password + "\""}});
  // A phone account on this broker, through its account API.
  const auto user = newID();
  const std::string password = "pw-" + newID();
  {
    HTTPClient api("127.0.0.1", broker.apiPort());
    auto r = api.request(
        "POST", "/api/v5/authentication/" + broker.options().authnId + "/users",
        {{"Authorization", "Basic " + base64Encode(broker.options().apiKey + ":" + broker.options().apiSecret)},
         {"Content-Type", "application/json"}},
        R"({"user_id":")" + user + R"(","password":")" + password + R"("})");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 201) << r->body;
  }

  broker.stop();
  ASSERT_TRUE(server_->waitForMessage("MQTT disconnected, start reconnect loop", 20s)) << server_->output();
  broker.start();
  ASSERT_TRUE(server_->waitForMessage("MQTT reconnected and subscriptions restored", 60s))
      << server_->output() << broker.log();

  const auto id = openSession("pc-" + newID(), pcKey_->publicBase64());
  DeviceClient phone(broker.address(), user, password);
  phone.publish(confirmTopic(id), confirmation(user, "enc"));
  HTTPResponse answer;
  EXPECT_TRUE(eventually([&] {
    answer = get(id, "confirm");
    return answer.body != "{\"status\":\"pending\"}\n";
  })) << server_->output();
  EXPECT_EQ(answer.body, R"({"status":"confirmed","userId":")" + user +
                             R"(","encryptedPassword":"enc"})"
                             "\n");
}

}  // namespace
}  // namespace vask::test
