// Speech recognition end to end: the real binary, the development broker, a device with its own
// broker account, and the fake SAUC service.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/fake_sauc.hpp"
#include "support/process.hpp"
#include "support/services.hpp"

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
    server_ = std::make_unique<ServerProcess>(configYaml({{"ark.doubao.sauc.url", "\"" + sauc_.url() + "\""}}));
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

  // The device is not told that its stream started (only failures are answered), and audio that
  // overtakes the end of the start finds no session: wait for the service's record.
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
  std::size_t started = 0, dropped = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(c.id.size(), 26u) << c.id;
    send("start", c.id, "0");
    if (c.accepted) {
      ASSERT_NO_FATAL_FAILURE(waitStarted(++started));
      auto s = sauc_.stream(c.id);
      EXPECT_EQ(s.connections, 1) << c.id;
      EXPECT_EQ(s.headers["x-api-connect-id"], c.id);
      EXPECT_EQ(s.headers.count("x-in"), 0u);
    } else {
      ++dropped;
      auto count = [&] {
        std::size_t n = 0;
        for (const auto& l : server_->outputLines())
          n += l.find(R"("message":"SAUC message invalid stream_id, ignored")") != std::string::npos;
        return n;
      };
      for (int i = 0; i < 500 && count() < dropped; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(count(), dropped) << server_->output();
    }
  }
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

TEST_F(SpeechE2E, ShutDownClosesEveryOpenStream) {
  const std::string ids[] = {"01HZXK7Q3M5VB8D9E2F4G6H0S1", "01HZXK7Q3M5VB8D9E2F4G6H0S2", "01HZXK7Q3M5VB8D9E2F4G6H0S3"};
  // One stream that has sent audio, one that has only started, one that sent its final chunk
  // but whose last result the service holds back.
  sauc_.script(ids[2], {.mode = FakeSauc::Mode::NoFinal});
  for (const auto& id : ids) send("start", id, "0");
  ASSERT_NO_FATAL_FAILURE(waitStarted(3));
  send("audio", ids[0], "1", "pcm");
  send("audio", ids[2], "-1", "pcm");
  ASSERT_TRUE(sauc_.waitFor(ids[0], [](const FakeSauc::Stream& s) { return s.audio.size() == 1; }));
  ASSERT_TRUE(sauc_.waitFor(ids[2], [](const FakeSauc::Stream& s) { return s.audio.size() == 1; }));
  for (const auto& id : ids) EXPECT_FALSE(sauc_.stream(id).ended) << id;

  server_->signal(SIGTERM);
  for (const auto& id : ids) {
    EXPECT_TRUE(sauc_.waitFor(id, [](const FakeSauc::Stream& s) { return s.ended; })) << id;
  }
  EXPECT_EQ(server_->waitExit(20s), 0) << server_->output();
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

  // A chunk of a stream that is still starting finds no session; a second start is refused.
  send("audio", held[0], "1", "pcm");
  r = device_->next(10s);
  ASSERT_TRUE(r) << server_->output();
  EXPECT_EQ(r->payload, failure(held[0], "session not found"));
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
