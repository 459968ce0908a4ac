// The readiness probe: what /ready reports, and how often it asks the stores.
#include "app/observability.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace vask::app {
namespace {

using namespace std::chrono_literals;

TEST(Readiness, ReadyNeedsTheBrokerAndPostgreSQLButNotRedis) {
  struct Case {
    bool mqtt, postgresql, redis;
    const char* json;
  };
  const Case cases[] = {
      {true, true, true, R"({"ready":true,"mqtt":"up","postgresql":"up","redis":"up"})"},
      {true, true, false, R"({"ready":true,"mqtt":"up","postgresql":"up","redis":"down"})"},
      {false, true, true, R"({"ready":false,"mqtt":"down","postgresql":"up","redis":"up"})"},
      {true, false, true, R"({"ready":false,"mqtt":"up","postgresql":"down","redis":"up"})"},
  };
  for (const auto& c : cases) {
    Readiness r;
    r.mqtt = c.mqtt;
    r.postgresql = c.postgresql;
    r.redis = c.redis;
    EXPECT_EQ(r.toJSON(), c.json);
  }
}

TEST(Readiness, TheStoresAreAskedAtMostOncePerPeriodTheBrokerEveryTime) {
  std::atomic<bool> broker{true}, db{true};
  std::atomic<int> dbChecks{0}, redisChecks{0};
  auto probe = [&](std::chrono::steady_clock::duration ttl) {
    return ReadinessProbe([&] { return broker.load(); }, [&] { return ++dbChecks, db.load(); },
                          [&] { return ++redisChecks, false; }, ttl);
  };
  auto cached = probe(1h);
  EXPECT_TRUE(cached.check().ready());
  db = false;
  broker = false;
  auto r = cached.check();  // within the period: the stores' last answer, the broker's state now
  EXPECT_FALSE(r.mqtt);
  EXPECT_TRUE(r.postgresql);
  EXPECT_EQ(dbChecks.load(), 1);
  EXPECT_EQ(redisChecks.load(), 1);

  broker = true;
  auto fresh = probe(0s);  // every call past its period: the stores are asked again
  EXPECT_FALSE(fresh.check().ready());
  db = true;
  EXPECT_TRUE(fresh.check().ready());
  EXPECT_EQ(dbChecks.load(), 3);
  EXPECT_EQ(redisChecks.load(), 3);
}

}  // namespace
}  // namespace vask::app
