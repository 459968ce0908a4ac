// Recording a PC login confirmation, and the clean-up after the confirmed poll, against the
// devstack's Redis.
#include <gtest/gtest.h>

#include <map>

#include "core/ulid.hpp"
#include "http/api/api.hpp"
#include "http/api/pc_login.hpp"
#include "http/harness.hpp"
#include "store/redis.hpp"
#include "support/eventually.hpp"
#include "support/raw_redis.hpp"
#include "support/services.hpp"

namespace vask::http {
namespace {

using namespace std::chrono_literals;
using test::env;
namespace redis = store::redis;

class PCLoginRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    VASK_REQUIRE_SERVICE(test::redisEnv(), "Redis");
    config::RedisConfig cfg;
    cfg.address = test::redisEnv()->address;
    cfg.password = env("VASK_REDIS_PASSWORD");
    cfg.readTimeout = cfg.writeTimeout = cfg.dialTimeout = 3s;
    ASSERT_TRUE(redis::Init(cfg));
    raw_ = std::make_unique<test::RawRedis>(cfg.address, cfg.password);
  }
  void TearDown() override { redis::Close(); }

  // A session as PCLoginCreate leaves it (only the field the endpoints look at).
  std::string openSession() {
    auto id = newID();
    raw_->command({"HSET", api::pcLoginSessionKey(id), "publicKey", "key"});
    raw_->command({"EXPIRE", api::pcLoginSessionKey(id), "300"});
    return id;
  }
  std::map<std::string, std::string> hash(const std::string& key) {
    auto items = raw_->array({"HGETALL", key});
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < items.size(); i += 2) out[items[i]] = items[i + 1];
    return out;
  }

  std::unique_ptr<test::RawRedis> raw_;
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
    auto st = api::SavePCLoginResult(c.loginID, c.userID, c.password);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(st.error().is(ErrorKind::RedisUnavailable));
    EXPECT_EQ(raw_->command({"EXISTS", api::pcLoginResultKey(c.loginID)}), "0") << c.error;
  }

  // An expired session (gone from Redis) refuses the save and nothing is written.
  const auto expired = openSession();
  raw_->command({"PEXPIRE", api::pcLoginSessionKey(expired), "1"});
  ASSERT_TRUE(test::eventually([&] { return raw_->command({"EXISTS", api::pcLoginSessionKey(expired)}) == "0"; }));
  auto st = api::SavePCLoginResult(expired, user, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "session not found or expired");
  EXPECT_EQ(raw_->command({"EXISTS", api::pcLoginResultKey(expired)}), "0");

  // 16384 bytes are the most a save takes; the result lives 300 s.
  const std::string largest(16384, 'p');
  ASSERT_TRUE(api::SavePCLoginResult(id, user, largest));
  EXPECT_EQ(hash(api::pcLoginResultKey(id)),
            (std::map<std::string, std::string>{{"userId", user}, {"encryptedPassword", largest}}));
  auto ttl = std::stoi(raw_->command({"TTL", api::pcLoginResultKey(id)}));
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);

  // A second save overwrites both fields and gives the result its 300 s again; an empty password
  // is taken here (the MQTT handler refuses it before).
  raw_->command({"EXPIRE", api::pcLoginResultKey(id), "5"});
  const auto other = newID();
  ASSERT_TRUE(api::SavePCLoginResult(id, other, ""));
  EXPECT_EQ(hash(api::pcLoginResultKey(id)),
            (std::map<std::string, std::string>{{"userId", other}, {"encryptedPassword", ""}}));
  EXPECT_GT(std::stoi(raw_->command({"TTL", api::pcLoginResultKey(id)})), 290);
}

TEST_F(PCLoginRedis, WithoutAClientTheSaveFailsAsRedisUnavailable) {
  const auto id = openSession();
  redis::Close();
  auto st = api::SavePCLoginResult(id, newID(), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::RedisUnavailable));
  EXPECT_EQ(st.error().text(), "check session exists: redis unavailable: redis client is nil");
}

// The confirmed answer is given once; the keys are then deleted in the background, and shut-down
// can wait for that. Once the application is stopping, a clean-up leaves the keys to expire.
TEST_F(PCLoginRedis, TheConfirmedPollIsCleanedUpInTheBackgroundUntilShutDownBegins) {
  net::Runtime runtime(1, 2);
  auto [appCtx, stop] = Context::background().withCancel();
  api::Services svc;
  svc.blocking = &runtime.blocking();
  svc.appCtx = appCtx;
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
  ASSERT_TRUE(api::SavePCLoginResult(id, user, "enc"));
  res = poll(id);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"confirmed\",\"userId\":\"" + user + "\",\"encryptedPassword\":\"enc\"}\n");
  ASSERT_TRUE(api::WaitPCLoginCleanups(waitCtx));
  EXPECT_EQ(raw_->command({"EXISTS", api::pcLoginSessionKey(id), api::pcLoginResultKey(id)}), "0");
  res = poll(id);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"login session expired or not found\"}\n");

  stop();
  const auto late = openSession();
  ASSERT_TRUE(api::SavePCLoginResult(late, user, "enc"));
  EXPECT_EQ(poll(late).status, 200);
  ASSERT_TRUE(api::WaitPCLoginCleanups(waitCtx));
  EXPECT_EQ(raw_->command({"EXISTS", api::pcLoginSessionKey(late), api::pcLoginResultKey(late)}), "2");
  release();
  runtime.stop();
}

}  // namespace
}  // namespace vask::http
