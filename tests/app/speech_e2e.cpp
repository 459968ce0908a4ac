// Speech recognition end to end: the real binary, the development broker, a device with its own
// broker account, and the fake SAUC service.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <map>
#include <thread>

#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/fake_sauc.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/tcp_proxy.hpp"

namespace vask::test {
namespace {

using namespace std::chrono_literals;

std::string result(const std::string& id, const std::string& text, bool final) {
  return R"({"success":true,"text":")" + text + R"(","stream_id":")" + id + R"(","is_intermediate":)" +
         (final ? "false" : "true") + R"(,"is_final":)" + (final ? "true" : "false") + "}";
}
std::string failure(const std::string& id, const std::string& error) {
  return R"({"success":false,"text":"","stream_id":")" + id +
         R"(","is_intermediate":false,"is_final":false,"error":")" + error + R"("})";
}

class SpeechE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VASK_REQUIRE_SERVICE(brokerEnv() && postgresEnv(), "the broker and PostgreSQL");
    ASSERT_NO_FATAL_FAILURE(startServer({}));
  }

  // (Re)starts the server with these configuration keys over the usual ones, and a device.
  void startServer(std::map<std::string, std::string> overrides) {
    overrides.emplace("ark.doubao.sauc.url", "\"" + sauc_.url() + "\"");
    device_.reset();
    server_.reset();
    server_ = std::make_unique<ServerProcess>(configYaml(overrides));
    ASSERT_TRUE(server_->waitForMessage("HTTP server started", 30s)) << server_->output();
    device_ = DeviceClient::create();
    uid_ = device_->username();
    device_->subscribe("doubao/sauc/" + uid_ + "/res", 1);
  }

  void send(const std::string& type, const std::string& id, const std::string& seq, std::string payload = {},
            std::vector<mqtt::UserProperty> extra = {}) {
    std::vector<mqtt::UserProperty> props{{"stream_id", id}, {"type", type}, {"sequence", seq}};
    props.insert(props.end(), extra.begin(), extra.end());
    device_->publish("doubao/sauc/" + uid_ + "/req", std::move(payload), std::move(props));
  }

  // The device's results up to the final one, each a success; the final one, or none when a
  // result takes longer than 15 s.
  std::optional<Received> finalResult() {
    while (auto r = device_->next(15s)) {
      EXPECT_EQ(r->payload.find(R"("success":false)"), std::string::npos) << r->payload;
      if (r->payload.find(R"("is_final":true)") != std::string::npos) return r;
    }
    return std::nullopt;
  }

  // The device is not told that its stream started (only failures are answered): a test that needs
  // the stream open waits for the service's record.
  void waitStarted(std::size_t streams) {
    auto count = [&] {
      std::size_t n = 0;
      for (const auto& l : server_->outputLines())
        n += l.find(R"("message":"SAUC stream started")") != std::string::npos;
      return n;
    };
    for (int i = 0; i < 1000 && count() < streams; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(count(), streams) << server_->output();
  }

  FakeSauc sauc_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<DeviceClient> device_;
  std::string uid_;
};

TEST_F(SpeechE2E, AStreamFromStartToItsFinalResult) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0E1";
  send("start", id, "0");
  ASSERT_NO_FATAL_FAILURE(waitStarted(1));
  const std::string chunks[] = {std::string(6400, 'a'), std::string(6400, 'b'), std::string(100, 'c')};
  const std::string seqs[] = {"1", "2", "-3"};
  for (std::size_t i = 0; i < 3; ++i) send("audio", id, seqs[i], chunks[i]);
  std::vector<Received> got;
  while (got.size() < 3) {
    auto r = device_->next(10s);
    ASSERT_TRUE(r) << server_->output();
    got.push_back(std::move(*r));
  }
  const std::string want[] = {result(id, "heard 6400 bytes", false), result(id, "heard 12800 bytes", false),
                              result(id, "heard 12900 bytes", true)};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].topic, "doubao/sauc/" + uid_ + "/res");
    EXPECT_EQ(got[i].payload, want[i]);
    EXPECT_EQ(got[i].qos, 0);
    EXPECT_EQ(got[i].contentType, "");
    EXPECT_TRUE(got[i].userProperties.empty());
  }
  auto up = sauc_.stream(id);
  EXPECT_EQ(up.sequences, (std::vector<std::int32_t>{2, 3, -4}));
  EXPECT_EQ(up.audio[1], chunks[1]);
  EXPECT_EQ(up.headers["x-api-access-key"], "test-access-token");
  EXPECT_TRUE(sauc_.waitFor(id, [](const FakeSauc::Stream& s) { return s.ended; }));
  // Nothing else: good messages are not answered.
  EXPECT_TRUE(device_->collect(500ms).empty());
}

// A device that uploads a recording faster than real time sends its chunks back to back; they
// reach the service in the order sent, however the router's workers are scheduled.
// A device streams as devices do: "start", then a 200-ms chunk every 200 ms from 200 ms on,
// without waiting for anything, while the speech service takes 0.6 s to answer the upgrade.
// Nothing is refused: the chunks that come while the stream connects are held and reach the
// service first and in order, and the final result arrives.
TEST_F(SpeechE2E, ADeviceThatSendsRightAwayLosesNothingToASlowUpgrade) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0E8";
  sauc_.script(id, {.handshakeDelay = 600ms});
  constexpr int kChunks = 8;
  send("start", id, "0");
  std::vector<std::int32_t> want;
  for (int i = 1; i <= kChunks; ++i) {
    std::this_thread::sleep_for(200ms);  // the device's pace, not a wait for the service
    send("audio", id, std::to_string(i == kChunks ? -i : i), std::string(6400, char('a' + i)));
    want.push_back(i == kChunks ? -(i + 1) : i + 1);
  }
  auto last = finalResult();
  ASSERT_TRUE(last) << server_->output();
  EXPECT_EQ(last->payload, result(id, "heard " + std::to_string(6400 * kChunks) + " bytes", true));
  EXPECT_EQ(sauc_.stream(id).sequences, want);
}

TEST_F(SpeechE2E, ChunksSentBackToBackReachTheServiceInOrder) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0E7";
  send("start", id, "0");
  ASSERT_NO_FATAL_FAILURE(waitStarted(1));
  constexpr int kChunks = 30;  // within the route's 32 in flight
  std::vector<std::int32_t> want;
  for (int i = 1; i <= kChunks; ++i) {
    send("audio", id, std::to_string(i == kChunks ? -i : i), std::string(3200, char('a' + i % 26)));
    want.push_back(i == kChunks ? -(i + 1) : i + 1);
  }
  ASSERT_TRUE(sauc_.waitFor(id, [](const FakeSauc::Stream& s) { return s.ended; })) << server_->output();
  EXPECT_EQ(sauc_.stream(id).sequences, want);
  for (const auto& r : device_->collect(1s))
    EXPECT_EQ(r.payload.find(R"("success":false)"), std::string::npos) << r.payload;
}

// The stream id becomes the X-Api-Connect-Id header of the handshake signed with our key: it
// either arrives there as exactly that one value, or the message is dropped. (Ids with control
// characters never get past this broker, which closes a client that sends them; the handler's
// own table covers them.)
TEST_F(SpeechE2E, AStreamIdArrivesAsOneHeaderOrIsDropped) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {"01HZXK7Q3M5VB8D9E2F4G6H0F1", true},
      {"01hzxk7q3m5vb8d9e2f4g6h0f2", true},
      {"01HZXK7Q3M5VB8D9E2F4G6H0\xc3\xa9", false},
      {"\xc3\xa9HZXK7Q3M5VB8D9E2F4G6H0F3", false},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(c.id.size(), 26u) << c.id;
    send("start", c.id, "0");
    if (!c.accepted) continue;
    ASSERT_NO_FATAL_FAILURE(waitStarted(++started));
    auto s = sauc_.stream(c.id);
    EXPECT_EQ(s.connections, 1) << c.id;
    EXPECT_EQ(s.headers["x-api-connect-id"], c.id);
    EXPECT_EQ(s.headers.count("x-in"), 0u);
  }
  // Messages are handled in the order they arrive: once a start sent after the others has
  // started, the dropped ones were handled, and they never reached the speech service. Their
  // warnings are one record a second at most (the rest counted in the next one's "suppressed").
  send("start", "01HZXK7Q3M5VB8D9E2F4G6H0F9", "0");
  ASSERT_NO_FATAL_FAILURE(waitStarted(++started));
  for (const auto& c : cases) {
    if (!c.accepted) {
      EXPECT_EQ(sauc_.stream(c.id).connections, 0) << c.id;
    }
  }
  std::size_t warned = 0;
  for (const auto& l : server_->outputLines())
    warned += l.find(R"("message":"SAUC message invalid stream_id, ignored")") != std::string::npos;
  EXPECT_EQ(warned, 1u) << server_->output();
  // Dropped messages are never answered.
  EXPECT_TRUE(device_->collect(300ms).empty());
}

TEST_F(SpeechE2E, ProblemsAreAnsweredAtQoS1WithTheSequence) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0E2";
  send("audio", id, "7", "pcm");
  auto r = device_->next(10s);
  ASSERT_TRUE(r) << server_->output();
  EXPECT_EQ(r->payload, failure(id, "session not found"));
  EXPECT_EQ(r->qos, 1);
  EXPECT_EQ(r->contentType, "application/json");
  EXPECT_EQ(r->property("sequence"), "7");

  send("audio", id, "1000001", "pcm");
  r = device_->next(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, failure(id, "sequence out of range"));
  EXPECT_EQ(r->property("sequence"), "1000001");

  // Dropped, never answered: another run mode, no stream id, an unknown type.
  send("start", id, "0", {}, {{"env", "test"}});
  device_->publish("doubao/sauc/" + uid_ + "/req", "", {{"type", "start"}, {"sequence", "0"}});
  send("end", id, "-3");
  EXPECT_TRUE(server_->waitForMessage("SAUC unknown stream message type", 10s));
  EXPECT_TRUE(server_->waitForMessage("SAUC message missing stream_id, ignored", 10s));
  EXPECT_TRUE(device_->collect(500ms).empty());
  EXPECT_EQ(sauc_.stream(id).connections, 0);
}

TEST_F(SpeechE2E, AServiceErrorReachesTheDeviceAsItsText) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0E3";
  sauc_.script(id, {.mode = FakeSauc::Mode::ErrorAfterAudio, .errorCode = 45000081, .errorText = "", .afterFrames = 1});
  send("start", id, "0");
  ASSERT_NO_FATAL_FAILURE(waitStarted(1));
  send("audio", id, "1", "aa");
  ASSERT_TRUE(sauc_.waitFor(id, [](const FakeSauc::Stream& s) { return s.audio.size() == 1; }));
  send("audio", id, "2", "bb");
  auto first = device_->next(10s);
  auto second = device_->next(10s);
  ASSERT_TRUE(first && second) << server_->output();
  EXPECT_EQ(first->payload, result(id, "heard 2 bytes", false));
  EXPECT_EQ(second->payload, failure(id, "等包超时（音频分包间隔过大或网络抖动）"));
  EXPECT_EQ(second->qos, 0);
  // The stream is over: its connection is closed, and more audio is refused.
  EXPECT_TRUE(sauc_.waitFor(id, [](const FakeSauc::Stream& s) { return s.ended; }));
  send("audio", id, "3", "cc");
  auto third = device_->next(10s);
  ASSERT_TRUE(third) << server_->output();
  EXPECT_EQ(third->payload, failure(id, "session closed"));
  EXPECT_EQ(third->property("sequence"), "3");
}

// A shut-down first drains: streams under way go on relaying (a stream whose last chunk comes
// after the signal still gets its final result), a new start is refused, /ready says 503; at the
// drain's budget the streams still open end with "server shutting down". Then the process exits
// with status 0, every stream's connection closed.
TEST_F(SpeechE2E, ShutDownDrainsTheStreamsUnderWay) {
  const int metricsPort = freePort();
  ASSERT_NO_FATAL_FAILURE(
      startServer({{"shutdownDrain", "2s"}, {"metrics.address", "\"127.0.0.1:" + std::to_string(metricsPort) + "\""}}));
  const std::string finishing = "01HZXK7Q3M5VB8D9E2F4G6H0S1", open = "01HZXK7Q3M5VB8D9E2F4G6H0S2",
                    late = "01HZXK7Q3M5VB8D9E2F4G6H0S3";
  for (const auto& id : {finishing, open}) send("start", id, "0");
  ASSERT_NO_FATAL_FAILURE(waitStarted(2));
  send("audio", finishing, "1", "pcm");
  send("audio", open, "1", "pcm");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(device_->next(10s)) << server_->output();  // their first results

  server_->signal(SIGTERM);
  ASSERT_TRUE(server_->waitForMessage("received exit signal, preparing to exit", 10s));
  send("audio", finishing, "-2", "end");
  send("start", late, "9");
  send("audio", late, "1", "pcm");  // its start was refused: the chunk gets no answer of its own
  HTTPClient metrics("127.0.0.1", metricsPort);
  auto ready = metrics.get("/ready");
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_EQ(ready->status, 503);
  EXPECT_NE(ready->body.find(R"("draining":true)"), std::string::npos) << ready->body;

  std::map<std::string, std::vector<std::string>> got;  // by stream
  for (int i = 0; i < 3; ++i) {
    auto r = device_->next(10s);
    ASSERT_TRUE(r) << server_->output();
    got[boost::json::value_to<std::string>(boost::json::parse(r->payload).at("stream_id"))].push_back(r->payload);
  }
  EXPECT_EQ(got[finishing], std::vector<std::string>{result(finishing, "heard 6 bytes", true)});
  EXPECT_EQ(got[open], std::vector<std::string>{failure(open, "server shutting down")});
  EXPECT_EQ(server_->waitExit(15s), 0) << server_->output();
  for (const auto& r : device_->collect(300ms)) {
    got[boost::json::value_to<std::string>(boost::json::parse(r.payload).at("stream_id"))].push_back(r.payload);
  }
  EXPECT_EQ(got[late], std::vector<std::string>{failure(late, "server shutting down")});
  for (const auto& id : {finishing, open}) {
    EXPECT_TRUE(sauc_.waitFor(id, [](const FakeSauc::Stream& s) { return s.ended; })) << id;
  }
  EXPECT_EQ(sauc_.stream(late).connections, 0);
}

// With a session kept at the broker, a stream outlives a cut of the service's connection: the
// chunks the device sends meanwhile wait at the broker, the results wait in the service, and the
// stream ends with every chunk relayed in order and its final result delivered.
TEST_F(SpeechE2E, AStreamOutlivesACutOfTheBrokerConnection) {
  auto broker = brokerEnv();
  TcpProxy proxy(broker->address);
  ASSERT_NO_FATAL_FAILURE(startServer({{"mqtt5.address", "\"" + proxy.address() + "\""},
                                       {"mqtt5.sessionExpiry", "1m"},
                                       {"mqtt5.clientId", "\"vask-e2e-" + std::to_string(::getpid()) + "\""}}));
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0P1";
  constexpr int kChunks = 10;
  send("start", id, "0");
  std::vector<std::int32_t> want;
  for (int i = 1; i <= kChunks; ++i) {
    if (i == 4) {
      ASSERT_EQ(proxy.cut(), 1);
      ASSERT_TRUE(server_->waitForMessage("MQTT disconnected, start reconnect loop", 10s)) << server_->output();
    }
    std::this_thread::sleep_for(100ms);  // the device's pace
    send("audio", id, std::to_string(i == kChunks ? -i : i), std::string(3200, char('a' + i)));
    want.push_back(i == kChunks ? -(i + 1) : i + 1);
  }
  auto last = finalResult();
  ASSERT_TRUE(last) << server_->output();
  EXPECT_EQ(last->payload, result(id, "heard " + std::to_string(3200 * kChunks) + " bytes", true));
  EXPECT_EQ(last->qos, 1) << "with the session kept, the last result goes at QoS 1";
  EXPECT_EQ(sauc_.stream(id).sequences, want);
  EXPECT_TRUE(server_->waitForMessage("MQTT reconnected and subscriptions restored", 10s));
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->waitExit(15s), 0) << server_->output();
}

// A start answers the device only when it fails, and then after the dial, the way every other
// problem is answered.
TEST_F(SpeechE2E, AFailedStartIsAnsweredAtQoS1WithTheSequence) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0F1";
  sauc_.script(id, {.mode = FakeSauc::Mode::RefuseHandshake, .refuseStatus = 401});
  send("start", id, "5");
  auto r = device_->next(10s);
  ASSERT_TRUE(r) << server_->output();
  EXPECT_EQ(r->payload, failure(id, "create doubao connection: websocket dial failed (status=401 Unauthorized, logid=" +
                                        FakeSauc::logIDFor(id) + "): websocket: bad handshake"));
  EXPECT_EQ(r->qos, 1);
  EXPECT_EQ(r->contentType, "application/json");
  EXPECT_EQ(r->property("sequence"), "5");
  EXPECT_TRUE(server_->waitForMessage("SAUC stream start failed", 10s));
  EXPECT_TRUE(device_->collect(500ms).empty());  // answered once
}

// Starts whose dial the service holds take no router slot: with more of them waiting than the
// route admits at once, a running stream's audio is still relayed. Shutting down then ends the
// waiting starts.
TEST_F(SpeechE2E, StartsWaitingOnTheServiceLeaveOtherStreamsFlowing) {
  // One device plays many here: its streams are not held to a device's share.
  ASSERT_NO_FATAL_FAILURE(startServer({{"speech.maxStreamsPerDevice", "64"}}));
  const std::string running = "01HZXK7Q3M5VB8D9E2F4G6H0R1";
  send("start", running, "0");
  ASSERT_NO_FATAL_FAILURE(waitStarted(1));

  std::vector<std::string> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back("01HZXK7Q3M5VB8D9E2F4G6H" + std::to_string(100 + i));
    sauc_.script(held.back(), {.mode = FakeSauc::Mode::HoldHandshake});
  }
  for (const auto& id : held) send("start", id, "0");
  // Every one of them is dialling at the same time.
  for (const auto& id : held) {
    ASSERT_TRUE(sauc_.waitFor(id, [](const FakeSauc::Stream& s) { return s.connections == 1; })) << id;
  }

  send("audio", running, "1", "pcm");
  auto r = device_->next(10s);
  ASSERT_TRUE(r) << server_->output();
  EXPECT_EQ(r->payload, result(running, "heard 3 bytes", false));
  EXPECT_EQ(sauc_.stream(running).audio, std::vector<std::string>{"pcm"});

  // A chunk of a stream that is still starting is held, unanswered; a second start is refused.
  send("audio", held[0], "1", "pcm");
  send("start", held[0], "2");
  r = device_->next(10s);
  ASSERT_TRUE(r) << server_->output();
  EXPECT_EQ(r->payload, failure(held[0], "session already exists: uid=" + uid_ + " streamID=" + held[0]));
  EXPECT_EQ(r->property("sequence"), "2");

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->waitExit(20s), 0) << server_->output();
  EXPECT_TRUE(sauc_.waitFor(running, [](const FakeSauc::Stream& s) { return s.ended; }));
  for (const auto& id : held) sauc_.release(id);
}

}  // namespace
}  // namespace vask::test
