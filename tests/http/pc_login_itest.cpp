// Recording a PC login confirmation, and the clean-up after the confirmed poll, against the
// devstack's Redis.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <boost/asio/thread_pool.hpp>
#include "core/ulid.hpp"

#include "accounts/pc_login.hpp"
#include "api/api.hpp"
#include "http/harness.hpp"
#include "store/postgres.hpp"
#include "store/redis.hpp"
#include "support/eventually.hpp"
#include "support/raw_redis.hpp"
#include "support/rsa_key.hpp"
#include "support/services.hpp"

namespace vask::http {
namespace {

using namespace std::chrono_literals;
using test::env;

class PCLoginRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    VASK_REQUIRE_SERVICE(test::redisEnv(), "Redis");
    config::RedisConfig cfg;
    cfg.address = test::redisEnv()->address;
    cfg.password = env("VASK_REDIS_PASSWORD");
    cfg.readTimeout = cfg.writeTimeout = cfg.dialTimeout = 3s;
    redis_ = std::make_shared<store::Redis>(cfg);
    ASSERT_TRUE(redis_->Connect());
    login_ = std::make_unique<accounts::PCLogin>(redis_, noDatabase_, pool_, Context::background(), 0);
    raw_ = std::make_unique<test::RawRedis>(cfg.address, cfg.password);
  }
  void TearDown() override {
    if (redis_) redis_->Close();
  }

  // A session as PCLoginCreate leaves it (only the field the endpoints look at).
  std::string openSession() {
    auto id = newID();
    raw_->command({"HSET", accounts::pcLoginSessionKey(id), "publicKey", "key"});
    raw_->command({"EXPIRE", accounts::pcLoginSessionKey(id), "300"});
    return id;
  }
  std::map<std::string, std::string> hash(const std::string& key) {
    auto items = raw_->array({"HGETALL", key});
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < items.size(); i += 2) out[items[i]] = items[i + 1];
    return out;
  }

  std::unique_ptr<test::RawRedis> raw_;
  const Context bg_ = Context::background();
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<store::Redis> redis_;
  // The confirmation's device step is not taken here.
  std::shared_ptr<store::Postgres> noDatabase_ = std::make_shared<store::Postgres>(config::PostgresConfig{});
  std::unique_ptr<accounts::PCLogin> login_;
};

TEST_F(PCLoginRedis, ASaveIsCheckedThenRecordedBesideALiveSession) {
  const auto id = openSession();
  const auto user = newID();
  struct Case {
    std::string loginID, userID, password, error;
  };
  const Case refused[] = {
      {id.substr(1), user, "x", "invalid loginId format"},
      {"8" + id.substr(1), user, "x", "invalid loginId format"},
      {id, user.substr(1), "x", "invalid userId format"},
      {id, "8" + user.substr(1), "x", "invalid userId format"},
      {id, user, std::string(16385, 'p'), "encryptedPassword is too large"},
      {newID(), user, "x", "session not found or expired"},  // no session under this id
  };
  for (const auto& c : refused) {
    auto st = login_->SaveResult(bg_, c.loginID, c.userID, c.password);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(st.error().is(ErrorKind::RedisUnavailable));
    EXPECT_EQ(raw_->command({"EXISTS", accounts::pcLoginResultKey(c.loginID)}), "0") << c.error;
  }

  // An expired session (gone from Redis) refuses the save and nothing is written.
  const auto expired = openSession();
  raw_->command({"PEXPIRE", accounts::pcLoginSessionKey(expired), "1"});
  ASSERT_TRUE(test::eventually([&] { return raw_->command({"EXISTS", accounts::pcLoginSessionKey(expired)}) == "0"; }));
  auto st = login_->SaveResult(bg_, expired, user, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "session not found or expired");
  EXPECT_EQ(raw_->command({"EXISTS", accounts::pcLoginResultKey(expired)}), "0");

  // 16384 bytes are the most a save takes; the result lives 300 s.
  const std::string largest(16384, 'p');
  ASSERT_TRUE(login_->SaveResult(bg_, id, user, largest));
  EXPECT_EQ(hash(accounts::pcLoginResultKey(id)),
            (std::map<std::string, std::string>{{"userId", user}, {"encryptedPassword", largest}}));
  auto ttl = std::stoi(raw_->command({"TTL", accounts::pcLoginResultKey(id)}));
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);

  // A second save overwrites both fields and gives the result its 300 s again; an empty password
  // is taken here (the MQTT handler refuses it before).
  raw_->command({"EXPIRE", accounts::pcLoginResultKey(id), "5"});
  const auto other = newID();
  ASSERT_TRUE(login_->SaveResult(bg_, id, other, ""));
  EXPECT_EQ(hash(accounts::pcLoginResultKey(id)),
            (std::map<std::string, std::string>{{"userId", other}, {"encryptedPassword", ""}}));
  EXPECT_GT(std::stoi(raw_->command({"TTL", accounts::pcLoginResultKey(id)})), 290);
}

TEST_F(PCLoginRedis, WithoutAClientTheSaveFailsAsRedisUnavailable) {
  const auto id = openSession();
  redis_->Close();
  auto st = login_->SaveResult(bg_, id, newID(), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::RedisUnavailable));
  EXPECT_EQ(st.error().text(), "check session exists: redis unavailable: redis client is nil");
}

// The confirmed answer is given once; the keys are then deleted in the background, and shut-down
// can wait for that. Once the application is stopping, a clean-up leaves the keys to expire.
TEST_F(PCLoginRedis, TheConfirmedPollIsCleanedUpInTheBackgroundUntilShutDownBegins) {
  net::Runtime runtime(1, 2);
  auto [appCtx, stop] = Context::background().withCancel();
  auto login = std::make_shared<accounts::PCLogin>(redis_, noDatabase_, runtime.blocking(), appCtx, 0);
  api::Services svc;
  svc.pcLogin = login;
  auto mux = api::NewMux(std::move(svc));
  auto poll = [&](const std::string& id) {
    auto req = test::makeRequest("GET", "/v1/pc/login/" + id + "/confirm");
    return test::serve(*mux, req);
  };
  auto [waitCtx, release] = Context::background().withTimeout(10s);

  const auto id = openSession();
  const auto user = newID();
  auto res = poll(id);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"pending\"}\n");
  ASSERT_TRUE(login->SaveResult(bg_, id, user, "enc"));
  // A HEAD request reads the answer without consuming it: only the PC's GET ends the session.
  auto head = test::makeRequest("HEAD", "/v1/pc/login/" + id + "/confirm");
  res = test::serve(*mux, head);
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(login->WaitCleanups(waitCtx));
  EXPECT_EQ(raw_->command({"EXISTS", accounts::pcLoginSessionKey(id), accounts::pcLoginResultKey(id)}), "2");
  res = poll(id);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"confirmed\",\"userId\":\"" + user + "\",\"encryptedPassword\":\"enc\"}\n");
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
  ASSERT_TRUE(login->WaitCleanups(waitCtx));
  EXPECT_EQ(raw_->command({"EXISTS", accounts::pcLoginSessionKey(id), accounts::pcLoginResultKey(id)}), "0");
  res = poll(id);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"login session expired or not found\"}\n");

  stop();
  const auto late = openSession();
  ASSERT_TRUE(login->SaveResult(bg_, late, user, "enc"));
  EXPECT_EQ(poll(late).status, 200);
  ASSERT_TRUE(login->WaitCleanups(waitCtx));
  EXPECT_EQ(raw_->command({"EXISTS", accounts::pcLoginSessionKey(late), accounts::pcLoginResultKey(late)}), "2");
  release();
  runtime.stop();
}

// One client address holds at most its share of live sessions (each up to ~10 KB in Redis for
// 300 s); a session consumed by its confirmed poll gives its place back; other addresses are not
// affected. Each session has a fresh secret id.
TEST_F(PCLoginRedis, OneAddressHoldsAtMostItsShareOfLiveSessions) {
  net::Runtime runtime(1, 2);
  auto [appCtx, stop] = Context::background().withCancel();
  auto login = std::make_shared<accounts::PCLogin>(redis_, noDatabase_, runtime.blocking(), appCtx, 3);
  api::Services svc;
  svc.pcLogin = login;
  auto mux = api::NewMux(std::move(svc));
  const test::RSAKeyPair key;
  // Addresses of this run only: a set lives 300 s after its last session.
  char group[8];
  std::snprintf(group, sizeof group, "%lx", std::stoul(newSecretID().substr(20), nullptr, 36) % 0xfffe + 1);
  const std::string address = "2001:db8::" + std::string(group);
  const std::string other = "2001:db8:1::" + std::string(group);
  auto create = [&](const std::string& from) {
    auto req = test::makeRequest("POST", "/v1/pc/login",
                                 R"({"id":"pc","device":{"os":"linux","osVersion":"6.1","appVersion":"1.0",)"
                                 R"("networkType":"ethernet","deviceModel":"ThinkPad","deviceId":"pc-1",)"
                                 R"("screenWidth":"1920","screenHeight":"1080","language":"en","timezone":"UTC"},)"
                                 R"("publicKey":")" +
                                     key.publicBase64() + R"("})");
    req.header.add("X-Real-IP", from);
    return test::serve(*mux, req);
  };
  auto loginId = [](const test::Recorded& r) { return r.body.substr(12, 26); };  // {"loginId":"..."}

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto res = create(address);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
    ids.push_back(loginId(res));
  }
  auto refused = create(address);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many login sessions\"}\n");
  const auto retry = std::stoi(std::string(refused.headers.get("Retry-After")));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 300);
  EXPECT_EQ(create(other).status, 200);

  ASSERT_TRUE(login->SaveResult(bg_, ids[0], newID(), "enc"));
  auto poll = test::makeRequest("GET", "/v1/pc/login/" + ids[0] + "/confirm");
  ASSERT_EQ(test::serve(*mux, poll).status, 200);
  auto [waitCtx, release] = Context::background().withTimeout(10s);
  ASSERT_TRUE(login->WaitCleanups(waitCtx));
  release();
  EXPECT_EQ(create(address).status, 200);
  EXPECT_EQ(create(address).status, 429);

  raw_->command({"DEL", accounts::pcLoginAddressKey(address), accounts::pcLoginAddressKey(other)});
  stop();
  runtime.stop();
}

// What one anonymous client may park in Redis is bounded: each device text and the key.
TEST(PCLoginRequest, EveryStoredTextIsBounded) {
  accounts::PCLoginCreateRequest req{
      "pc",
      {"linux", "6.1", "1.0", "", "ethernet", "ThinkPad", "pc-1", "1920", "1080", "en", "UTC"},
      std::string(8192, 'k')};
  EXPECT_EQ(accounts::validatePCLoginRequest(req), std::nullopt);
  req.device.Timezone = std::string(256, 'z');
  EXPECT_EQ(accounts::validatePCLoginRequest(req), std::nullopt);
  req.device.Timezone.push_back('z');
  EXPECT_EQ(accounts::validatePCLoginRequest(req), "device.timezone is too long");
  req.device.OSVersion = std::string(1 << 20, 'v');
  EXPECT_EQ(accounts::validatePCLoginRequest(req), "device.osVersion is too long");
  req.device.OS.clear();  // a missing member is named before a long one
  EXPECT_EQ(accounts::validatePCLoginRequest(req), "device.os is required");
  req.device = {"linux", "6.1", "1.0", "", "ethernet", "ThinkPad", "pc-1", "1920", "1080", "en", "UTC"};
  req.publicKey.push_back('k');
  EXPECT_EQ(accounts::validatePCLoginRequest(req), "publicKey is too large");
}

}  // namespace
}  // namespace vask::http
