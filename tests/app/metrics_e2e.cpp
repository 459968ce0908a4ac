// The observability listener end to end: the real binary with `metrics.address` set, on a
// private broker that the test stops and starts. Its counters move with the traffic, and /ready
// follows the broker connection.
#include <gtest/gtest.h>

#include <map>

#include "core/ulid.hpp"
#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_ark.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/test_broker.hpp"

namespace vask::test {
namespace {

using namespace std::chrono_literals;

// Runs the server binary with its metrics listener on, against a broker that belongs to one test,
// and compares what /metrics and /ready report with what the test has just done. The fixture
// starts the broker first, hands its address to the server through the configuration, and waits
// for the listener to answer. One test drives HTTP and MQTT traffic between two scrapes and
// compares the counters; the other stops and restarts the broker while it polls /ready. Samples
// are read out of the exposition text by exact series name.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// The value of the sample written as `series` ("name{labels}" as exposed), or -1 when absent.
double sample(const std::string& text, const std::string& series) {
  // The newline in front and the space behind tie the match to a whole series at the start of a
  // line, so "vask_ready" is found neither in a longer name nor in a "# HELP vask_ready" line.
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the series and the space. With "vask_ready" (10 characters) found at 50,
  // the value starts at 62.
  at += series.size() + 2;
  // When no newline follows, find gives npos and the count is still larger than the rest of the
  // text, so substr takes everything up to the end.
  return std::stod(text.substr(at, text.find('\n', at) - at));
}

class MetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VASK_REQUIRE_SERVICE(postgresEnv(), "PostgreSQL");
    broker_ = std::make_unique<TestBroker>();
    // Both ports are chosen before the server starts because they go into its configuration; the
    // API and the metrics are separate listeners.
    apiPort_ = freePort();
    metricsPort_ = freePort();
    const auto& b = *broker_;
    server_ = std::make_unique<ServerProcess>(configYaml({
        {"http.address", quoted("127.0.0.1:" + std::to_string(apiPort_))},
        {"metrics.address", quoted("127.0.0.1:" + std::to_string(metricsPort_))},
        {"mqtt5.address", quoted(b.address())},
        {"mqtt5.username", quoted(b.options().username)},
        {"mqtt5.password", quoted(b.options().password)},
        {"emqxAPI.address", quoted(b.apiAddress())},
        {"emqxAPI.username", quoted(b.options().apiKey)},
        {"emqxAPI.password", quoted(b.options().apiSecret)},
        {"emqxAPI.id", quoted(b.options().authnId)},
        {"ark.baseURL", quoted(ark_.baseURL())},
    }));
    metrics_ = std::make_unique<HTTPClient>("127.0.0.1", metricsPort_);
    // Any HTTP answer will do here, a 503 included: this waits for the listener, not for
    // readiness.
    ASSERT_TRUE(eventually([&] { return metrics_->get("/ready").has_value(); }, 30s)) << server_->output();
  }

  std::string scrape() {
    auto r = metrics_->get("/metrics");
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result. The empty string returned then makes sample() give -1 for every series.
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r->body;
  }

  // The /ready answer once it has the wanted status (the last one seen otherwise).
  HTTPResponse readyWith(int status, std::chrono::milliseconds limit) {
    HTTPResponse last;
    // The result of the wait is dropped on purpose: the caller checks the status of the returned
    // response, and can print its body when the limit ran out.
    eventually(
        [&] {
          auto r = metrics_->get("/ready");
          // A request that fails leaves the previous answer in place. If none ever succeeds, the
          // caller gets a default-constructed response.
          if (r) last = *r;
          return r && r->status == status;
        },
        limit);
    return last;
  }

  // Members are destroyed in reverse order, so server_ goes before the broker and the fake Ark
  // whose addresses it was given. Keep those two declared above it.
  FakeArk ark_;
  std::unique_ptr<TestBroker> broker_;
  int apiPort_ = 0, metricsPort_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<HTTPClient> metrics_;
};

TEST_F(MetricsE2E, CountersMoveWithTheTraffic) {
  auto before = scrape();
  EXPECT_EQ(sample(before, "vask_mqtt_connected"), 1) << before;
  EXPECT_EQ(sample(before, "vask_ready"), 1);
  EXPECT_EQ(sample(before, R"(vask_dependency_up{dependency="postgresql"})"), 1);
  // -1 means that the series is not exposed at all before its first request, while the outcome and
  // drop-reason series below are there from the start with 0.
  EXPECT_EQ(sample(before, R"(vask_http_requests_total{route="GET /health",code="200"})"), -1);
  EXPECT_EQ(sample(before, R"(vask_optimize_requests_total{outcome="optimized"})"), 0);
  EXPECT_EQ(sample(before, R"(vask_mqtt_router_dropped_total{reason="router queue full"})"), 0);

  // An API request, and one that no route takes.
  HTTPClient api("127.0.0.1", apiPort_);
  ASSERT_EQ(api.get("/health")->status, 200);
  ASSERT_EQ(api.get("/nothing")->status, 404);

  // A text optimisation from a device of this broker.
  const std::string user = newID(), password = "pw-" + newID();
  ASSERT_EQ(createBrokerAccount(broker_->settings(), user, password), 201);
  DeviceClient device(broker_->address(), user, password);
  // Subscribing comes before publishing, or the answer could be sent while nobody listens for it.
  device.subscribe("doubao/optimize/" + user + "/res", 1);
  ark_.reply(FakeArk::completion("rewritten"));
  device.publish("doubao/optimize/" + user + "/req", R"({"request_id":")" + newID() + R"(","text":"hello"})");
  auto answer = device.next(10s);
  ASSERT_TRUE(answer) << server_->output();
  // A request without an id is answered too, and counted as "invalid". Waiting for that answer
  // makes sure the handler has dealt with it before the second scrape.
  device.publish("doubao/optimize/" + user + "/req", R"({"text":"no id"})");
  ASSERT_TRUE(device.next(10s));

  auto after = scrape();
  EXPECT_EQ(sample(after, R"(vask_http_requests_total{route="GET /health",code="200"})"), 1) << after;
  EXPECT_EQ(sample(after, R"(vask_http_requests_total{route="unmatched",code="404"})"), 1);
  EXPECT_EQ(sample(after, R"(vask_http_request_duration_seconds_count{route="GET /health"})"), 1);
  EXPECT_EQ(sample(after, R"(vask_optimize_requests_total{outcome="optimized"})"), 1);
  EXPECT_EQ(sample(after, R"(vask_optimize_requests_total{outcome="invalid"})"), 1);
  // Two requests were published but the count is 1: the invalid one was turned down before the bot
  // was called.
  EXPECT_EQ(sample(after, "vask_bot_request_duration_seconds_count"), 1);
  EXPECT_EQ(sample(after, "vask_mqtt_router_queue_depth"), 0);
  // The scrapes themselves are not API requests.
  EXPECT_EQ(after.find("/metrics"), std::string::npos);
}

TEST_F(MetricsE2E, ReadyFollowsTheBrokerConnection) {
  auto up = readyWith(200, 10s);
  ASSERT_EQ(up.status, 200) << up.body << server_->output();
  // The comparison stops before the value of "redis", so the test passes whether or not a Redis is
  // there.
  EXPECT_TRUE(up.body.starts_with(R"({"ready":true,"mqtt":"up","postgresql":"up","redis":)")) << up.body;
  EXPECT_EQ(up.header("Content-Type"), "application/json; charset=utf-8");

  broker_->stop();
  auto down = readyWith(503, 15s);
  ASSERT_EQ(down.status, 503) << down.body;
  EXPECT_TRUE(down.body.starts_with(R"({"ready":false,"mqtt":"down","postgresql":"up","redis":)")) << down.body;
  auto downScrape = scrape();
  EXPECT_EQ(sample(downScrape, "vask_mqtt_connected"), 0);
  EXPECT_EQ(sample(downScrape, "vask_ready"), 0) << downScrape;
  EXPECT_EQ(sample(downScrape, R"(vask_dependency_up{dependency="mqtt"})"), 0);
  EXPECT_EQ(sample(downScrape, R"(vask_dependency_up{dependency="postgresql"})"), 1);

  broker_->start();
  auto back = readyWith(200, 40s);
  ASSERT_EQ(back.status, 200) << back.body << server_->output();
  // The counter is polled with a new scrape each time, as /ready may turn 200 a little before it
  // moves. It has to be exactly 1: one outage, one reconnect.
  ASSERT_TRUE(eventually([&] { return sample(scrape(), "vask_mqtt_reconnects_total") == 1; }, 10s)) << scrape();
  EXPECT_EQ(sample(scrape(), "vask_mqtt_connected"), 1);
  EXPECT_EQ(sample(scrape(), "vask_ready"), 1);
}

}  // namespace
}  // namespace vask::test
