// Text optimisation end to end: the real binary, the development broker, a device with its own
// broker account, and a fake Ark service.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <map>
#include <thread>

#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/fake_ark.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/services.hpp"

namespace vask::test {
namespace {

using namespace std::chrono_literals;

// Sends text requests over MQTT as a device would and checks the answers, with the server binary
// in between and a fake Ark service standing in for the bot. Each test gets a running server and a
// new device, whose broker username is the third level of its request and answer topics. The fake
// service is told its reply before a request that should reach it, and the requests it records
// show which ones did. Tests that need other settings call startServer again, which replaces both
// server and device.
class OptimizeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VASK_REQUIRE_SERVICE(brokerEnv() && postgresEnv(), "the broker and PostgreSQL");
    ark_ = std::make_unique<FakeArk>();
    ASSERT_NO_FATAL_FAILURE(startServer({}));
  }

  // (Re)starts the server with these configuration keys over the usual ones, and a device.
  void startServer(std::map<std::string, std::string> overrides) {
    // emplace leaves a key alone that is already there, so a value passed in by the caller wins
    // over these defaults.
    overrides.emplace("ark.baseURL", "\"" + ark_->baseURL() + "\"");
    overrides.emplace("ark.bots.id", "\"bot-e2e\"");
    // Both are released before the new ones are built. A plain assignment would construct the new
    // server while the old one was still running, and either could then take the requests.
    device_.reset();
    server_.reset();
    server_ = std::make_unique<ServerProcess>(configYaml(overrides));
    ASSERT_TRUE(server_->waitForMessage("HTTP server started", 30s)) << server_->output();
    device_ = DeviceClient::create();
    uid_ = device_->username();
    device_->subscribe("doubao/optimize/" + uid_ + "/res", 1);
  }

  std::string reqTopic() const { return "doubao/optimize/" + uid_ + "/req"; }
  // Publishes one request and returns the answer's payload (empty when none comes in `wait`).
  std::string ask(const std::string& payload, std::vector<mqtt::UserProperty> props = {},
                  std::chrono::milliseconds wait = 10s) {
    device_->publish(reqTopic(), payload, std::move(props));
    // Takes the next message whatever it answers, so an earlier answer left unread would be
    // mistaken for this one. Read each answer before asking again.
    auto r = device_->next(wait);
    return r ? r->payload : std::string();
  }

  std::unique_ptr<FakeArk> ark_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<DeviceClient> device_;
  std::string uid_;
};

// A well-formed ULID: 26 characters. The handler checks the form, so an arbitrary string would not
// get past validation.
constexpr const char* kRid = "01ARZ3NDEKTSV4RRFFQ69G5FAW";

// The text is pasted in without escaping, so it has to be valid inside a JSON string already: a
// newline is passed as backslash and n, a quote would break the payload.
std::string req(const std::string& text) {
  return std::string(R"({"request_id":")") + kRid + R"(","text":")" + text + R"("})";
}

TEST_F(OptimizeE2E, ADeviceGetsItsTextRewritten) {
  ark_->reply(FakeArk::completion(" rewritten <ok> & fine "));
  // The white space around the text is trimmed on the way to the bot and again on the way back,
  // and the "sequence" property returns unchanged with the answer.
  device_->publish(reqTopic(), req("  hello  "), {{"sequence", "3"}});
  auto r = device_->next(10s);
  ASSERT_TRUE(r) << server_->output();
  EXPECT_EQ(r->topic, "doubao/optimize/" + uid_ + "/res");
  EXPECT_EQ(r->payload,
            std::string(R"({"success":true,"request_id":")") + kRid + R"(","text":"rewritten <ok> & fine"})");
  EXPECT_EQ(r->contentType, "application/json");
  EXPECT_EQ(r->property("sequence"), "3");
  EXPECT_EQ(r->qos, 1);

  auto reqs = ark_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = boost::json::parse(reqs[0].body).as_object();
  EXPECT_EQ(body.size(), 2u) << reqs[0].body;
  EXPECT_EQ(body.at("model"), "bot-e2e");
  EXPECT_EQ(reqs[0].body, R"({"model":"bot-e2e","messages":[{"role":"user","content":"hello"}]})");
}

// The cases before the first reply() are expected to fail validation, so no bot answer is prepared
// for them. From there on each reply is set just before the request that meets it.
TEST_F(OptimizeE2E, AnswersOfTheHandler) {
  const std::string rid = kRid;
  EXPECT_EQ(ask(""), R"({"success":false,"request_id":"","error":"empty payload"})");
  EXPECT_EQ(ask(R"({"request_id":")" + rid + R"(","text":"x","model":"y"})"),
            R"({"success":false,"request_id":"","error":"invalid json"})");
  // Two complete objects in a row: the first was decoded, so its id is known and returned. In the
  // unknown-field case above, the decoding itself failed and the id stays empty.
  EXPECT_EQ(ask(req("x") + req("y")),
            R"({"success":false,"request_id":")" + rid + R"(","error":"invalid json: trailing data"})");
  EXPECT_EQ(ask(R"({"text":"x"})"), R"({"success":false,"request_id":"","error":"request_id is required"})");
  EXPECT_EQ(ask(R"({"request_id":"x","text":"x"})"),
            R"({"success":false,"request_id":"x","error":"invalid request_id"})");
  // The C++ literal holds a backslash and an n, which JSON decodes to a newline. The text is
  // therefore only white space and is empty after trimming.
  EXPECT_EQ(ask(req(" \\n ")), R"({"success":false,"request_id":")" + rid + R"(","error":"text is required"})");
  // One byte over the limit; the request of 16,384 bytes further down is accepted.
  EXPECT_EQ(ask(req(std::string(16385, 'a'))),
            R"({"success":false,"request_id":")" + rid + R"(","error":"text too large"})");
  ark_->reply(FakeArk::completion("done"));
  EXPECT_EQ(ask(req(std::string(16384, 'a'))), R"({"success":true,"request_id":")" + rid + R"(","text":"done"})");
  ark_->reply({401, R"({"error":"bad key"})"});
  // The body is escaped twice: once when it is quoted inside the error text and once when that
  // text becomes a JSON string. A quote in the body thus arrives as three backslashes and a quote.
  EXPECT_EQ(ask(req("x")), R"({"success":false,"request_id":")" + rid +
                               R"(","error":"ark bots http status=401 body=\"{\\\"error\\\":\\\"bad key\\\"}\""})");
  ark_->reply({200, R"({"id":"c-1","choices":[]})"});
  // The expected text contains a parenthesis followed by a quote, which would end a plain raw
  // string, hence the x delimiter.
  EXPECT_EQ(ask(req("x")),
            R"({"success":false,"request_id":")" + rid + R"x(","error":"ark bots empty choices (id=c-1)"})x");
  ark_->reply(FakeArk::completion("   "));
  // A completion of nothing but white space does not count as a failure: the device gets its own
  // text back.
  EXPECT_EQ(ask(req("keep me")), R"({"success":true,"request_id":")" + rid + R"(","text":"keep me"})");
}

TEST_F(OptimizeE2E, ABotSlowerThan15sIsAnAnswer) {
  auto slow = FakeArk::completion("late");
  // The delay lies above the 15 s limit and below the 25 s that the test waits, so the answer seen
  // is the time-out and not the late completion.
  slow.delay = 17s;
  ark_->reply(slow);
  auto answer = ask(req("x"), {}, 25s);
  EXPECT_TRUE(answer.starts_with(std::string(R"({"success":false,"request_id":")") + kRid +
                                 R"(","error":"ark bots http request failed: )"))
      << answer;
}

TEST_F(OptimizeE2E, OnlyRequestsForThisRunModeAndADeviceTopicAreAnswered) {
  ark_->reply(FakeArk::completion("ok"));
  // An empty string from ask() means silence here: a request marked "test" gets no answer at all,
  // not even an error.
  EXPECT_EQ(ask(req("a"), {{"env", "test"}}, 1500ms), "");
  EXPECT_NE(ask(req("b"), {{"env", "prod"}}), "");
  EXPECT_NE(ask(req("c"), {{"env", ""}}), "");
  // A third level that is not a ULID: dropped with a warning, never answered.
  device_->subscribe("doubao/optimize/not-a-ulid/res", 1);
  // The device listens on the matching answer topic, so an answer sent there by mistake would be
  // noticed.
  device_->publish("doubao/optimize/not-a-ulid/req", req("d"));
  EXPECT_FALSE(device_->next(1500ms));
  EXPECT_TRUE(server_->waitForMessage("OPTIMIZE message invalid uid, ignored", 5s));
  // Only "b" and "c" reached the bot; "a" and "d" were dropped before it.
  EXPECT_EQ(ark_->requests().size(), 2u);
}

TEST_F(OptimizeE2E, ShutDownWithARequestInFlightIgnoresFurtherSignals) {
  auto slow = FakeArk::completion("finished");
  slow.delay = 5s;
  ark_->reply(slow);
  device_->publish(reqTopic(), req("x"));
  // Waits up to 200 × 10 ms = 2 s for the request to reach the bot, so that the signal really
  // falls into a call under way.
  for (int i = 0; i < 200 && ark_->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ark_->requests().size(), 1u);
  // The first signal starts the shut-down (the request in flight sees its deadline fire); the
  // rest neither kill the process nor start a second shut-down.
  server_->signal(SIGTERM);
  // Twenty signals 5 ms apart take about 100 ms, so they arrive while the shut-down is under way.
  for (int i = 0; i < 20; ++i) {
    server_->signal(i % 2 ? SIGINT : SIGTERM);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server_->waitExit(20s), 0) << server_->output();
  auto out = server_->output();
  EXPECT_NE(out.find("received exit signal, preparing to exit"), std::string::npos);
  // The first and the last occurrence are the same, so the message was logged once. The check
  // above is needed too, since both searches give npos when it is absent.
  EXPECT_EQ(out.find("received exit signal, preparing to exit"), out.rfind("received exit signal, preparing to exit"));
}

std::string requestWith(const std::string& rid) {
  return R"({"request_id":")" + rid + R"(","text":"x"})";
}

// Requests beyond the optimize window are not lost in silence: each is answered "server busy" with
// its own request id (at QoS 0, so the answer takes no room of the window), the others get their
// text.
TEST_F(OptimizeE2E, RequestsBeyondTheWindowAreAnsweredServerBusy) {
  // This replaces the device as well, so uid_ and the request topic change; publish only after it.
  ASSERT_NO_FATAL_FAILURE(startServer({{"optimize.maxInflight", "2"}}));
  auto slow = FakeArk::completion("done");
  // Long enough for the first two requests to still hold the window when the other three arrive.
  slow.delay = 1500ms;
  ark_->reply(slow);
  std::vector<std::string> rids;
  for (int i = 0; i < 5; ++i) {
    rids.push_back("01ARZ3NDEKTSV4RRFFQ69G5FA" + std::to_string(i));
    device_->publish(reqTopic(), requestWith(rids.back()), {{"sequence", std::to_string(i)}});
  }
  std::map<std::string, std::string> byRid;
  for (int i = 0; i < 5; ++i) {
    auto r = device_->next(10s);
    ASSERT_TRUE(r) << server_->output();
    auto rid = boost::json::value_to<std::string>(boost::json::parse(r->payload).at("request_id"));
    // The id ends in the request's number, so the answer to the id ending in 3 must carry sequence
    // "3". This shows that properties are not mixed up between requests.
    EXPECT_EQ(r->property("sequence"), std::to_string(rid.back() - '0'));
    if (r->payload.find("server busy") != std::string::npos) {
      EXPECT_EQ(r->qos, 0);
    }
    // Answers are collected by id because their order is not fixed: a refusal can overtake a
    // request that waits for the bot.
    byRid[rid] = r->payload;
  }
  int busy = 0, done = 0;
  for (const auto& rid : rids) {
    const auto& a = byRid[rid];
    // Each comparison adds 0 or 1. An id without an answer has an empty entry and adds to neither
    // sum, so 3 and 2 together account for all five.
    busy += a == R"({"success":false,"request_id":")" + rid + R"(","error":"server busy"})";
    done += a == R"({"success":true,"request_id":")" + rid + R"(","text":"done"})";
  }
  EXPECT_EQ(busy, 3);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(ark_->requests().size(), 2u);
}

// At shut-down a request with the bot is waited for within the drain, and one that arrives during
// the drain is refused at once; both are answered before the process exits.
TEST_F(OptimizeE2E, ShutDownFinishesRequestsUnderWayAndRefusesNewOnes) {
  // The drain of 5 s has to be longer than the bot's 2 s, or the first request would be cut short
  // instead of finished.
  ASSERT_NO_FATAL_FAILURE(startServer({{"shutdownDrain", "5s"}}));
  auto slow = FakeArk::completion("finished");
  slow.delay = 2s;
  ark_->reply(slow);
  const std::string first = "01ARZ3NDEKTSV4RRFFQ69G5FA1", second = "01ARZ3NDEKTSV4RRFFQ69G5FA2";
  device_->publish(reqTopic(), requestWith(first));
  for (int i = 0; i < 500 && ark_->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ark_->requests().size(), 1u);
  server_->signal(SIGTERM);
  // The second request may go out only once the shut-down has begun; sent earlier, it could be
  // accepted as a normal one.
  ASSERT_TRUE(server_->waitForMessage("received exit signal, preparing to exit", 10s));
  device_->publish(reqTopic(), requestWith(second));
  std::map<std::string, std::string> byRid;
  for (int i = 0; i < 2; ++i) {
    auto r = device_->next(10s);
    ASSERT_TRUE(r) << server_->output();
    byRid[boost::json::value_to<std::string>(boost::json::parse(r->payload).at("request_id"))] = r->payload;
  }
  EXPECT_EQ(byRid[first], R"({"success":true,"request_id":")" + first + R"(","text":"finished"})");
  EXPECT_EQ(byRid[second], R"({"success":false,"request_id":")" + second + R"(","error":"server shutting down"})");
  EXPECT_EQ(server_->waitExit(15s), 0) << server_->output();
  // Still one request at the bot: the refused one was never passed on.
  EXPECT_EQ(ark_->requests().size(), 1u);
}

}  // namespace
}  // namespace vask::test
