// The result publisher against a private Mosquitto: order, the QoS 0 form, and the time bound of
// a publish that cannot complete (a broker that stopped reading).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/speech.hpp"
#include "mqtt/client.hpp"
#include "mqtt/plain_broker.hpp"
#include "net/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace vask::app {
namespace {

using namespace std::chrono_literals;
using test::PlainBroker;

const std::string kTopic = "doubao/sauc/01HZXK7Q3M5VB8D9E2F4G6H0JK/res";
// Where the large results go: nobody subscribes to it.
const std::string kQuietTopic = "doubao/sauc/01HZXK7Q3M5VB8D9E2F4G6H0QQ/res";
constexpr const char* kPublishFailed = "SAUC stream response publish failed";
// A large result: with the first one in flight, the four after it stay within what the MQTT
// session holds of QoS 0 publishes (mqtt::kMaxQueuedQoS0Bytes), and five of them are more than
// the socket buffers of a broker that reads nothing take.
const std::string kBigText((2u << 20) - 4096, 'x');
constexpr int kBigResults = 5;

using test::eventually;

sauc::StreamResponse record(int i, std::string text = {}) {
  sauc::StreamResponse r;
  r.Success = true;
  r.StreamID = "01HZXK7Q3M5VB8D9E2F4G6H0S" + std::to_string(i % 10);
  r.Text = text.empty() ? "part " + std::to_string(i) : std::move(text);
  r.IsIntermediate = true;
  return r;
}

class ResultPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PlainBroker::available()) GTEST_SKIP() << "mosquitto is not installed";
    broker = std::make_unique<PlainBroker>();
    publisherClient = connect();
    subscriber = connect();
    subscriber->AddPublishCallback([this](const mqtt::PublishPacket& p) {
      std::lock_guard lk(mu);
      got.push_back(
          {std::string(p.payload), p.qos, p.properties.contentType.has_value(), p.properties.userProperties.size()});
      cv.notify_all();
      return true;
    });
    ASSERT_TRUE(subscriber->Subscribe(Context(), kTopic, 1));
  }

  void TearDown() override {
    // No callback may run once the fixture's members are gone.
    if (subscriber) subscriber->Close();
    if (publisherClient) publisherClient->Close();
    runtime.stop();
  }

  std::shared_ptr<mqtt::Client> connect() {
    auto c = mqtt::Client::Dial(runtime, Context(), broker->address(), 5s, {});
    EXPECT_TRUE(c.has_value());
    mqtt::ConnectOptions o;
    o.keepAlive = 30;
    auto r = (*c)->Connect(Context(), std::move(o));
    EXPECT_FALSE(r.err) << r.err->text();
    return *c;
  }

  std::unique_ptr<StreamResultPublisher> publisher(Context root, SteadyClock::duration limit = 5s) {
    return std::make_unique<StreamResultPublisher>(
        runtime.io(), std::move(root), mqtt::PublishSink::over(publisherClient), limit, 0s);  // each failure logged
  }

  struct Got {
    std::string payload;
    std::uint8_t qos;
    bool contentType;
    std::size_t userProperties;
  };
  bool waitCount(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
  }

  test::LogCapture logs;
  net::Runtime runtime{2, 1};
  std::unique_ptr<PlainBroker> broker;
  std::shared_ptr<mqtt::Client> publisherClient, subscriber;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
};

TEST_F(ResultPublisherTest, ResultsLeaveInOrderAtQoS0WithoutProperties) {
  auto pub = publisher(Context());
  // From several threads at once, as several sessions would; each thread keeps its own order.
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) pub->publishStreamResponse(kTopic, record(t, std::to_string(t * 1000 + i)));
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(waitCount(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& g : got) {
    EXPECT_EQ(g.qos, 0);
    EXPECT_FALSE(g.contentType);
    EXPECT_EQ(g.userProperties, 0u);
    auto at = g.payload.find(R"("text":")") + 8;
    int n = std::stoi(g.payload.substr(at));
    EXPECT_EQ(n % 1000, next[std::size_t(n / 1000)]++) << g.payload;
  }
  auto n = std::stoi(got.front().payload.substr(got.front().payload.find(R"("text":")") + 8));
  EXPECT_EQ(got.front().payload, record(n / 1000, std::to_string(n)).ToJSON());
  EXPECT_EQ(logs.count(kPublishFailed), 0u);
}

TEST_F(ResultPublisherTest, WithoutAConnectionResultsAreDroppedSilently) {
  StreamResultPublisher none(runtime.io(), Context(), mqtt::PublishSink::over(nullptr));
  none.publishStreamResponse(kTopic, record(1));
  auto pub = publisher(Context());
  publisherClient->Close();
  ASSERT_TRUE(eventually([&] { return !publisherClient->connected(); }));
  pub->publishStreamResponse(kTopic, record(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.count(kPublishFailed), 0u);
  EXPECT_EQ(logs.count("SAUC stream response encode failed"), 0u);
  std::lock_guard lk(mu);
  EXPECT_TRUE(got.empty());
}

TEST_F(ResultPublisherTest, APublishThatCannotCompleteIsReportedOnceWhenItsTimeIsUp) {
  auto pub = publisher(Context(), 300ms);
  broker->pause();
  // Large results fill the socket buffers of a broker that reads nothing.
  for (int i = 0; i < kBigResults; ++i) pub->publishStreamResponse(kQuietTopic, record(i, kBigText));
  ASSERT_TRUE(eventually([&] { return logs.count(kPublishFailed) > 0; }));
  auto failed = logs.withMessage(kPublishFailed);
  EXPECT_EQ(test::stringField(failed[0], "error"), "context deadline exceeded");
  EXPECT_EQ(test::stringField(failed[0], "topic"), kQuietTopic);
  EXPECT_EQ(test::stringField(failed[0], "level"), "error");
  EXPECT_TRUE(test::stringField(failed[0], "streamID").starts_with("01HZXK7Q3M5VB8D9E2F4G6H0S"));
  // Once the broker reads again the stalled writes complete; no publish is reported twice.
  broker->resume();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(logs.count(kPublishFailed), std::size_t(kBigResults));
}

TEST_F(ResultPublisherTest, TheApplicationsSignalEndsPendingAndLaterPublishes) {
  auto [root, cancel] = Context().withCancel();
  auto pub = publisher(root, 1h);
  broker->pause();
  for (int i = 0; i < kBigResults; ++i) pub->publishStreamResponse(kQuietTopic, record(i, kBigText));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.count(kPublishFailed), 0u) << "nothing has run out of time yet";
  cancel();
  ASSERT_TRUE(eventually([&] { return logs.count(kPublishFailed) > 0; }));
  auto pending = logs.count(kPublishFailed);
  for (const auto& l : logs.withMessage(kPublishFailed)) EXPECT_EQ(test::stringField(l, "error"), "context canceled");
  pub->publishStreamResponse(kTopic, record(99));
  ASSERT_EQ(logs.count(kPublishFailed), pending + 1);
  EXPECT_EQ(test::stringField(logs.withMessage(kPublishFailed).back(), "streamID"), "01HZXK7Q3M5VB8D9E2F4G6H0S9");
  broker->resume();
}

// Results the connection cannot take are not held without limit: beyond what the MQTT session
// holds of QoS 0 publishes they fail at once, counted by the client, each reported once.
TEST_F(ResultPublisherTest, ResultsBeyondWhatTheConnectionHoldsAreDroppedAtOnce) {
  auto pub = publisher(Context(), 1h);
  broker->pause();
  // 32 MiB: more than the socket buffers, the writes in flight and the 8 MiB held together.
  constexpr int kResults = 16;
  for (int i = 0; i < kResults; ++i) pub->publishStreamResponse(kQuietTopic, record(i, kBigText));
  ASSERT_TRUE(eventually([&] { return publisherClient->droppedQoS0() > 0; }));
  ASSERT_TRUE(eventually([&] { return logs.count(kPublishFailed) == publisherClient->droppedQoS0(); }));
  for (const auto& l : logs.withMessage(kPublishFailed)) {
    EXPECT_TRUE(test::stringField(l, "error").starts_with("mqtt5: QoS 0 publish dropped: ")) << l;
  }
  EXPECT_GE(logs.count("mqtt5: QoS 0 publish dropped: output buffer full"), 1u);
  broker->resume();
}

}  // namespace
}  // namespace vask::app
