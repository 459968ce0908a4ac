// Redis killed (SIGKILL) and started again while PCs open login sessions and poll them. While it
// is down, the PC login endpoints answer 500 or 503; once it is back they work again without a
// restart of the service. A session opened before the kill is gone afterwards (Redis keeps
// nothing here), so its polls may be answered 404 then, and only then.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <map>
#include <sstream>

#include "chaos/chaos.hpp"
#include "support/config_yaml.hpp"
#include "support/rsa_key.hpp"
#include "support/services.hpp"
#include "support/test_redis.hpp"

namespace vask::test::chaos {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 3;

std::string createBody(const std::string& publicKey) {
  return R"({"id":")" + newID() +
         R"(","device":{"os":"windows","osVersion":"11","appVersion":"2.1.0","networkType":"ethernet",)"
         R"("deviceModel":"ThinkPad X1","deviceId":"pc-)" +
         newID() +
         R"(","screenWidth":"2560","screenHeight":"1440","language":"zh-CN","timezone":"Asia/Shanghai"},)"
         R"("publicKey":")" +
         publicKey + R"("})";
}

// What a PC does: open a session, poll it once, and read it as the phone would.
void pcLogin(HTTPClient& http, const std::string& publicKey, std::vector<Attempt>& out) {
  out.push_back(
      send(http, "create", "", "POST", "/v1/pc/login", {{"Content-Type", "application/json"}}, createBody(publicKey)));
  if (out.back().status != 200) return;
  const auto id = std::string(boost::json::parse(out.back().body).at("loginId").as_string());
  out.back().id = id;
  out.push_back(send(http, "confirm", id, "GET", "/v1/pc/login/" + id + "/confirm"));
  out.push_back(send(http, "device", id, "GET", "/v1/pc/login/" + id + "/device"));
}

TEST(RedisChaos, PCLoginFailsWhileRedisIsDownAndWorksAgainAfterwards) {
  VASK_REQUIRE_SERVICE(postgresEnv(), "PostgreSQL");
  TestRedis redis;
  TestBroker broker;
  RSAKeyPair pcKey(2048);
  const int port = freePort();
  auto overrides = brokerConfig(broker);
  overrides["http.address"] = yamlText("127.0.0.1:" + std::to_string(port));
  overrides["redis.address"] = yamlText(redis.address());
  overrides["redis.password"] = yamlText(redis.password());
  ServerProcess server(configYaml(overrides));
  ASSERT_TRUE(server.waitForMessage("HTTP server started", 60s)) << server.output();

  Load load(kThreads, port,
            [pub = pcKey.publicBase64()](HTTPClient& http, std::vector<Attempt>& out) { pcLogin(http, pub, out); });
  auto okCount = [](const std::vector<Attempt>& as) {
    int ok = 0;
    for (const auto& a : as) ok += a.status == 200;
    return ok;
  };
  ASSERT_TRUE(load.waitFor([&](const auto& as) { return okCount(as) >= 6 * kThreads; }, 60s)) << server.output();

  const auto killing = Clock::now();
  redis.kill();
  const auto down = Clock::now();
  // Down for a second at least, and for a few requests of each thread.
  EXPECT_TRUE(load.waitFor(
      [&](const auto& as) {
        return Clock::now() - down > 1s && sentAndAnsweredBetween(as, down, Clock::now()).size() >= 4 * kThreads;
      },
      30s));
  ASSERT_TRUE(server.running()) << server.output();
  const auto restarting = Clock::now();
  ASSERT_NO_THROW(redis.start());
  const auto up = Clock::now();

  // Recovered: the last requests, all sent after the restart, are answered 200.
  auto recovered = [&](const std::vector<Attempt>& as) { return lastAnswered200(as, up, 3 * kThreads); };
  const bool recoveredInTime = load.waitFor(recovered, 60s);
  load.stop();
  ASSERT_TRUE(server.running()) << server.output();
  EXPECT_TRUE(recoveredInTime) << server.output();
  const auto attempts = load.attempts();

  // When each session was opened: one opened before the restart may be gone afterwards.
  std::map<std::string, Clock::time_point> opened;
  for (const auto& a : attempts)
    if (a.kind == "create" && a.status == 200) opened[a.id] = a.answered;
  std::map<std::string, std::map<int, int>> statuses;  // kind -> status -> count
  double firstOkAfter = -1;
  for (const auto& a : attempts) {
    ++statuses[a.kind][a.status];
    if (a.sent > up && a.status == 200 && firstOkAfter < 0) firstOkAfter = seconds(a.answered - up);
    if (a.status == 200 || a.status == 500 || a.status == 503) {
      if (a.kind == "confirm" && a.status == 200) {
        EXPECT_EQ(a.body, "{\"status\":\"pending\"}\n") << a.id;
      }
      continue;
    }
    const bool lostWithRedis = a.status == 404 && a.kind != "create" && opened[a.id] < restarting;
    EXPECT_TRUE(lostWithRedis) << a.kind << " " << a.id << ": " << a.status << " " << a.body;
  }
  const auto downAttempts = sentAndAnsweredBetween(attempts, down, restarting);
  EXPECT_FALSE(downAttempts.empty());
  for (const auto& a : downAttempts)
    EXPECT_TRUE(a.status == 500 || a.status == 503) << a.kind << " " << a.id << ": " << a.status << " " << a.body;

  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(30s), 0) << server.output();

  std::ostringstream line;
  line.precision(2);
  line << std::fixed << "redis killed and started again under PC login load from " << kThreads << " threads: requests "
       << attempts.size();
  for (const auto& [kind, byStatus] : statuses) {
    line << ", " << kind << " (";
    const char* sep = "";
    for (const auto& [status, n] : byStatus) {
      line << sep << (status ? std::to_string(status) : "no answer") << ": " << n;
      sep = ", ";
    }
    line << ")";
  }
  int downFailed = 0;
  for (const auto& a : downAttempts) downFailed += a.status == 500 || a.status == 503;
  line << "; sent and answered while down " << downAttempts.size() << " (500/503: " << downFailed << "); down "
       << seconds(restarting - killing) << " s; first 200 " << firstOkAfter << " s after it was up";
  report(line.str());
}

}  // namespace
}  // namespace vask::test::chaos
