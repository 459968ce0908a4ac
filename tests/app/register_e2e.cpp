// Device registration end to end: the real binary, the development broker's account API,
// PostgreSQL, and a client that does what an app does with the answer.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <random>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"
#include "mqtt/client.hpp"
#include "mqtt/instance.hpp"
#include "net/runtime.hpp"
#include "store/pg_fixture.hpp"
#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/fake_ark.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/rsa_key.hpp"
#include "support/services.hpp"

namespace vask::test {
namespace {

using namespace std::chrono_literals;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An id whose time lies `offset` away from now.
std::string idAt(std::chrono::milliseconds offset) {
  // One generator per thread, because the concurrent registrations call this from several threads
  // at once and a shared engine would be a data race.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 10> entropy{};
  for (auto& b : entropy) b = static_cast<std::uint8_t>(rng());
  // The random part keeps ids apart that are made within the same millisecond. The offset is in
  // milliseconds here, so idAt(-61s) lies 61000 before now.
  return makeULID(static_cast<std::uint64_t>(nowMs() + offset.count()), entropy).str();
}

std::string deviceJSON(const std::string& deviceId, const std::string& appVersion = "1.0.0",
                       const std::string& os = "android", const std::string& width = "1080") {
  return R"({"os":")" + os + R"(","osVersion":"14","appVersion":")" + appVersion +
         R"(","ip":"6.6.6.6","networkType":"wifi","deviceModel":"Pixel 8","deviceId":")" + deviceId +
         R"(","screenWidth":")" + width + R"(","screenHeight":"2400","language":"en-GB","timezone":"Europe/London"})";
}

// The device is inserted as JSON text, not as a quoted string, so it must be a complete object.
std::string body(const std::string& id, const std::string& device) {
  return R"({"id":")" + id + R"(","device":)" + device + "}";
}

class RegisterE2E : public ::testing::Test {
 protected:
  // One key pair serves the whole suite, as generating a 2048-bit key for each test would be slow.
  static void SetUpTestSuite() { key_ = new RSAKeyPair(2048); }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    VASK_REQUIRE_SERVICE(brokerEnv() && postgresEnv(), "the broker and PostgreSQL");
    ark_ = std::make_unique<FakeArk>();
    // Chosen before the server starts, because both its configuration and the client below need
    // the number.
    port_ = freePort();
    server_ =
        std::make_unique<ServerProcess>(configYaml({{"http.address", "\"127.0.0.1:" + std::to_string(port_) + "\""},
                                                    {"ark.baseURL", "\"" + ark_->baseURL() + "\""}}));
    // The port accepts nothing until the server listens, so requests have to wait for this record.
    ASSERT_TRUE(server_->waitForMessage("HTTP server started", 30s)) << server_->output();
    http_ = std::make_unique<HTTPClient>("127.0.0.1", port_, 20s);
    db_ = pgConnect();
    ASSERT_TRUE(db_);
  }

  // An empty key leaves the header out altogether, which is how the cases reach "clientPublicKey
  // is required".
  Result<HTTPResponse> registerWith(const std::string& json, const std::string& key, HeaderList extra = {}) {
    extra.emplace_back("Content-Type", "application/json");
    if (!key.empty()) extra.emplace_back("X-Client-Public-Key", key);
    return http_->request("POST", "/v1/register", extra, json);
  }
  Result<HTTPResponse> registerNew(const std::string& deviceId, HeaderList extra = {}) {
    return registerWith(body(idAt(0ms), deviceJSON(deviceId)), key_->publicBase64(), std::move(extra));
  }

  std::string value(const std::string& sql, std::vector<store::pg::Param> params = {}) {
    return pgValue(*db_, sql, std::move(params));
  }

  static RSAKeyPair* key_;
  // Declared before the server, so it is destroyed after it: the service's configured upstream
  // stays up while the process runs.
  std::unique_ptr<FakeArk> ark_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<HTTPClient> http_;
  std::unique_ptr<store::pg::Conn> db_;
};

RSAKeyPair* RegisterE2E::key_ = nullptr;

// What a new app does: register, decrypt the password, log in to the broker with SCRAM-SHA-512
// (and with a plain password), and use the service.
TEST_F(RegisterE2E, ANewAppRegistersLogsInAndIsServed) {
  // Two seconds old, as if the request had taken a while; still well inside the minute that is
  // accepted.
  const std::string id = idAt(-2s);
  const std::string deviceId = "dev-" + newID();
  auto r = registerWith(body(id, deviceJSON(deviceId)), key_->publicBase64(), {{"X-Real-IP", "203.0.113.7"}});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 200) << r->body;
  auto answer = boost::json::parse(r->body).as_object();
  ASSERT_EQ(answer.size(), 3u);
  // Compared as raw text because a parsed object would not show the order of the members.
  EXPECT_EQ(r->body.find(R"({"id":")" + id + R"(","encryptedPassword":")"), 0u) << r->body;
  EXPECT_EQ(answer.at("alg"), "RSA-OAEP-SHA256");
  std::string encrypted(answer.at("encryptedPassword").as_string());
  // A 2048-bit key gives 256 bytes of ciphertext, and Base64 turns each started group of 3 into 4
  // characters: 86 groups, 344 characters.
  EXPECT_EQ(encrypted.size(), 344u);

  const auto password = key_->decrypt(encrypted);
  ASSERT_EQ(password.size(), 32u);
  // These 64 characters are the URL-safe Base64 alphabet; none of them needs escaping in JSON.
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // Stored: the hash verifies, the device carries the address the server saw, and is linked.
  auto hash =
      value("SELECT convert_from(hash_password, 'UTF8') FROM users WHERE id = $1", {store::pg::Param::text(id)});
  EXPECT_TRUE(hash.starts_with("16384$8$1$")) << hash;
  // Checks the stored hash against what the app decrypted, so the password delivered and the one
  // stored are the same.
  EXPECT_TRUE(crypto::verifyPassword(hash, password));
  EXPECT_EQ(value("SELECT ip FROM devices WHERE device_id = $1", {store::pg::Param::text(deviceId)}), "203.0.113.7");
  // The join is needed because user_devices.device_id refers to the key of the devices row, while
  // devices.device_id is the text the app sent.
  EXPECT_EQ(value("SELECT count(*) FROM user_devices ud JOIN devices d ON d.id = ud.device_id "
                  "WHERE ud.user_id = $1 AND d.device_id = $2",
                  {store::pg::Param::text(id), store::pg::Param::text(deviceId)}),
            "1");

  // SCRAM-SHA-512 login as the new user, with the service's own MQTT client.
  {
    net::Runtime rt(1, 1);
    // The members follow in order: address, user name, password, keep-alive, dial timeout. The
    // user name at the broker is the registered id.
    config::MQTTConfig mc{brokerEnv()->address, id, password, 30, std::chrono::seconds(5)};
    auto instance = mqtt::Instance::New(mc, rt);
    auto [ctx, release] = Context::background().withTimeout(10s);
    auto st = instance->Connect(ctx);
    release();
    EXPECT_TRUE(st) << st.error().text();
    instance->markDisconnectedWithReason(0);
    rt.stop();
  }

  // A plain login and an optimize request, answered through the service.
  ark_->reply(FakeArk::completion("rewritten"));
  DeviceClient device(brokerEnv()->address, id, password);
  // Subscribed before the request is published, or the answer could be sent before the device
  // listens.
  device.subscribe("doubao/optimize/" + id + "/res");
  device.publish("doubao/optimize/" + id + "/req", R"({"request_id":")" + newID() + R"(","text":"hi"})");
  auto res = device.next(15s);
  ASSERT_TRUE(res) << server_->output();
  EXPECT_NE(res->payload.find(R"("success":true)"), std::string::npos) << res->payload;
}

TEST_F(RegisterE2E, RefusalsInTheOrderOfTheChecks) {
  const auto key = key_->publicBase64();
  const auto dev = deviceJSON("dev-" + newID());
  // A new id for each case, so that no case fails as an existing user or for its age. The ids are
  // made when the table is built, so the whole table has to run within the accepted minute.
  const auto fresh = [] { return idAt(0ms); };
  struct Case {
    std::string name;
    std::string json;
    std::string key;
    int status;
    // Empty when only the status is fixed and the text is left open.
    std::string error;
  };
  // Registered first so that the table has a user that exists already.
  const std::string existing = idAt(0ms);
  {
    auto r = registerWith(body(existing, dev), key);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
  }
  // Several cases carry two faults, and the expected text names the one checked first. Trailing
  // data without a key is a JSON error, a device lacking os and timezone is refused for os, and an
  // existing user with a malformed key gets 409, so the user is looked up before the key is read.
  // An id has 26 characters of 5 bits, 130 in all for 128 bits, so a first character above 7
  // overflows.
  const Case cases[] = {
      {"empty body", "", key, 400, "invalid json: EOF"},
      {"trailing data", body(fresh(), dev) + "{}", "", 400, "invalid json: trailing data"},
      {"unknown member", R"({"id":")" + fresh() + R"(","extra":1})", key, 400,
       R"(invalid json: json: unknown field "extra")"},
      {"short id", body("01ARZ3NDEKTSV4RRFFQ69G5FA", dev), key, 400,
       "invalid json: ulid: bad data size when unmarshaling"},
      {"id above 7", body("8ZZZZZZZZZZZZZZZZZZZZZZZZZ", dev), key, 400,
       "invalid json: ulid: overflow when unmarshaling"},
      {"NUL in a stored text", body(fresh(), deviceJSON("dev\\u0000x")), key, 400,
       R"(invalid json: json: string member "deviceId" holds a NUL character)"},
      {"no key", body(fresh(), dev), "", 400, "clientPublicKey is required"},
      {"key of 8193 bytes", body(fresh(), dev), std::string(8193, 'A'), 400, "clientPublicKey is too large"},
      {"no id", R"({"device":)" + dev + "}", key, 400, "id is required"},
      {"zero id", body("00000000000000000000000000", dev), key, 400, "id is required"},
      {"61 s old", body(idAt(-61s), dev), key, 400, "invalid ulid timestamp"},
      {"11 s ahead", body(idAt(11s), dev), key, 400, "invalid ulid timestamp"},
      {"no device", R"({"id":")" + fresh() + R"("})", key, 400, "device.os is required"},
      {"no timezone",
       body(
           fresh(),
           R"({"os":"a","osVersion":"1","appVersion":"1","networkType":"w","deviceModel":"m","deviceId":"d","screenWidth":"1","screenHeight":"1","language":"en"})"),
       key, 400, "device.timezone is required"},
      {"no os, no timezone",
       body(
           fresh(),
           R"({"osVersion":"1","appVersion":"1","networkType":"w","deviceModel":"m","deviceId":"d","screenWidth":"1","screenHeight":"1","language":"en"})"),
       key, 400, "device.os is required"},
      {"a device text of 257 bytes",
       body(fresh(), deviceJSON("dev-" + newID(), "1.0.0", "android", std::string(257, '9'))), key, 400,
       "device.screenWidth is too long"},
      {"existing user, malformed key", body(existing, dev), "not a key!", 409, "user already exists"},
      {"key of 8192 bytes is read", body(fresh(), dev), std::string(8192, 'A'), 400, ""},
      {"1024-bit key", body(fresh(), dev), RSAKeyPair(1024).publicBase64(), 400,
       "rsa public key too small (min 2048 bits)"},
  };
  for (const auto& c : cases) {
    auto r = registerWith(c.json, c.key);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (!c.error.empty()) {
      EXPECT_EQ(
          r->body, "{\"error\":" +
                       [&] {
                         std::string out;
                         json::Writer w(out);
                         // Writes the text as a JSON string, since some messages contain quotes
                         // themselves, such as unknown field "extra".
                         w.string(c.error);
                         return out;
                       }() +
                       "}\n")
          << c.name;
    } else {
      // With 8192 bytes the key passes the size limit and is refused later for its content; one
      // byte more is "too large".
      EXPECT_EQ(r->body.find("too large"), std::string::npos) << c.name << ": " << r->body;
    }
  }
  // 59 s old still passes, and an id in lower case is answered, stored and given to the broker
  // in upper case.
  auto old = idAt(-59s);
  auto r = registerWith(body(old, dev), key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto upper = idAt(0ms);
  std::string lower = upper;
  // The cast to unsigned char comes first because tolower is undefined for negative values.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  r = registerWith(body(lower, dev), key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body.find(R"({"id":")" + upper + "\""), 0u) << r->body;
  EXPECT_EQ(value("SELECT count(*) FROM users WHERE id = $1", {store::pg::Param::text(upper)}), "1");
  // The account API answers 409 for a name that is taken and 201 for a new one, so this shows that
  // the broker knows the id in upper case.
  EXPECT_EQ(createBrokerAccount(upper, "x"), 409);
}

TEST_F(RegisterE2E, TheBrokersRefusalIsA502WithItsText) {
  const auto id = idAt(0ms);
  // Taking the name at the broker beforehand makes the service's own attempt fail with 409.
  ASSERT_EQ(createBrokerAccount(id, "taken-before"), 201);
  auto r = registerWith(body(id, deviceJSON("dev-" + newID())), key_->publicBase64());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(r->body.starts_with(R"({"error":"emqx create user failed: emqxapi: request failed, status=409 body=)"))
      << r->body;
  // No user row may remain after the refusal, or the id would count as registered without a
  // password ever delivered.
  EXPECT_EQ(value("SELECT count(*) FROM users WHERE id = $1", {store::pg::Param::text(id)}), "0");
}

TEST_F(RegisterE2E, ASecondUserOfADeviceUpdatesItAndIsLinked) {
  const auto deviceId = "dev-" + newID();
  const auto first = idAt(0ms);
  auto r = registerWith(body(first, deviceJSON(deviceId, "1.0.0", "android", "1080")), key_->publicBase64());
  ASSERT_TRUE(r && r->status == 200);
  // Kept to show that the second registration updates the row instead of replacing it.
  const auto created = value("SELECT created_at FROM devices WHERE device_id = $1", {store::pg::Param::text(deviceId)});
  const auto second = idAt(0ms);
  r = registerWith(body(second, deviceJSON(deviceId, "2.0.0", "ios", "720")), key_->publicBase64(),
                   {{"X-Forwarded-For", "198.51.100.9, 10.0.0.1"}});
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  EXPECT_EQ(value("SELECT count(*) FROM devices WHERE device_id = $1", {store::pg::Param::text(deviceId)}), "1");
  // Only the app version and the address take the new values. The os and the screen width stay as
  // first registered, although the second request said ios and 720.
  EXPECT_EQ(value("SELECT app_version || '|' || os || '|' || screen_width || '|' || ip || '|' || created_at "
                  "FROM devices WHERE device_id = $1",
                  {store::pg::Param::text(deviceId)}),
            "2.0.0|android|1080|198.51.100.9|" + created);
  // Both ids may fall in the same millisecond, where the random part decides their order, so the
  // expected text is sorted too rather than taken in order of creation.
  EXPECT_EQ(value("SELECT string_agg(ud.user_id, ',' ORDER BY ud.user_id) FROM user_devices ud "
                  "JOIN devices d ON d.id = ud.device_id WHERE d.device_id = $1",
                  {store::pg::Param::text(deviceId)}),
            std::min(first, second) + "," + std::max(first, second));
}

// Concurrent first registrations of one device: one device row, every user linked to it.
TEST_F(RegisterE2E, ConcurrentFirstRegistrationsOfOneDeviceShareOneRow) {
  const auto deviceId = "dev-" + newID();
  constexpr int kClients = 6;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed,
  // and the results are read after the joins.
  std::vector<int> status(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      // Each thread has a client of its own, so the requests can overlap instead of sharing one
      // connection.
      HTTPClient c("127.0.0.1", port_, 30s);
      auto r = c.request("POST", "/v1/register", {{"X-Client-Public-Key", key_->publicBase64()}},
                         body(idAt(0ms), deviceJSON(deviceId)));
      // -1 marks a request that got no answer at all, as opposed to an HTTP error status.
      status[i] = r ? r->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(status[i], 200) << i;
  EXPECT_EQ(value("SELECT count(*) FROM devices WHERE device_id = $1", {store::pg::Param::text(deviceId)}), "1");
  // One link for each of the six users; a lost race over the device row must not cost any of them
  // theirs.
  EXPECT_EQ(value("SELECT count(*) FROM user_devices ud JOIN devices d ON d.id = ud.device_id WHERE d.device_id = $1",
                  {store::pg::Param::text(deviceId)}),
            std::to_string(kClients));
}

// The broker's account API is needed to start: a missing section or an empty key is fatal.
TEST(RegisterStartUp, AMissingOrIncompleteBrokerAPISectionStopsStartUp) {
  VASK_REQUIRE_SERVICE(brokerEnv() && postgresEnv(), "the broker and PostgreSQL");
  // The overrides replace single keys of an otherwise usual configuration, so each start fails for
  // the one reason given. A password of a single space counts as missing, and an address without a
  // scheme is told apart from an absent one.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"emqxAPI", ""}}, "emqxapi: address is required"},
      {{{"emqxAPI.address", "\"ftp-less-address\""}}, "emqxapi: address must include scheme and host"},
      {{{"emqxAPI.password", "\" \""}}, "emqxapi: username/password is required"},
      {{{"emqxAPI.id", "\"\""}}, "emqxapi: id is required"},
  };
  for (const auto& [overrides, error] : cases) {
    ServerProcess p(configYaml(overrides));
    ASSERT_EQ(p.waitExit(60s), 1) << error << "\n" << p.output();
    std::string fatal;
    // Other records may come before the fatal one, so it is found by its message and not by its
    // position.
    for (const auto& l : p.outputLines()) {
      if (stringField(l, "message") == "failed to initialize service") fatal = l;
    }
    EXPECT_EQ(stringField(fatal, "level"), "fatal") << p.output();
    EXPECT_TRUE(stringField(fatal, "error").starts_with(error)) << fatal;
  }
}

}  // namespace
}  // namespace vask::test
