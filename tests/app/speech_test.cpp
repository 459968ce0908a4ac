// The speech handlers against the fake SAUC service (no broker): which messages are dropped, which
// are answered and with what, and what reaches the service and the result sink.
#include "app/speech.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/observability.hpp"
#include "metrics/metrics.hpp"
#include "net/runtime.hpp"
#include "sauc/session_manager.hpp"
#include "support/eventually.hpp"
#include "support/fake_sauc.hpp"
#include "support/log_capture.hpp"

namespace vask::app {
namespace {

using namespace std::chrono_literals;
using test::FakeSauc;

const std::string kUID = "01HZXK7Q3M5VB8D9E2F4G6H0JK";
const std::string kTopic = "doubao/sauc/" + kUID + "/req";

// The direct answer to a failed message.
std::string failure(const std::string& streamID, const std::string& error) {
  return R"({"success":false,"text":"","stream_id":")" + streamID +
         R"(","is_intermediate":false,"is_final":false,"error":")" + error + R"("})";
}

// The "error" member of an answer.
std::string errorOf(const std::string& answer) {
  return test::stringField(answer, "error");
}

using test::eventually;

// What the handlers hand to the result sink.
class Sink {
 public:
  struct Got {
    std::string topic;
    sauc::StreamResponse r;
  };
  StreamResultSink sink() {
    return [this](const std::string& topic, const sauc::StreamResponse& r) {
      {
        std::lock_guard lk(mu_);
        got_.push_back({topic, r});
      }
      cv_.notify_all();
    };
  }
  bool waitCount(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<Got> all() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

// The answers to starts that failed after their handler returned.
class Answers {
 public:
  struct Got {
    std::string topic, payload, sequence;
  };
  StreamStartAnswerSink sink() {
    return [this](const std::string& topic, std::string payload, const std::string& sequence) {
      std::lock_guard lk(mu_);
      got_.push_back({topic, std::move(payload), sequence});
    };
  }
  std::vector<Got> all() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<Got> got_;
};

class SpeechHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.ark.doubao.sauc = {.url = fake.url(),
                           .resourceId = "volc.bigasr.sauc.duration",
                           .accessToken = "access-token",
                           .appId = "app-key"};
    startManager(quiet());
  }
  void TearDown() override { manager.reset(); }

  static sauc::SessionManagerConfig quiet() {
    sauc::SessionManagerConfig c;
    c.CleanupInterval = 1h;
    return c;
  }
  void startManager(sauc::SessionManagerConfig c) {
    if (manager) manager->Close(Context::background());
    manager = std::make_unique<sauc::SessionManager>(runtime.io(), c);
    deps = SpeechDeps{.sessions = manager.get(), .cfg = &cfg, .publish = results.sink(), .answer = answers.sink()};
  }

  // A speech message; an empty value in `props` is sent as an empty property, `std::nullopt`
  // leaves the property out.
  static mqtt::Message message(std::optional<std::string> type, std::optional<std::string> seq,
                               std::optional<std::string> streamID, std::string payload = {},
                               std::string topic = kTopic) {
    std::vector<mqtt::UserProperty> props;
    if (streamID) props.push_back({"stream_id", *streamID});
    if (type) props.push_back({"type", *type});
    if (seq) props.push_back({"sequence", *seq});
    return mqtt::Message{std::move(topic), std::move(payload), 1, std::move(props)};
  }

  // Every record written: the cases here look at each one.
  std::optional<std::string> handle(const mqtt::Message& m) {
    deps.logs = std::make_shared<SpeechLogs>(0s);
    auto r = handleSAUCStreamMessage(Context::background(), m, deps);
    EXPECT_TRUE(r.has_value()) << "the handler never fails";
    return r ? *r : std::nullopt;
  }
  // A start refused at once is answered by the handler; otherwise this waits for the outcome of
  // the dial: none when the stream opened, the late answer when it failed.
  std::optional<std::string> start(const std::string& id, const std::string& seq = "0") {
    auto started = logs.count("SAUC stream started");
    auto failed = logs.count("SAUC stream start failed");
    auto answered = answers.all().size();
    if (auto now = handle(message("start", seq, id))) return now;
    EXPECT_TRUE(eventually([&] {
      return logs.count("SAUC stream started") > started || logs.count("SAUC stream start failed") > failed;
    })) << id;
    if (logs.count("SAUC stream start failed") == failed) return std::nullopt;
    EXPECT_TRUE(eventually([&] { return answers.all().size() > answered; })) << id;
    auto got = answers.all();
    return got.size() > answered ? std::optional(got.back().payload) : std::nullopt;
  }
  std::optional<std::string> audio(const std::string& id, std::int64_t seq, std::string payload = "pcm") {
    return handle(message("audio", std::to_string(seq), id, std::move(payload)));
  }

  // The one record with this message; its level must be `level`.
  std::string record(std::string_view message, std::string_view level) {
    auto got = logs.withMessage(message);
    EXPECT_EQ(got.size(), 1u) << message;
    if (got.empty()) return {};
    EXPECT_EQ(test::stringField(got[0], "level"), level) << got[0];
    return got[0];
  }

  test::LogCapture logs;
  Sink results;
  Answers answers;
  net::Runtime runtime{2, 1};
  FakeSauc fake;
  config::Config cfg;
  std::unique_ptr<sauc::SessionManager> manager;
  SpeechDeps deps;
};

TEST_F(SpeechHandlerTest, MessagesThatNameNoStreamAreDroppedWithAWarning) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0D1";
  struct Case {
    const char* name;
    mqtt::Message msg;
    const char* log;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"topic without a device",
       message("start", "0", id, "", "doubao/sauc/not-a-ulid/req"),
       "SAUC message invalid uid, ignored",
       {{"topic", "doubao/sauc/not-a-ulid/req"}}},
      {"no stream_id", message("start", "0", std::nullopt), "SAUC message missing stream_id, ignored", {{"uid", kUID}}},
      {"stream_id above the ULID range",
       message("start", "0", "81HZXK7Q3M5VB8D9E2F4G6H0D1"),
       "SAUC message invalid stream_id, ignored",
       {{"uid", kUID}, {"streamID", "81HZXK7Q3M5VB8D9E2F4G6H0D1"}}},
      {"empty stream_id", message("start", "0", ""), "SAUC message invalid stream_id, ignored", {{"streamID", ""}}},
      // The id becomes a header of the speech service's handshake: visible ASCII only.
      {"stream_id with CR/LF",
       message("start", "0", "01HZXK7Q3M5VB8D9E\r\nX-In: 1"),
       "SAUC message invalid stream_id, ignored",
       {{"uid", kUID}}},
      {"stream_id with a tab",
       message("start", "0", "01HZXK7Q3M5VB8D9E2F4G6H0D\t"),
       "SAUC message invalid stream_id, ignored",
       {}},
      {"stream_id starting with a byte above 0x7F",
       message("start", "0",
               "\x80"
               "1HZXK7Q3M5VB8D9E2F4G6H0D1"),
       "SAUC message invalid stream_id, ignored",
       {}},
      {"topic uid starting with a byte above 0x7F",
       message("start", "0", id, "",
               "doubao/sauc/\xc3"
               "1ARZ3NDEKTSV4RRFFQ69G5FAV/req"),
       "SAUC message invalid uid, ignored",
       {}},
      {"no type", message(std::nullopt, "1", id, "pcm"), "SAUC message missing type, ignored", {{"streamID", id}}},
      {"audio without sequence",
       message("audio", std::nullopt, id, "pcm"),
       "SAUC message missing sequence, ignored",
       {{"uid", kUID}, {"streamID", id}}},
      {"start without sequence",
       message("start", std::nullopt, id),
       "SAUC message missing sequence, ignored",
       {{"streamID", id}}},
      {"type with a capital", message("Start", "0", id), "SAUC unknown stream message type", {{"type", "Start"}}},
      {"type meant to end the stream",
       message("end", "-3", id),
       "SAUC unknown stream message type",
       {{"uid", kUID}, {"streamID", id}, {"type", "end"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    EXPECT_EQ(handle(c.msg), std::nullopt);
    auto rec = record(c.log, "warn");
    for (const auto& [k, v] : c.fields) EXPECT_EQ(test::stringField(rec, k), v) << k;
  }
  EXPECT_EQ(fake.stream(id).connections, 0);
  EXPECT_EQ(manager->GetSession(kUID, id), nullptr);
}

// A device that floods its topic with messages the handler drops or refuses does not flood the
// log: one record per kind and period, the rest counted.
TEST_F(SpeechHandlerTest, PerMessageRecordsAreThrottled) {
  deps.logs = std::make_shared<SpeechLogs>(1h);
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0T1";
  for (int i = 0; i < 100; ++i) {
    (void)handleSAUCStreamMessage(Context::background(), message(std::nullopt, "1", id), deps);
    (void)handleSAUCStreamMessage(Context::background(), message("audio", "1", id), deps);
  }
  EXPECT_EQ(logs.count("SAUC message missing type, ignored"), 1u);
  EXPECT_EQ(logs.count("SAUC stream session not found"), 1u);
  // A long client-supplied value is cut in the record.
  const std::string longType(5000, 't');
  (void)handleSAUCStreamMessage(Context::background(), message(longType, "1", id), deps);
  auto rec = record("SAUC unknown stream message type", "warn");
  EXPECT_LT(test::stringField(rec, "type").size(), 300u);
}

TEST_F(SpeechHandlerTest, SequenceIsCheckedBeforeTheTypeIsActedOn) {
  struct Case {
    std::string seq;
    std::string error;  // empty: accepted (the stream starts)
  } cases[] = {
      {"0", ""},
      {"1000000", ""},
      {"-1000000", ""},
      {"+5", ""},
      {"1000001", "sequence out of range"},
      {"-1000001", "sequence out of range"},
      {"9223372036854775807", "sequence out of range"},
      {"12a", "missing or invalid sequence"},
      {"", "missing or invalid sequence"},
      {" 7", "missing or invalid sequence"},
      {"+", "missing or invalid sequence"},
      {"0x10", "missing or invalid sequence"},
      {"99999999999999999999", "missing or invalid sequence"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("sequence \"" + c.seq + "\"");
    auto id = "01HZXK7Q3M5VB8D9E2F4G6H" + std::to_string(100 + n++);
    logs.clear();
    auto got = start(id, c.seq);
    if (c.error.empty()) {
      EXPECT_EQ(got, std::nullopt);
      EXPECT_NE(manager->GetSession(kUID, id), nullptr);
      record("SAUC stream started", "info");
    } else {
      EXPECT_EQ(got, failure(id, c.error));
      EXPECT_EQ(fake.stream(id).connections, 0);
    }
  }
  // The records of the refusals carry the offending value.
  logs.clear();
  EXPECT_EQ(start("01HZXK7Q3M5VB8D9E2F4G6H0U1", "12a"),
            failure("01HZXK7Q3M5VB8D9E2F4G6H0U1", "missing or invalid sequence"));
  auto rec = record("SAUC audio message missing or invalid sequence", "warn");
  EXPECT_EQ(test::stringField(rec, "seqStr"), "12a");
  EXPECT_EQ(test::stringField(rec, "streamID"), "01HZXK7Q3M5VB8D9E2F4G6H0U1");
  EXPECT_EQ(test::stringField(rec, "error"), "invalid sequence \"12a\": not a decimal integer");
  EXPECT_EQ(parseStreamSequence("99999999999999999999").error().text(),
            "invalid sequence \"99999999999999999999\": value out of range");
  EXPECT_EQ(audio("01HZXK7Q3M5VB8D9E2F4G6H0U1", -1000001),
            failure("01HZXK7Q3M5VB8D9E2F4G6H0U1", "sequence out of range"));
  EXPECT_EQ(test::field(record("SAUC message sequence out of range", "warn"), "clientSeq"), "-1000001");
}

TEST_F(SpeechHandlerTest, AudioPayloadLimit) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0P1";
  ASSERT_EQ(start(id), std::nullopt);
  EXPECT_EQ(audio(id, 1, std::string(65537, 'x')), failure(id, "audio payload too large"));
  EXPECT_EQ(test::field(record("SAUC audio payload too large", "warn"), "bytes"), "65537");
  // Refused before the session saw it: the next chunk is still number 1.
  EXPECT_EQ(audio(id, 1, std::string(65536, 'y')), std::nullopt);
  ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.audio.size() == 1; }));
  EXPECT_EQ(fake.stream(id).audio[0], std::string(65536, 'y'));
  EXPECT_EQ(fake.stream(id).sequences, std::vector<std::int32_t>{2});
}

TEST_F(SpeechHandlerTest, AStreamRelaysItsAudioAndDeliversItsResultsInOrder) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0A1";
  EXPECT_EQ(start(id), std::nullopt);
  auto up = fake.stream(id);
  EXPECT_EQ(up.headers["x-api-app-key"], "app-key");
  EXPECT_EQ(up.headers["x-api-access-key"], "access-token");
  EXPECT_EQ(up.headers["x-api-resource-id"], "volc.bigasr.sauc.duration");
  EXPECT_EQ(up.headers["x-api-connect-id"], id);
  EXPECT_EQ(audio(id, 1, "aaaa"), std::nullopt);
  EXPECT_EQ(audio(id, 2, "bb"), std::nullopt);
  EXPECT_EQ(audio(id, -3, "c"), std::nullopt);

  // The final chunk detaches the stream: its results still come, but it takes no more audio.
  EXPECT_EQ(manager->GetSession(kUID, id), nullptr);
  EXPECT_EQ(test::field(record("SAUC stream session detached on end", "info"), "clientSeq"), "-3");
  ASSERT_TRUE(results.waitCount(3));
  auto got = results.all();
  ASSERT_EQ(got.size(), 3u);
  const std::string resultTopic = "doubao/sauc/" + kUID + "/res";
  const std::string want[] = {
      R"({"success":true,"text":"heard 4 bytes","stream_id":")" + id + R"(","is_intermediate":true,"is_final":false})",
      R"({"success":true,"text":"heard 6 bytes","stream_id":")" + id + R"(","is_intermediate":true,"is_final":false})",
      R"({"success":true,"text":"heard 7 bytes","stream_id":")" + id + R"(","is_intermediate":false,"is_final":true})",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].topic, resultTopic);
    EXPECT_EQ(got[i].r.ToJSON(), want[i]);
  }
  EXPECT_EQ(fake.stream(id).sequences, (std::vector<std::int32_t>{2, 3, -4}));
  EXPECT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.ended; }));

  logs.clear();
  EXPECT_EQ(audio(id, 4), failure(id, "session not found"));
  EXPECT_EQ(test::stringField(record("SAUC stream session not found", "warn"), "streamID"), id);
}

// With metrics on: starts and failed starts are counted, a stream counts as open until it
// closes, and each result that follows a new chunk is timed from that chunk's arrival (results
// with no new chunk before them are not).
TEST_F(SpeechHandlerTest, StreamsAreCountedAndTheirResultsTimed) {
  metrics::Registry reg;
  SpeechMetrics m;
  m.started = &reg.counter("started_total", "");
  m.failed = &reg.counter("failed_total", "");
  m.relayLatency = &reg.histogram("relay_seconds", "", {}, metrics::kLatencyBuckets);
  deps.metrics = &m;

  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0M1";
  ASSERT_EQ(start(id), std::nullopt);
  EXPECT_EQ(m.started->value(), 1u);
  EXPECT_EQ(m.streams.open(), 1);
  ASSERT_EQ(audio(id, 1, "aaaa"), std::nullopt);
  ASSERT_TRUE(results.waitCount(1));
  ASSERT_EQ(audio(id, 2, "bb"), std::nullopt);
  ASSERT_TRUE(results.waitCount(2));
  EXPECT_EQ(m.relayLatency->snapshot().count, 2u);
  ASSERT_EQ(audio(id, -3, "c"), std::nullopt);
  ASSERT_TRUE(results.waitCount(3));
  EXPECT_EQ(m.relayLatency->snapshot().count, 3u);
  // The final result closes the stream.
  EXPECT_TRUE(eventually([&] { return m.streams.open() == 0; }));

  // A start the service refuses, and one refused at once (the stream is already starting).
  const std::string refused = "01HZXK7Q3M5VB8D9E2F4G6H0M2";
  fake.script(refused, {.mode = FakeSauc::Mode::RefuseHandshake});
  EXPECT_NE(start(refused), std::nullopt);
  const std::string held = "01HZXK7Q3M5VB8D9E2F4G6H0M3";
  fake.script(held, {.mode = FakeSauc::Mode::HoldHandshake});
  EXPECT_EQ(handle(message("start", "0", held)), std::nullopt);
  EXPECT_NE(handle(message("start", "0", held)), std::nullopt);
  EXPECT_EQ(m.failed->value(), 2u);
  fake.release(held);
  EXPECT_TRUE(eventually([&] { return m.started->value() == 2; }));
  EXPECT_EQ(m.streams.open(), 1);
}

// After its last chunk the device only listens: a stream whose service never sends the final
// result ends with one failure record on the result topic, in the form of every failure the
// device gets.
TEST_F(SpeechHandlerTest, AStreamWithoutAFinalResultEndsWithAFailureResult) {
  auto c = quiet();
  c.Timeouts.finalResult = 200ms;
  startManager(c);
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0S1";
  fake.script(id, {.mode = FakeSauc::Mode::NoFinal});
  EXPECT_EQ(start(id), std::nullopt);
  EXPECT_EQ(audio(id, 1), std::nullopt);
  EXPECT_EQ(audio(id, -2), std::nullopt);
  ASSERT_TRUE(results.waitCount(2));
  ASSERT_TRUE(eventually([&] { return logs.count("SAUC stream session closed") == 1; }));
  auto got = results.all();
  ASSERT_EQ(got.size(), 2u);
  const std::string resultTopic = "doubao/sauc/" + kUID + "/res";
  EXPECT_EQ(got[0].topic, resultTopic);
  EXPECT_TRUE(got[0].r.IsIntermediate);
  EXPECT_EQ(got[1].topic, resultTopic);
  EXPECT_EQ(got[1].r.ToJSON(), failure(id, "no final result from the service within 200ms"));
}

TEST_F(SpeechHandlerTest, FailuresAreAnsweredWithTheirText) {
  const std::string refused = "01HZXK7Q3M5VB8D9E2F4G6H0E1";
  const std::string badFull = "01HZXK7Q3M5VB8D9E2F4G6H0E2";
  const std::string open = "01HZXK7Q3M5VB8D9E2F4G6H0E3";
  const std::string never = "01HZXK7Q3M5VB8D9E2F4G6H0E4";
  fake.script(refused, {.mode = FakeSauc::Mode::RefuseHandshake, .refuseStatus = 401});
  fake.script(badFull, {.mode = FakeSauc::Mode::FullRequestError, .errorCode = 45000081, .errorText = "late"});

  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> send;
    std::string want;
    const char* log;
    const char* level;
  } cases[] = {
      {"audio before start", [&] { return audio(never, 1); }, failure(never, "session not found"),
       "SAUC stream session not found", "warn"},
      {"refused handshake", [&] { return start(refused); },
       failure(refused, "create doubao connection: websocket dial failed (status=401 Unauthorized, logid=" +
                            FakeSauc::logIDFor(refused) + "): websocket: bad handshake"),
       "SAUC stream start failed", "error"},
      {"full request refused", [&] { return start(badFull); },
       failure(badFull, "send full request: full request failed: 等包超时（音频分包间隔过大或网络抖动）: late"),
       "SAUC stream start failed", "error"},
      {"first start", [&] { return start(open); }, "", "SAUC stream started", "info"},
      {"second start of an open stream", [&] { return start(open); },
       failure(open, "session already exists: uid=" + kUID + " streamID=" + open), "SAUC stream start failed", "error"},
      {"first chunk (the device counts from 1)", [&] { return audio(open, 1); }, "", nullptr, nullptr},
      {"chunk out of order", [&] { return audio(open, 3); },
       failure(open, "sequence out of order: expectedAbs=3 gotAbs=4 (clientSeq=3 offset=1)"),
       "SAUC stream audio send failed", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    EXPECT_EQ(c.send().value_or(""), c.want);
    if (!c.log) continue;
    auto rec = record(c.log, c.level);
    // A failure's record carries the text the device is told.
    if (std::string_view(c.level) == "error") {
      EXPECT_EQ(test::stringField(rec, "error"), errorOf(c.want));
    }
  }
  EXPECT_TRUE(manager->GetSession(kUID, refused)->StartFailed());
  EXPECT_TRUE(manager->GetSession(kUID, badFull)->StartFailed());
  // The two that failed after the handler returned were answered on the stream's answer topic
  // with the start's sequence; the others by the handler itself.
  auto late = answers.all();
  ASSERT_EQ(late.size(), 2u);
  for (const auto& a : late) {
    EXPECT_EQ(a.topic, "doubao/sauc/" + kUID + "/res");
    EXPECT_EQ(a.sequence, "0");
  }
  EXPECT_EQ(fake.stream(open).connections, 1);
  // The refused chunk reached nobody: the service heard one chunk and answered it once.
  ASSERT_TRUE(results.waitCount(1));
  EXPECT_EQ(fake.stream(open).sequences, std::vector<std::int32_t>{2});
  for (const auto& r : results.all()) EXPECT_EQ(r.r.StreamID, open);
}

TEST_F(SpeechHandlerTest, MissingPieces) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0M1";
  SpeechDeps none;
  EXPECT_EQ(handleSAUCStreamStart(Context::background(), kUID, id, none),
            failure(id, "session manager not initialized"));
  EXPECT_EQ(handleSAUCStreamAudio(kUID, id, 1, "pcm", none), failure(id, "session manager not initialized"));
  SpeechDeps noConfig{.sessions = manager.get(), .cfg = nullptr, .publish = {}, .answer = {}};
  EXPECT_EQ(handleSAUCStreamStart(Context::background(), kUID, id, noConfig),
            failure(id, "service config not initialized"));
  EXPECT_EQ(fake.stream(id).connections, 0);
}

TEST_F(SpeechHandlerTest, AnIdleStreamExpiresAndIsThenUnknown) {
  auto c = quiet();
  c.IdleTimeout = 100ms;
  c.CleanupInterval = 20ms;
  startManager(c);
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0X1";
  ASSERT_EQ(start(id), std::nullopt);
  ASSERT_TRUE(eventually([&] { return logs.count("SAUC stream session expired") == 1; }));
  EXPECT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.ended; }));
  EXPECT_EQ(audio(id, 2), failure(id, "session not found"));
  // The device may start the stream again.
  EXPECT_EQ(start(id), std::nullopt);
  EXPECT_EQ(fake.stream(id).connections, 2);
}

// The handler does not wait for the dial: it returns while the service holds the handshake, the
// stream's chunks are held meanwhile (no answer; a refused one is answered as ever), a second start
// is refused, and the held chunks reach the service once it answers, first and in order.
TEST_F(SpeechHandlerTest, ChunksThatComeWhileTheStreamConnectsAreHeld) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0W1";
  fake.script(id, {.mode = FakeSauc::Mode::HoldHandshake});
  EXPECT_EQ(handle(message("start", "3", id)), std::nullopt);
  ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.connections == 1; }));
  EXPECT_EQ(audio(id, 1, "p1"), std::nullopt);
  EXPECT_EQ(audio(id, 3, "p3"), failure(id, "sequence out of order: expectedAbs=3 gotAbs=4 (clientSeq=3 offset=1)"));
  EXPECT_EQ(audio(id, 2, "p2"), std::nullopt);
  EXPECT_EQ(handle(message("start", "4", id)), failure(id, "session already exists: uid=" + kUID + " streamID=" + id));
  EXPECT_EQ(logs.count("SAUC stream started"), 0u);
  EXPECT_TRUE(fake.stream(id).audio.empty());

  fake.release(id);
  ASSERT_TRUE(eventually([&] { return logs.count("SAUC stream started") == 1; }));
  EXPECT_EQ(audio(id, 3, "p3"), std::nullopt);
  ASSERT_TRUE(results.waitCount(3));
  EXPECT_EQ(fake.stream(id).audio, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(results.all()[2].r.Text, "heard 6 bytes");
  EXPECT_TRUE(answers.all().empty());
}

// The whole stream, last chunk included, may arrive before the service has answered: the last
// chunk detaches the stream as usual, and its results still come once the service answers.
TEST_F(SpeechHandlerTest, TheLastChunkMayArriveWhileTheStreamConnects) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0W4";
  fake.script(id, {.mode = FakeSauc::Mode::HoldHandshake});
  EXPECT_EQ(handle(message("start", "0", id)), std::nullopt);
  EXPECT_EQ(audio(id, 1, "p1"), std::nullopt);
  EXPECT_EQ(audio(id, -2, "p2"), std::nullopt);
  EXPECT_EQ(manager->GetSession(kUID, id), nullptr);
  fake.release(id);
  ASSERT_TRUE(results.waitCount(2));
  EXPECT_TRUE(results.all()[1].r.IsFinal);
  EXPECT_EQ(fake.stream(id).sequences, (std::vector<std::int32_t>{2, -3}));
  EXPECT_TRUE(answers.all().empty());
}

// Held audio counts against the stream's budget of unsent audio, and is refused beyond it as ever.
TEST_F(SpeechHandlerTest, HeldAudioHasTheSameBudget) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0W5";
  fake.script(id, {.mode = FakeSauc::Mode::HoldHandshake});
  EXPECT_EQ(handle(message("start", "0", id)), std::nullopt);
  const std::string chunk(kMaxAudioChunkBytes, 'a');
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(audio(id, i, chunk), std::nullopt) << i;  // 256 KiB
  EXPECT_EQ(audio(id, 5, chunk), failure(id, "write audio: 262144 bytes of audio still waiting to be sent"));
  fake.release(id);
  ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.audio.size() == 4; }));
  EXPECT_EQ(audio(id, 5, chunk), std::nullopt);  // sent again once there is room
  ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.audio.size() == 5; }));
}

// A start that fails after its stream held chunks: the start's failure answer is the stream's
// one answer; the chunks held and those still in flight are not answered, and the failure's
// record counts the held ones. A new start of the stream may follow at once.
TEST_F(SpeechHandlerTest, AFailedStartIsTheStreamsOneAnswer) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0W6";
  fake.script(id, {.mode = FakeSauc::Mode::RefuseHandshake, .refuseStatus = 503, .handshakeDelay = 300ms});
  EXPECT_EQ(handle(message("start", "0", id)), std::nullopt);
  EXPECT_EQ(audio(id, 1), std::nullopt);
  EXPECT_EQ(audio(id, 2), std::nullopt);
  ASSERT_TRUE(eventually([&] { return logs.count("SAUC stream start failed") == 1; }));
  EXPECT_EQ(test::field(record("SAUC stream start failed", "error"), "heldChunks"), "2");
  EXPECT_EQ(audio(id, 3), std::nullopt);
  EXPECT_EQ(audio(id, -4), std::nullopt);  // the last one lets go of the stream's marker
  auto got = answers.all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload,
            failure(id, "create doubao connection: websocket dial failed (status=503 Service Unavailable, logid=" +
                            FakeSauc::logIDFor(id) + "): websocket: bad handshake"));
  EXPECT_TRUE(results.all().empty());
  EXPECT_TRUE(fake.stream(id).audio.empty());
  EXPECT_EQ(manager->GetSession(kUID, id), nullptr);

  fake.script(id, {});
  EXPECT_EQ(start(id), std::nullopt);
}

// A redelivered message (the broker's DUP flag, after the service's connection dropped) that was
// taken already is not answered: a start of a stream under way, a chunk already taken, a chunk of
// a stream that has ended.
TEST_F(SpeechHandlerTest, RedeliveriesOfWhatWasTakenAreIgnored) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0W7";
  auto redelivered = [](mqtt::Message m) {
    m.Dup = true;
    return m;
  };
  EXPECT_EQ(start(id), std::nullopt);
  EXPECT_EQ(handle(redelivered(message("start", "0", id))), std::nullopt);
  EXPECT_EQ(audio(id, 1, "p1"), std::nullopt);
  EXPECT_EQ(handle(redelivered(message("audio", "1", id, "p1"))), std::nullopt);
  EXPECT_EQ(handle(redelivered(message("audio", "2", id, "p2"))), std::nullopt);  // not taken yet: taken
  EXPECT_EQ(audio(id, -3, "p3"), std::nullopt);
  EXPECT_EQ(handle(redelivered(message("audio", "-3", id, "p3"))), std::nullopt);
  ASSERT_TRUE(results.waitCount(3));
  EXPECT_EQ(fake.stream(id).sequences, (std::vector<std::int32_t>{2, 3, -4}));
  EXPECT_TRUE(answers.all().empty());
  EXPECT_EQ(fake.stream(id).connections, 1);
}

// Closing the manager ends the starts still dialling: each is logged and answered as failed, and
// its stream is left without a session.
TEST_F(SpeechHandlerTest, ClosingTheManagerEndsPendingStarts) {
  const std::string ids[] = {"01HZXK7Q3M5VB8D9E2F4G6H0W2", "01HZXK7Q3M5VB8D9E2F4G6H0W3"};
  for (const auto& id : ids) {
    fake.script(id, {.mode = FakeSauc::Mode::HoldHandshake});
    EXPECT_EQ(handle(message("start", "0", id)), std::nullopt);
  }
  for (const auto& id : ids) {
    ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.connections == 1; }));
  }
  manager->Close(Context::background());
  EXPECT_EQ(logs.count("SAUC stream start failed"), 2u);
  auto got = answers.all();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& a : got)
    EXPECT_EQ(errorOf(a.payload), "create doubao connection: websocket dial failed: context canceled");
  for (const auto& id : ids) {
    EXPECT_EQ(manager->GetSession(kUID, id), nullptr);
    fake.release(id);
  }
}

}  // namespace
}  // namespace vask::app
