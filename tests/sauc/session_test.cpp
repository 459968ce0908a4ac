// Stream sessions and the session manager against the fake SAUC service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "net/runtime.hpp"
#include "sauc/session_manager.hpp"
#include "support/eventually.hpp"
#include "support/fake_sauc.hpp"
#include "support/log_capture.hpp"
#include "support/sauc_start.hpp"

namespace vask::sauc {
namespace {

using namespace std::chrono_literals;
using test::FakeSauc;

const std::string kUID = "01HZXK7Q3M5VB8D9E2F4G6H0JK";

// Collects the records a session hands to its callback.
class Results {
 public:
  StreamSession::ResponseCallback callback() {
    return [this](const StreamResponse& r) {
      {
        std::lock_guard lk(mu_);
        got_.push_back(r);
      }
      cv_.notify_all();
    };
  }
  bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return got_.size() >= n; });
  }
  std::vector<StreamResponse> all() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StreamResponse> got_;
};

using test::eventually;

// A service that takes the connection and answers the full client request, then reads nothing
// more: the client's audio backs up in the socket buffers until its write runs out of time.
class StalledService {
 public:
  StalledService() {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    // A small receive buffer, set before listen so that accepted sockets keep it (no autotuning).
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StalledService() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/v3/sauc/bigmodel"; }

 private:
  boost::asio::awaitable<void> serve() {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    beast::websocket::stream<asio::ip::tcp::socket> ws(co_await acceptor_.async_accept(token));
    if (ec) co_return;
    co_await ws.async_accept(token);
    beast::flat_buffer request;
    co_await ws.async_read(request, token);
    if (ec) co_return;
    // A full server response with sequence 1 and no payload: success.
    const char answer[] = {0x11, static_cast<char>(0x91), 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
    ws.binary(true);
    co_await ws.async_write(asio::buffer(answer, sizeof answer), token);
    asio::steady_timer hold(io_, asio::steady_timer::time_point::max());
    co_await hold.async_wait(token);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class SaucSessionTest : public ::testing::Test {
 protected:
  // The expiry pass runs only when a test calls it, unless a test starts a manager of its own.
  static SessionManagerConfig quietConfig() {
    SessionManagerConfig c;
    c.CleanupInterval = 1h;
    return c;
  }

  void SetUp() override { manager = std::make_unique<SessionManager>(runtime.io(), quietConfig()); }
  void TearDown() override { manager.reset(); }

  void reconfigure(SessionManagerConfig c) {
    manager->Close(Context::background());
    manager = std::make_unique<SessionManager>(runtime.io(), c);
  }

  // The application's settings, with the fake's endpoint.
  Client client() const {
    config::ArkSAUCConfig cfg{.url = fake.url(),
                              .resourceId = "volc.bigasr.sauc.duration",
                              .accessToken = "access-token",
                              .appId = "app-key"};
    return NewClientFromConfig(cfg);
  }

  Result<std::shared_ptr<StreamSession>> start(const std::string& streamID, Results& results,
                                               const std::string& uid = kUID) {
    return test::startAndWait(*manager, Context::background(), uid, streamID, client(), results.callback());
  }

  // What a failed start leaves under its key: a closed marker, so that its chunks still in flight
  // are ignored; the next start of the stream replaces it.
  void expectFailedStartMarker(const std::string& streamID) {
    auto marker = manager->GetSession(kUID, streamID);
    ASSERT_NE(marker, nullptr) << streamID;
    EXPECT_TRUE(marker->StartFailed()) << streamID;
    EXPECT_TRUE(marker->IsClosed()) << streamID;
  }

  // A session's close is logged just after it is marked closed: wait for the record.
  void expectClosedOnce(const std::string& streamID) {
    EXPECT_TRUE(eventually([&] { return closedLogs(streamID) >= 1; })) << streamID;
    EXPECT_EQ(closedLogs(streamID), 1u) << streamID;
  }

  std::size_t closedLogs(const std::string& streamID) {
    std::size_t n = 0;
    for (const char* m : {"SAUC stream session closed", "SAUC stream session closed (no conn)"}) {
      for (const auto& l : logs.withMessage(m)) n += test::stringField(l, "streamID") == streamID;
    }
    return n;
  }

  // Sessions may deliver results until the runtime stops: collectors outlive it.
  Results& newResults() { return collectors.emplace_back(); }

  test::LogCapture logs;
  std::deque<Results> collectors;
  net::Runtime runtime{2, 1};
  FakeSauc fake;
  std::unique_ptr<SessionManager> manager;
};

TEST_F(SaucSessionTest, StreamsAudioAndDeliversResults) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> device;
    std::vector<std::int32_t> service;
  } cases[] = {
      {"device counts from 1", {1, 2, 3, -4}, {2, 3, 4, -5}},
      {"device counts like the service", {2, 3, -4}, {2, 3, -4}},
      {"single chunk", {-1}, {-2}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0S" + std::to_string(n++);
    Results& results = newResults();
    auto s = start(id, results);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ((*s)->LogID(), FakeSauc::logIDFor(id));
    EXPECT_EQ(manager->GetSession(kUID, id), *s);

    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < c.device.size(); ++i) {
      chunks.push_back(std::string(6400 + i, static_cast<char>('a' + i)));
      auto st = (*s)->SendAudio(chunks.back(), c.device[i]);
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    ASSERT_TRUE(results.waitCount(c.device.size()));
    ASSERT_TRUE(eventually([&] { return (*s)->IsClosed(); }));  // after the final result

    auto rec = fake.stream(id);
    EXPECT_EQ(rec.sequences, c.service);
    EXPECT_EQ(rec.audio, chunks);
    EXPECT_EQ(rec.frameHeaders.front(), 0x11);
    EXPECT_EQ(rec.frameHeaders.back(), 0x23);  // the last audio frame is flagged
    EXPECT_TRUE(rec.errors.empty());

    auto got = results.all();
    ASSERT_EQ(got.size(), c.device.size());  // the answer to the full request is not forwarded
    std::size_t heard = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      heard += chunks[i].size();
      bool last = i + 1 == got.size();
      EXPECT_TRUE(got[i].Success);
      EXPECT_EQ(got[i].StreamID, id);
      EXPECT_EQ(got[i].Text, "heard " + std::to_string(heard) + " bytes");
      EXPECT_EQ(got[i].IsIntermediate, !last);
      EXPECT_EQ(got[i].IsFinal, last);
      EXPECT_EQ(got[i].Error, "");
    }
    // Closed by its receive task, it stays in the table and refuses audio.
    EXPECT_EQ(manager->GetSession(kUID, id), *s);
    EXPECT_EQ((*s)->SendAudio("x", 9).error().text(), "session closed");
    expectClosedOnce(id);
  }
}

// Workers racing with the chunks of one stream: each holds a shuffled share of 2..K (chunk 1
// goes first, so the device counts from 1) and offers its chunks again until each is taken. Only
// the next chunk in order is taken and a refused one moves nothing, so every chunk is taken
// exactly once and the service sees 3..K+1 in order, the last one negated, each with its audio.
TEST_F(SaucSessionTest, ConcurrentSendersAreTakenStrictlyInOrder) {
  constexpr int kChunks = 120;
  constexpr int kThreads = 4;
  Results& results = newResults();
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0CC";
  auto s = start(id, results);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto chunk = [](int n) { return "chunk " + std::to_string(n); };
  ASSERT_TRUE((*s)->SendAudio(chunk(1), 1).has_value());

  std::vector<int> order;
  for (int n = 2; n <= kChunks; ++n) order.push_back(n);
  std::mt19937 rng(20240611);
  std::shuffle(order.begin(), order.end(), rng);
  std::atomic<int> taken{1};
  std::mutex mu;
  std::vector<std::string> unexpected;  // refusals other than the order check
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<int> mine;
      for (std::size_t i = t; i < order.size(); i += kThreads) mine.push_back(order[i]);
      // Bounded: a refusal that moved the order would leave a chunk that is never taken.
      for (int round = 0; !mine.empty() && round < 200'000; ++round) {
        bool progress = false;
        for (auto it = mine.begin(); it != mine.end();) {
          std::int64_t seq = *it == kChunks ? -*it : *it;
          auto st = (*s)->SendAudio(chunk(*it), seq);
          if (st) {
            ++taken;
            progress = true;
            it = mine.erase(it);
            continue;
          }
          if (st.error().text().rfind("sequence out of order: ", 0) != 0) {
            std::lock_guard lk(mu);
            unexpected.push_back(st.error().text());
          }
          ++it;
        }
        if (!progress) std::this_thread::yield();
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(taken.load(), kChunks);
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();

  ASSERT_TRUE(results.waitCount(kChunks));
  auto rec = fake.stream(id);
  std::vector<std::int32_t> wantSeq;
  std::vector<std::string> wantAudio;
  for (int n = 1; n <= kChunks; ++n) {
    wantSeq.push_back(n == kChunks ? -(n + 1) : n + 1);
    wantAudio.push_back(chunk(n));
  }
  EXPECT_EQ(rec.sequences, wantSeq);
  EXPECT_EQ(rec.audio, wantAudio);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(results.all().back().IsFinal);
}

TEST_F(SaucSessionTest, HandshakeCarriesTheFourHeadersAndTheFullRequest) {
  Results& results = newResults();
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0HD";
  ASSERT_TRUE(start(id, results).has_value());
  auto rec = fake.stream(id);
  EXPECT_EQ(rec.headers["x-api-resource-id"], "volc.bigasr.sauc.duration");
  EXPECT_EQ(rec.headers["x-api-access-key"], "access-token");
  EXPECT_EQ(rec.headers["x-api-app-key"], "app-key");
  EXPECT_EQ(rec.headers["x-api-connect-id"], id);
  EXPECT_EQ(rec.headers.count("sec-websocket-protocol"), 0u);
  EXPECT_EQ(rec.headers.count("sec-websocket-extensions"), 0u);  // no compression extension
  EXPECT_EQ(rec.target, "/api/v3/sauc/bigmodel");
  EXPECT_EQ(
      rec.fullRequestJSON,
      R"({"user":{"uid":")" + kUID +
          R"("},"audio":{"format":"pcm","rate":16000,"bits":16,"channel":1},"request":{"model_name":"bigmodel",)"
          R"("enable_itn":true,"enable_punc":true,"enable_ddc":true,"show_utterances":true,"enable_nonstream":false}})");
  auto connected = logs.withMessage("SAUC websocket connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(test::stringField(connected[0], "logid"), FakeSauc::logIDFor(id));
  EXPECT_EQ(test::stringField(connected[0], "uid"), kUID);
}

TEST_F(SaucSessionTest, RefusedChunksSendNothing) {
  Results& results = newResults();
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0RF";
  auto s = start(id, results);
  ASSERT_TRUE(s.has_value());
  auto& session = **s;
  EXPECT_EQ(session.SendAudio("a", 5).error().text(),
            "invalid first audio sequence: expectedAbs=2 gotAbs=5 (clientSeq=5 offset=0)");
  auto warned =
      logs.withMessage("SAUC first audio sequence is not 1 or 2; assume client uses doubao sequence (offset=0)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(test::field(warned[0], "clientSeq"), "5");
  EXPECT_TRUE(session.SendAudio("b", 2).has_value());
  EXPECT_EQ(session.SendAudio("c", 4).error().text(),
            "sequence out of order: expectedAbs=3 gotAbs=4 (clientSeq=4 offset=0)");
  EXPECT_EQ(session.SendAudio("c", 2).error().text(),
            "sequence out of order: expectedAbs=3 gotAbs=2 (clientSeq=2 offset=0)");
  EXPECT_EQ(session.SendAudio("c", 0).error().text(), "invalid sequence: clientSeq=0");
  EXPECT_TRUE(session.SendAudio("d", 3).has_value());
  ASSERT_TRUE(results.waitCount(2));
  EXPECT_EQ(fake.stream(id).sequences, (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(logs.count("SAUC first audio sequence is not 1 or 2; assume client uses doubao sequence (offset=0)"), 1u);
}

TEST_F(SaucSessionTest, RefusedHandshakeIsReportedWithStatusAndLogID) {
  Results& results = newResults();
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0UA";
  fake.script(id, {.mode = FakeSauc::Mode::RefuseHandshake});
  auto s = start(id, results);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "create doubao connection: websocket dial failed (status=401 Unauthorized, logid=" +
                                  FakeSauc::logIDFor(id) + "): websocket: bad handshake");
  auto logged = logs.withMessage("SAUC websocket dial failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(test::stringField(logged[0], "status"), "401 Unauthorized");
  EXPECT_EQ(test::stringField(logged[0], "logid"), FakeSauc::logIDFor(id));
  EXPECT_EQ(test::stringField(logged[0], "streamID"), id);
  EXPECT_EQ(test::stringField(logged[0], "error"), "websocket: bad handshake");
  expectFailedStartMarker(id);

  // A failed start leaves nothing behind: the next start of the same stream goes ahead.
  fake.script(id, {});
  EXPECT_TRUE(start(id, results).has_value());
  EXPECT_EQ(fake.stream(id).connections, 2);
}

TEST_F(SaucSessionTest, DialFailureWithoutAnswerIsNotLogged) {
  Results& results = newResults();
  Client c = client();
  c.URL = "ws://127.0.0.1:1/api";  // nothing listens on port 1
  auto s =
      test::startAndWait(*manager, Context::background(), kUID, "01HZXK7Q3M5VB8D9E2F4G6H0NC", c, results.callback());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().text().starts_with("create doubao connection: websocket dial failed: dial tcp 127.0.0.1:1: "))
      << s.error().text();
  EXPECT_EQ(logs.count("SAUC websocket dial failed"), 0u);

  c.URL = "http://127.0.0.1:1/api";
  s = test::startAndWait(*manager, Context::background(), kUID, "01HZXK7Q3M5VB8D9E2F4G6H0ND", c, results.callback());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "create doubao connection: websocket dial failed: malformed ws or wss URL: scheme must be ws or wss");
}

// A start that throws after reserving its key gives the key back: the stream can start again.
TEST_F(SaucSessionTest, AStartThatThrowsReleasesItsKey) {
  auto c = quietConfig();
  int calls = 0;
  c.beforeDial = [&calls] {
    if (calls++ == 0) throw std::runtime_error("injected");
  };
  reconfigure(c);
  Results& results = newResults();
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0NT";
  auto thrown = start(id, results);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text(), "panic: injected");
  expectFailedStartMarker(id);
  auto s = start(id, results);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  (*s)->Close();
}

TEST_F(SaucSessionTest, DialEndsWithTheCallersContext) {
  Results& results = newResults();
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0CX";
  fake.script(id, {.mode = FakeSauc::Mode::HoldHandshake});
  auto [ctx, cancel] = Context::background().withCancel();
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return test::startAndWait(*manager, ctx, kUID, id, client(), results.callback());
  });
  ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.connections == 1; }));
  cancel();
  auto s = pending.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "create doubao connection: websocket dial failed: context canceled");
  EXPECT_TRUE(s.error().is(ErrorKind::Canceled));
  expectFailedStartMarker(id);
}

TEST_F(SaucSessionTest, FullRequestFailures) {
  auto c = quietConfig();
  c.Timeouts.fullResponse = 300ms;
  reconfigure(c);
  struct Case {
    const char* id;
    FakeSauc::Script script;
    std::string error;
  } cases[] = {
      {"01HZXK7Q3M5VB8D9E2F4G6H0F1",
       {.mode = FakeSauc::Mode::FullRequestError, .errorCode = 45000001, .errorText = "missing field"},
       "send full request: full request failed: 请求参数无效（缺少必填字段或字段值非法）: missing field"},
      {"01HZXK7Q3M5VB8D9E2F4G6H0F2",
       {.mode = FakeSauc::Mode::FullRequestError, .errorCode = 55000031, .errorText = ""},
       "send full request: full request failed: 服务器繁忙（建议稍后重试）"},
      {"01HZXK7Q3M5VB8D9E2F4G6H0F3",
       {.mode = FakeSauc::Mode::Silent},
       "send full request: read full request response: no answer from the service within 300ms"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.id);
    fake.script(cs.id, cs.script);
    Results& results = newResults();
    auto s = start(cs.id, results);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), cs.error);
    expectFailedStartMarker(cs.id);
    // The session was closed: its connection ends and it logged its close once.
    EXPECT_TRUE(fake.waitFor(cs.id, [](const FakeSauc::Stream& s) { return s.ended; }));
    expectClosedOnce(cs.id);
    EXPECT_TRUE(results.all().empty());
  }
}

TEST_F(SaucSessionTest, ServiceErrorsEndTheStream) {
  struct Case {
    const char* id;
    FakeSauc::Script script;
    std::string error;
  } cases[] = {
      {"01HZXK7Q3M5VB8D9E2F4G6H0E1",
       {.mode = FakeSauc::Mode::ErrorAfterAudio, .errorCode = 45000081, .errorText = "wait audio packet timeout"},
       "等包超时（音频分包间隔过大或网络抖动）: wait audio packet timeout"},
      {"01HZXK7Q3M5VB8D9E2F4G6H0E2",
       {.mode = FakeSauc::Mode::ErrorAfterAudio, .errorCode = 45000002, .errorText = ""},
       "空音频"},
      {"01HZXK7Q3M5VB8D9E2F4G6H0E3",
       {.mode = FakeSauc::Mode::MalformedAfterAudio},
       "SAUC 错误（code=-1）: malformed response: missing sequence"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.id);
    fake.script(cs.id, cs.script);
    Results& results = newResults();
    auto s = start(cs.id, results);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    ASSERT_TRUE((*s)->SendAudio("one", 1).has_value());
    ASSERT_TRUE(results.waitCount(1));
    ASSERT_TRUE((*s)->SendAudio("two", 2).has_value());
    ASSERT_TRUE(results.waitCount(2));
    ASSERT_TRUE(eventually([&] { return (*s)->IsClosed(); }));
    auto got = results.all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].Success && got[0].IsIntermediate);
    EXPECT_FALSE(got[1].Success);
    EXPECT_FALSE(got[1].IsIntermediate);
    EXPECT_FALSE(got[1].IsFinal);
    EXPECT_EQ(got[1].Error, cs.error);
    EXPECT_EQ((*s)->SendAudio("three", 3).error().text(), "session closed");
    EXPECT_TRUE(fake.waitFor(cs.id, [](const FakeSauc::Stream& s) { return s.ended; }));
  }
  EXPECT_EQ(logs.count("SAUC stream read error"), 0u);
}

TEST_F(SaucSessionTest, AudioBeyondTheSendLimitIsRefusedAndMayBeSentAgain) {
  auto c = quietConfig();
  c.Timeouts.maxQueuedAudio = 1024;
  reconfigure(c);
  Results& results = newResults();
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0QL";
  auto s = start(id, results);
  ASSERT_TRUE(s.has_value());
  // A chunk that alone exceeds what may wait for the connection is not taken at all...
  EXPECT_EQ((*s)->SendAudio(std::string(2000, 'a'), 1).error().text(),
            "write audio: 0 bytes of audio still waiting to be sent");
  // ...so the device can send that number again, and the stream goes on.
  ASSERT_TRUE((*s)->SendAudio(std::string(500, 'b'), 1).has_value());
  ASSERT_TRUE((*s)->SendAudio(std::string(500, 'c'), -2).has_value());
  ASSERT_TRUE(results.waitCount(2));
  auto up = fake.stream(id);
  EXPECT_EQ(up.sequences, (std::vector<std::int32_t>{2, -3}));
  EXPECT_EQ(up.audio, (std::vector<std::string>{std::string(500, 'b'), std::string(500, 'c')}));
  // (The final result closes the session, so whether it is closed by now is a race.)
  EXPECT_EQ(logs.count("SAUC stream audio write failed"), 0u);
}

TEST_F(SaucSessionTest, ConnectionLossIsLoggedOnce) {
  // The fake going away under an open stream: one read error, no record, the session closes.
  auto other = std::make_unique<FakeSauc>();
  Client c = client();
  c.URL = other->url();
  Results& results = newResults();
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0LS";
  auto s = test::startAndWait(*manager, Context::background(), kUID, id, c, results.callback());
  ASSERT_TRUE(s.has_value());
  other.reset();
  ASSERT_TRUE(eventually([&] { return (*s)->IsClosed(); }));
  ASSERT_TRUE(eventually([&] { return logs.count("SAUC stream read error") == 1; }));
  EXPECT_EQ(test::stringField(logs.withMessage("SAUC stream read error")[0], "logid"), FakeSauc::logIDFor(id));
  EXPECT_TRUE(results.all().empty());
}

// Once its last chunk is accepted the device sends nothing more and waits for results: a stream
// that fails after that point tells it so with one failure record, the form of a service error.
// A failure before the last chunk is told by refusing the next chunk instead.
TEST_F(SaucSessionTest, AStreamThatFailsAfterItsLastChunkEndsWithOneFailureRecord) {
  enum class Service { NoFinal, StopsReading, Vanishes };
  const std::string noFinal = "no final result from the service within 200ms";
  struct Case {
    const char* name;
    Service service;
    std::vector<std::int64_t> chunks;  // 16 MiB each when the service stops reading
    std::chrono::milliseconds finalResult;
    std::size_t intermediate;  // results before the failure record
    std::string error;         // of the failure record (its beginning); empty: no record
  } cases[] = {
      {"the service answers no audio", Service::NoFinal, {-1}, 200ms, 0, noFinal},
      {"the service withholds the final result", Service::NoFinal, {1, -2}, 200ms, 1, noFinal},
      // The timed-out write also closes the connection under the pending read: two failures,
      // one record.
      {"the last chunk cannot be written", Service::StopsReading, {-1}, 1h, 0, "write audio: i/o timeout"},
      {"the connection is lost after the last chunk", Service::Vanishes, {1, -2}, 1h, 1, "read response: "},
      {"a chunk before the last cannot be written", Service::StopsReading, {1}, 1h, 0, ""},
  };
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0N" + std::to_string(n++);
    auto c = quietConfig();
    c.Timeouts.finalResult = cs.finalResult;
    c.Timeouts.write = 200ms;
    c.Timeouts.maxQueuedAudio = 32u << 20;
    reconfigure(c);
    logs.clear();

    std::unique_ptr<StalledService> stalled;
    std::unique_ptr<FakeSauc> vanishing;
    Client cl = client();
    if (cs.service == Service::StopsReading) {
      stalled = std::make_unique<StalledService>();
      cl.URL = stalled->url();
    } else if (cs.service == Service::Vanishes) {
      vanishing = std::make_unique<FakeSauc>();
      vanishing->script(id, {.mode = FakeSauc::Mode::NoFinal});
      cl.URL = vanishing->url();
    } else {
      fake.script(id, {.mode = FakeSauc::Mode::NoFinal});
    }
    Results& results = newResults();
    auto s = test::startAndWait(*manager, Context::background(), kUID, id, cl, results.callback());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    for (auto seq : cs.chunks) {
      // More than the socket buffers of both ends hold, so that the write waits for a reader.
      std::string audio = cs.service == Service::StopsReading ? std::string(16u << 20, 'a') : "pcm";
      ASSERT_TRUE((*s)->SendAudio(audio, seq).has_value());
    }
    bool last = cs.chunks.back() < 0;
    if (last) {
      manager->DetachSession(kUID, id);
      EXPECT_EQ(manager->GetSession(kUID, id), nullptr);
    }
    if (vanishing) {
      // Every chunk arrived and every answer left (the full request's and the intermediate ones).
      ASSERT_TRUE(vanishing->waitFor(id, [&](const FakeSauc::Stream& st) {
        return st.sequences.size() == cs.chunks.size() && st.answers == static_cast<int>(cs.intermediate) + 1;
      }));
      vanishing.reset();
    }
    ASSERT_TRUE(eventually([&] { return (*s)->IsClosed(); }));
    expectClosedOnce(id);  // no record is delivered once closed: what arrived is all there is

    auto got = results.all();
    ASSERT_EQ(got.size(), cs.intermediate + (cs.error.empty() ? 0 : 1));
    for (std::size_t i = 0; i < cs.intermediate; ++i) EXPECT_TRUE(got[i].Success && got[i].IsIntermediate);
    if (!cs.error.empty()) {
      const auto& f = got.back();
      EXPECT_FALSE(f.Success);
      EXPECT_EQ(f.StreamID, id);
      EXPECT_EQ(f.Text, "");
      EXPECT_FALSE(f.IsIntermediate);
      EXPECT_FALSE(f.IsFinal);
      EXPECT_TRUE(f.Error.starts_with(cs.error)) << f.Error;
      if (cs.service != Service::Vanishes) {
        EXPECT_EQ(f.Error, cs.error);
      }
    }
    if (cs.finalResult < 1h) {
      auto warned = logs.withMessage("SAUC stream session closed: no final result");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(test::stringField(warned[0], "streamID"), id);
    }
    if (cs.service == Service::StopsReading) {
      // The write's own failure is what is logged, not the read it cut short.
      EXPECT_EQ(logs.count("SAUC stream audio write failed"), 1u);
      EXPECT_EQ(logs.count("SAUC stream read error"), 0u);
    }
    if (!last) {
      EXPECT_EQ((*s)->SendAudio("pcm", 2).error().text(), "session closed");
    }
  }
}

TEST_F(SaucSessionTest, ExpiryPass) {
  auto c = quietConfig();
  c.IdleTimeout = 200ms;
  c.MaxLifetime = 1h;
  reconfigure(c);
  Results& results = newResults();
  const std::string idle = "01HZXK7Q3M5VB8D9E2F4G6H0X1";
  const std::string active = "01HZXK7Q3M5VB8D9E2F4G6H0X2";
  const std::string detached = "01HZXK7Q3M5VB8D9E2F4G6H0X3";
  fake.script(detached, {.mode = FakeSauc::Mode::NoFinal});
  auto sIdle = start(idle, results);
  auto sActive = start(active, results);
  auto sDetached = start(detached, results);
  ASSERT_TRUE(sIdle && sActive && sDetached);
  ASSERT_TRUE((*sDetached)->SendAudio("x", -1).has_value());
  manager->DetachSession(kUID, detached);

  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE((*sActive)->SendAudio("x", 1).has_value());  // fresh audio
  manager->cleanupExpiredSessions();

  auto expired = logs.withMessage("SAUC stream session expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(test::stringField(expired[0], "streamID"), idle);
  EXPECT_EQ(test::stringField(expired[0], "uid"), kUID);
  EXPECT_EQ(test::stringField(expired[0], "logid"), FakeSauc::logIDFor(idle));
  EXPECT_TRUE((*sIdle)->IsClosed());
  EXPECT_EQ(manager->GetSession(kUID, idle), nullptr);
  EXPECT_FALSE((*sActive)->IsClosed());
  EXPECT_FALSE((*sDetached)->IsClosed());  // outside expiry
}

TEST_F(SaucSessionTest, ExpiryByLifetimeDespiteActivity) {
  auto c = quietConfig();
  c.IdleTimeout = 1h;
  c.MaxLifetime = 200ms;
  reconfigure(c);
  Results& results = newResults();
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0LT";
  auto s = start(id, results);
  ASSERT_TRUE(s.has_value());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE((*s)->SendAudio("x", 1).has_value());
  manager->cleanupExpiredSessions();
  EXPECT_TRUE((*s)->IsClosed());
  EXPECT_EQ(logs.count("SAUC stream session expired"), 1u);
}

TEST_F(SaucSessionTest, ExpiryTaskRunsOnItsOwn) {
  SessionManagerConfig c;
  c.IdleTimeout = 50ms;
  c.CleanupInterval = 20ms;
  reconfigure(c);
  Results& results = newResults();
  auto s = start("01HZXK7Q3M5VB8D9E2F4G6H0TK", results);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(eventually([&] { return (*s)->IsClosed(); }));
  EXPECT_TRUE(eventually([&] { return logs.count("SAUC stream session expired") == 1; }));
}

TEST_F(SaucSessionTest, CloseClosesEverySessionOnce) {
  Results& results = newResults();
  std::vector<std::string> ids = {"01HZXK7Q3M5VB8D9E2F4G6H0C1", "01HZXK7Q3M5VB8D9E2F4G6H0C2",
                                  "01HZXK7Q3M5VB8D9E2F4G6H0C3"};
  std::vector<std::shared_ptr<StreamSession>> sessions;
  for (const auto& id : ids) {
    auto s = start(id, results);
    ASSERT_TRUE(s.has_value());
    sessions.push_back(*s);
  }
  // The first one has already ended by itself.
  ASSERT_TRUE(sessions[0]->SendAudio("x", -1).has_value());
  ASSERT_TRUE(eventually([&] { return sessions[0]->IsClosed(); }));
  // A detached one still waits for its last result: shutdown ends it as well, so that it cannot
  // call back into an owner that is going away.
  const std::string detached = "01HZXK7Q3M5VB8D9E2F4G6H0C5";
  fake.script(detached, {.mode = FakeSauc::Mode::NoFinal});
  auto d = start(detached, results);
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE((*d)->SendAudio("x", -1).has_value());
  manager->DetachSession(kUID, detached);
  ids.push_back(detached);
  sessions.push_back(*d);

  manager->Close(Context::background());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_TRUE(sessions[i]->IsClosed());
    // The network connection is closed at once, without a close frame.
    EXPECT_TRUE(fake.waitFor(ids[i], [](const FakeSauc::Stream& s) { return s.ended; }));
    expectClosedOnce(ids[i]);
  }
  manager->Close(Context::background());  // idempotent
  for (const auto& id : ids) expectClosedOnce(id);
  EXPECT_EQ(logs.count("SAUC stream read error"), 0u);

  auto late = start("01HZXK7Q3M5VB8D9E2F4G6H0C4", results);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "session manager closed");
}

TEST_F(SaucSessionTest, ConcurrentStartsOfOneStreamOpenOneConnection) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0DP";
  fake.script(id, {.mode = FakeSauc::Mode::HoldHandshake});
  Results& first = newResults();
  Results& second = newResults();
  auto pending = std::async(std::launch::async, [&] { return start(id, first); });
  ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.connections == 1; }));

  // While the first start is still connecting, a second one is refused at once ...
  auto dup = start(id, second);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "session already exists: uid=" + kUID + " streamID=" + id);
  auto connecting = manager->GetSession(kUID, id);  // found, and taking audio, but not ready
  ASSERT_NE(connecting, nullptr);
  EXPECT_FALSE(connecting->IsReady());
  // ... while the same stream id under another uid is a stream of its own.
  fake.script(id, {});
  const std::string otherUID = "01HZXK7Q3M5VB8D9E2F4G6H0UU";
  auto other = start(id, second, otherUID);
  ASSERT_TRUE(other.has_value()) << other.error().text();

  fake.release(id);
  auto s = pending.get();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(manager->GetSession(kUID, id), *s);
  EXPECT_EQ(manager->GetSession(otherUID, id), *other);
  EXPECT_EQ(fake.stream(id).connections, 2);  // one per uid

  // And once it is stored, a further start is refused the same way; the session is untouched.
  auto again = start(id, second);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "session already exists: uid=" + kUID + " streamID=" + id);
  EXPECT_FALSE((*s)->IsClosed());
}

TEST_F(SaucSessionTest, SessionCloseIsImmediateAndLoggedOnce) {
  Results& results = newResults();
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0CI";
  auto s = start(id, results);
  ASSERT_TRUE(s.has_value());
  (*s)->Close();
  (*s)->Close();
  EXPECT_TRUE((*s)->IsClosed());
  EXPECT_EQ((*s)->SendAudio("x", 1).error().text(), "session closed");
  EXPECT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.ended; }));
  expectClosedOnce(id);
  auto closed = logs.withMessage("SAUC stream session closed");
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(test::stringField(closed.back(), "logid"), FakeSauc::logIDFor(id));
  EXPECT_FALSE(test::field(closed.back(), "age").empty());
  EXPECT_FALSE(test::field(closed.back(), "idle").empty());
  EXPECT_EQ(logs.count("SAUC stream read error"), 0u);  // the read failure after Close is expected
}

// --- starts that do not block their caller (StartSession) ---

// The outcomes of StartSession, one per call.
class Outcomes {
 public:
  SessionManager::StartDone done() {
    return [this](Result<std::shared_ptr<StreamSession>> r, std::size_t held) {
      {
        std::lock_guard lk(mu_);
        got_.push_back(std::move(r));
        held_.push_back(held);
      }
      cv_.notify_all();
    };
  }
  bool waitCount(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<Result<std::shared_ptr<StreamSession>>> all() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // The chunks each failed start had held.
  std::vector<std::size_t> held() {
    std::lock_guard lk(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result<std::shared_ptr<StreamSession>>> got_;
  std::vector<std::size_t> held_;
};

// A start returns at once and its session takes audio while it connects: the chunks are held and
// reach the service after the full request, in order, ahead of later ones.
TEST_F(SaucSessionTest, AnAsyncStartHoldsItsAudioWhileItDials) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0AS";
  fake.script(id, {.mode = FakeSauc::Mode::HoldHandshake});
  Results& results = newResults();
  Outcomes outcomes;
  // Returns while the service still holds the handshake.
  ASSERT_TRUE(manager->StartSession(Context::background(), kUID, id, client(), results.callback(), outcomes.done()));
  ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.connections == 1; }));
  EXPECT_EQ(outcomes.all().size(), 0u);
  auto connecting = manager->GetSession(kUID, id);
  ASSERT_NE(connecting, nullptr);
  EXPECT_FALSE(connecting->IsReady());
  ASSERT_TRUE(connecting->SendAudio("a1", 1));
  ASSERT_TRUE(connecting->SendAudio("a2", 2));
  auto refused = connecting->SendAudio("a4", 4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "sequence out of order: expectedAbs=4 gotAbs=5 (clientSeq=4 offset=1)");

  // A second start of the stream, either way, is refused while the first is connecting.
  Outcomes second;
  auto dup = manager->StartSession(Context::background(), kUID, id, client(), results.callback(), second.done());
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "session already exists: uid=" + kUID + " streamID=" + id);
  auto dupBlocking = start(id, results);
  ASSERT_FALSE(dupBlocking.has_value());
  EXPECT_EQ(dupBlocking.error().text(), "session already exists: uid=" + kUID + " streamID=" + id);
  EXPECT_TRUE(fake.stream(id).audio.empty());

  fake.release(id);
  ASSERT_TRUE(outcomes.waitCount(1));
  auto got = outcomes.all()[0];
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, connecting);
  EXPECT_EQ(manager->GetSession(kUID, id), *got);
  EXPECT_EQ((*got)->LogID(), FakeSauc::logIDFor(id));
  ASSERT_TRUE((*got)->SendAudio("a3", -3));
  ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.audio.size() == 3; }));
  auto up = fake.stream(id);
  EXPECT_NE(up.fullRequestJSON, "");
  EXPECT_EQ(up.sequences, (std::vector<std::int32_t>{2, 3, -4}));
  EXPECT_EQ(up.audio, (std::vector<std::string>{"a1", "a2", "a3"}));
  ASSERT_TRUE(results.waitCount(3));
  EXPECT_TRUE(results.all().back().IsFinal);
  EXPECT_EQ(second.all().size(), 0u);  // a refused start never completes
  EXPECT_EQ(fake.stream(id).connections, 1);
}

// Every failure reaches the completion with the text of its step, and gives the key back.
TEST_F(SaucSessionTest, AsyncStartFailuresReachTheCompletionAndReleaseTheKey) {
  auto c = quietConfig();
  std::atomic<int> calls{0};
  c.beforeDial = [&calls] {
    if (calls++ == 2) throw std::runtime_error("injected");
  };
  reconfigure(c);
  const std::string refused = "01HZXK7Q3M5VB8D9E2F4G6H0AR";
  const std::string badFull = "01HZXK7Q3M5VB8D9E2F4G6H0AF";
  const std::string thrown = "01HZXK7Q3M5VB8D9E2F4G6H0AT";
  fake.script(refused, {.mode = FakeSauc::Mode::RefuseHandshake});
  fake.script(badFull, {.mode = FakeSauc::Mode::FullRequestError, .errorCode = 45000081, .errorText = "late"});
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {refused, "create doubao connection: websocket dial failed (status=401 Unauthorized, logid=" +
                    FakeSauc::logIDFor(refused) + "): websocket: bad handshake"},
      {badFull, "send full request: full request failed: 等包超时（音频分包间隔过大或网络抖动）: late"},
      {thrown, "panic: injected"},
  };
  Results& results = newResults();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    Outcomes outcomes;
    ASSERT_TRUE(
        manager->StartSession(Context::background(), kUID, k.id, client(), results.callback(), outcomes.done()));
    ASSERT_TRUE(outcomes.waitCount(1));
    auto got = outcomes.all();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_FALSE(got[0].has_value());
    EXPECT_EQ(got[0].error().text(), k.error);
    // What stays is the marker of a failed start, not a stream.
    auto marker = manager->GetSession(kUID, k.id);
    ASSERT_NE(marker, nullptr);
    EXPECT_TRUE(marker->StartFailed());
    EXPECT_TRUE(marker->IsClosed());
    EXPECT_EQ(manager->liveStreams(), 0u);
  }
  // The keys are free again: each stream starts once the service lets it.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    fake.script(k.id, {});
    auto s = start(k.id, results);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
}

TEST_F(SaucSessionTest, AsyncStartEndsWithItsContext) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0AC";
  fake.script(id, {.mode = FakeSauc::Mode::HoldHandshake});
  Results& results = newResults();
  Outcomes outcomes;
  auto [ctx, cancel] = Context::background().withCancel();
  ASSERT_TRUE(manager->StartSession(ctx, kUID, id, client(), results.callback(), outcomes.done()));
  ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.connections == 1; }));
  cancel();
  ASSERT_TRUE(outcomes.waitCount(1));
  auto got = outcomes.all()[0];
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "create doubao connection: websocket dial failed: context canceled");
  EXPECT_TRUE(manager->GetSession(kUID, id)->StartFailed());
}

// A start that fails after its session held chunks discards them: nothing reaches the service, the
// completion counts them, and the session delivers no record of its own.
TEST_F(SaucSessionTest, AFailedStartDiscardsTheChunksItHeld) {
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0AD";
  fake.script(id, {.mode = FakeSauc::Mode::RefuseHandshake, .handshakeDelay = 300ms});
  Results& results = newResults();
  Outcomes outcomes;
  ASSERT_TRUE(manager->StartSession(Context::background(), kUID, id, client(), results.callback(), outcomes.done()));
  auto s = manager->GetSession(kUID, id);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->SendAudio("a1", 1));
  ASSERT_TRUE(s->SendAudio("a2", -2));  // the last chunk too: the device now waits for results
  ASSERT_TRUE(outcomes.waitCount(1));
  ASSERT_FALSE(outcomes.all()[0].has_value());
  EXPECT_EQ(outcomes.held(), (std::vector<std::size_t>{2}));
  EXPECT_TRUE(s->IsClosed());
  EXPECT_TRUE(fake.stream(id).audio.empty());
  EXPECT_TRUE(results.all().empty());
}

// Streams are bounded per device and per instance, counting the ones still connecting; a stream
// that ends makes room again, and a start refused for the limit is no stream at all.
TEST_F(SaucSessionTest, StreamsAreBoundedPerDeviceAndInAll) {
  auto c = quietConfig();
  c.MaxStreams = 3;
  c.MaxStreamsPerDevice = 2;
  reconfigure(c);
  const std::string other = "01HZXK7Q3M5VB8D9E2F4G6H0UU", third = "01HZXK7Q3M5VB8D9E2F4G6H0UV";
  const std::string ids[] = {"01HZXK7Q3M5VB8D9E2F4G6H0L1", "01HZXK7Q3M5VB8D9E2F4G6H0L2", "01HZXK7Q3M5VB8D9E2F4G6H0L3",
                             "01HZXK7Q3M5VB8D9E2F4G6H0L4"};
  fake.script(ids[0], {.mode = FakeSauc::Mode::HoldHandshake});
  Results& results = newResults();
  Outcomes outcomes;
  ASSERT_TRUE(
      manager->StartSession(Context::background(), kUID, ids[0], client(), results.callback(), outcomes.done()));
  ASSERT_TRUE(start(ids[1], results));
  auto refused = start(ids[2], results);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "too many streams");
  EXPECT_EQ(manager->GetSession(kUID, ids[2]), nullptr);
  ASSERT_TRUE(start(ids[2], results, other));
  auto full = start(ids[3], results, third);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "too many streams");
  EXPECT_EQ(manager->liveStreams(), 3u);
  EXPECT_EQ(manager->liveStreams(kUID), 2u);

  manager->GetSession(kUID, ids[1])->Close();
  EXPECT_EQ(manager->liveStreams(kUID), 1u);
  ASSERT_TRUE(start(ids[3], results, third));
  fake.release(ids[0]);
  ASSERT_TRUE(outcomes.waitCount(1));  // the completion reaches `outcomes` before it goes
}

// Draining lets the streams under way finish, then ends the rest: an open stream gets one last
// failure record, a start still connecting fails with the same text, and new starts are refused.
TEST_F(SaucSessionTest, DrainEndsWhatIsStillOpenAtItsDeadline) {
  const std::string done = "01HZXK7Q3M5VB8D9E2F4G6H0D1";
  const std::string open = "01HZXK7Q3M5VB8D9E2F4G6H0D2";
  const std::string dialling = "01HZXK7Q3M5VB8D9E2F4G6H0D3";
  fake.script(dialling, {.mode = FakeSauc::Mode::HoldHandshake});
  Results& doneResults = newResults();
  Results& openResults = newResults();
  Outcomes outcomes;
  ASSERT_TRUE(start(done, doneResults));
  ASSERT_TRUE(start(open, openResults));
  ASSERT_TRUE(
      manager->StartSession(Context::background(), kUID, dialling, client(), newResults().callback(), outcomes.done()));
  ASSERT_TRUE(fake.waitFor(dialling, [](const FakeSauc::Stream& s) { return s.connections == 1; }));
  ASSERT_TRUE(manager->GetSession(kUID, done)->SendAudio("x", -1));
  manager->DetachSession(kUID, done);
  ASSERT_TRUE(manager->GetSession(kUID, open)->SendAudio("y", 1));
  ASSERT_TRUE(doneResults.waitCount(1));
  ASSERT_TRUE(openResults.waitCount(1));

  auto [ctx, cancel] = Context::background().withTimeout(300ms);
  EXPECT_EQ(manager->Drain(ctx), 2u);
  cancel();
  auto last = openResults.all().back();
  EXPECT_FALSE(last.Success);
  EXPECT_EQ(last.Error, "server shutting down");
  EXPECT_EQ(openResults.all().size(), 2u);
  EXPECT_TRUE(doneResults.all().back().IsFinal);
  ASSERT_TRUE(outcomes.waitCount(1));
  ASSERT_FALSE(outcomes.all()[0].has_value());
  EXPECT_EQ(outcomes.all()[0].error().text(), "server shutting down");
  EXPECT_EQ(manager->liveStreams(), 0u);

  auto refused = start("01HZXK7Q3M5VB8D9E2F4G6H0D4", newResults());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "server shutting down");
  fake.release(dialling);
}

// Close ends the starts under way: each has completed (with an error) when Close returns, none
// left a session behind, and later starts are refused.
TEST_F(SaucSessionTest, CloseEndsPendingAsyncStarts) {
  const std::string held[] = {"01HZXK7Q3M5VB8D9E2F4G6H0H1", "01HZXK7Q3M5VB8D9E2F4G6H0H2", "01HZXK7Q3M5VB8D9E2F4G6H0H3"};
  const std::string silent = "01HZXK7Q3M5VB8D9E2F4G6H0H4";  // connected, waiting for the full answer
  for (const auto& id : held) fake.script(id, {.mode = FakeSauc::Mode::HoldHandshake});
  fake.script(silent, {.mode = FakeSauc::Mode::Silent});
  Results& results = newResults();
  Outcomes outcomes;
  for (const auto& id : held) {
    ASSERT_TRUE(manager->StartSession(Context::background(), kUID, id, client(), results.callback(), outcomes.done()));
  }
  ASSERT_TRUE(
      manager->StartSession(Context::background(), kUID, silent, client(), results.callback(), outcomes.done()));
  for (const auto& id : held) {
    ASSERT_TRUE(fake.waitFor(id, [](const FakeSauc::Stream& s) { return s.connections == 1; }));
  }
  ASSERT_TRUE(fake.waitFor(silent, [](const FakeSauc::Stream& s) { return !s.fullRequestJSON.empty(); }));

  manager->Close(Context::background());
  auto got = outcomes.all();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) EXPECT_FALSE(r.has_value());
  for (const auto& id : held) EXPECT_EQ(manager->GetSession(kUID, id), nullptr);
  EXPECT_EQ(manager->GetSession(kUID, silent), nullptr);
  EXPECT_TRUE(fake.waitFor(silent, [](const FakeSauc::Stream& s) { return s.ended; }));

  Outcomes late;
  auto again = manager->StartSession(Context::background(), kUID, held[0], client(), results.callback(), late.done());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "session manager closed");
  for (const auto& id : held) fake.release(id);
}

}  // namespace
}  // namespace vask::sauc
