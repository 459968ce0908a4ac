// The Subscriber against the development broker: a device publishes requests and reads the
// answers the way the service's devices do.
#include "mqtt/subscriber.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/ulid.hpp"
#include "mqtt/client.hpp"
#include "mqtt/instance.hpp"
#include "mqtt/publish_router.hpp"
#include "mqtt/scripted_broker.hpp"
#include "net/runtime.hpp"
#include "support/device_client.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/services.hpp"

namespace vask::mqtt {
namespace {

using namespace std::chrono_literals;

// Cutting three characters leaves the slash in place: "r/d/req" gives "r/d/" and then "r/d/res".
// For a topic with another ending the result is empty, which the subscriber takes as "no answer
// wanted" and does not call the handler.
std::string responseOf(std::string_view t) {
  if (!t.ends_with("/req")) return {};
  return std::string(t.substr(0, t.size() - 3)) + "res";
}

class SubscriberTest : public ::testing::Test {
 protected:
  // The instance has to be connected before the subscriber is made, because NewSubscriber refuses
  // one that is not. A failed assertion leaves SetUp early with the later members still null.
  void SetUp() override {
    auto b = test::brokerEnv();
    VASK_REQUIRE_SERVICE(b, "the development broker");
    config::MQTTConfig c;
    c.address = b->address;
    c.username = b->username;
    c.password = b->password;
    c.keepAlive = 30;
    c.dialTimeout = 5s;
    instance_ = Instance::New(c, runtime_);
    auto [ctx, release] = Context().withTimeout(15s);
    ASSERT_TRUE(instance_->Connect(ctx));
    release();
    auto sub = Subscriber::NewSubscriber(instance_);
    ASSERT_TRUE(sub);
    sub_ = *sub;
    device_ = test::DeviceClient::create();
    // A topic tree of this test's own, so parallel runs never see each other's requests.
    base_ = "t/" + newID();
    // One level stands for the device name, so a/res and b/res both arrive. A broker delivers at
    // the lower of the publish and subscription QoS; with 1 here, the QoS the device sees is the
    // one the answer was published with.
    device_->subscribe(base_ + "/+/res", 1);
  }
  // Runs after a failed SetUp too, hence the null checks. The subscriber is closed while the
  // instance still counts as connected. A test may have closed it already, so the result is
  // discarded.
  void TearDown() override {
    if (sub_) (void)sub_->Close(Context());
    if (instance_) instance_->markDisconnectedWithReason(0);
  }

  // Declared first so that it is destroyed last, after the fixture's references to the instance
  // and subscriber that run on it.
  net::Runtime runtime_{2, 2};
  std::shared_ptr<Instance> instance_;
  std::shared_ptr<Subscriber> sub_;
  std::unique_ptr<test::DeviceClient> device_;
  std::string base_;
};

TEST_F(SubscriberTest, AnswersOnTheResponseTopicWithContentTypeSequenceAndTheSubscriptionQoS) {
  std::atomic<int> calls{0};
  // The broker strips "$share/g/" before matching, so the device publishes to the plain topic. The
  // payload picks the outcome under test: no answer, an error, an exception, or an echo that also
  // shows which sequence the handler saw.
  ASSERT_TRUE(sub_->HandleMessage(
      Context(), "$share/g/" + base_ + "/+/req",
      [&](const Message& m) -> Result<std::optional<std::string>> {
        ++calls;
        if (m.Payload == "none") return std::optional<std::string>();
        if (m.Payload == "fail") return fail("a<b");
        if (m.Payload == "throw") throw std::runtime_error("boom");
        return std::optional<std::string>("echo:" + std::string(m.Payload) + ":" + std::string(m.GetSequence()));
      },
      responseOf, 0));

  // QoS 1 request, QoS 0 subscription: the answer comes at QoS 0; two "sequence" → the first.
  device_->publish(base_ + "/a/req", "one", {{"sequence", "7"}, {"sequence", "8"}}, 1, "other/topic", "corr");
  auto r = device_->next(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->topic, base_ + "/a/res");
  EXPECT_EQ(r->payload, "echo:one:7");
  EXPECT_EQ(r->qos, 0);
  EXPECT_EQ(r->contentType, "application/json");
  EXPECT_EQ(r->correlationData, "");
  ASSERT_EQ(r->userProperties.size(), 1u);
  EXPECT_EQ(r->property("sequence"), "7");

  // No sequence (or an empty one): no user properties. An error is the JSON result record.
  device_->publish(base_ + "/a/req", "fail", {{"sequence", ""}});
  r = device_->next(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, R"({"success":false,"text":"","error":"a\u003cb"})");
  EXPECT_TRUE(r->userProperties.empty());

  // Nothing for a handler that returns nothing; a fault is answered and the next request served.
  device_->publish(base_ + "/a/req", "none");
  device_->publish(base_ + "/a/req", "throw", {{"sequence", "9"}});
  r = device_->next(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, R"({"success":false,"text":"","error":"panic: boom"})");
  EXPECT_EQ(r->property("sequence"), "9");
  device_->publish(base_ + "/a/req", "after");
  r = device_->next(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, "echo:after:");
  // Waits a little for surplus answers, such as a late one to "none". The five calls are one,
  // fail, none, throw and after, so the silent request did reach the handler.
  EXPECT_TRUE(device_->collect(300ms).empty());
  EXPECT_EQ(calls.load(), 5);
}

TEST_F(SubscriberTest, AQoS1SubscriptionAnswersAtQoS1AndATopicWithoutAnswerIsIgnored) {
  std::atomic<int> calls{0};
  // This filter matches the answer topic base_/b/res as well. If the broker hands an answer back,
  // responseOf gives an empty topic for it and the handler stays out of it, so an answer cannot
  // set off another.
  ASSERT_TRUE(sub_->HandleMessage(
      Context(), base_ + "/#",
      [&](const Message& m) -> Result<std::optional<std::string>> {
        ++calls;
        return std::optional<std::string>(m.Payload);
      },
      responseOf, 1));
  device_->publish(base_ + "/b/notreq", "x", {}, 0);  // no response topic: the handler is not called
  // Sent at QoS 0 while the answer is expected at QoS 1: the level comes from the subscription,
  // not from the request.
  device_->publish(base_ + "/b/req", "y", {}, 0);
  auto r = device_->next(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, "y");
  EXPECT_EQ(r->qos, 1);
  EXPECT_EQ(calls.load(), 1);
}

// An inline asynchronous handler runs on the I/O thread and answers later, from another thread:
// once (a second reply is ignored), not at all when it drops its reply, and a fault before it
// replied is the panic answer.
TEST_F(SubscriberTest, AnAsynchronousHandlerAnswersOnceWhenItReplies) {
  std::mutex mu;
  // Filled on the I/O thread and read by the test and the replying thread, so each access takes
  // mu. The payload is kept as its own string because it is read after the handler has returned.
  std::vector<std::pair<std::string, Reply>> held;
  ASSERT_TRUE(sub_->HandleMessageAsync(Context(), base_ + "/+/req",
                                       [&](const Message& m, Reply reply) {
                                         std::string payload(m.Payload);
                                         // Returning here destroys the reply without it having
                                         // been called, which must publish nothing.
                                         if (payload == "drop") return;
                                         if (payload == "throw") throw std::runtime_error("boom");
                                         std::lock_guard lk(mu);
                                         // Moving the reply out keeps it alive after the handler
                                         // returns, so the request stays open until someone calls
                                         // it.
                                         held.emplace_back(payload, std::move(reply));
                                       },
                                       responseOf, 1, {.order = PublishRouter::Order::Inline}));

  device_->publish(base_ + "/a/req", "drop");
  device_->publish(base_ + "/a/req", "later", {{"sequence", "4"}});
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lk(mu);
    return held.size() == 1;
  }));
  EXPECT_TRUE(device_->collect(300ms).empty()) << "no answer before the reply";
  // Joined at once, so both replies have been made before the test looks for the answer.
  std::thread([&] {
    std::lock_guard lk(mu);
    held[0].second(std::optional<std::string>("answer:" + held[0].first));
    held[0].second(std::optional<std::string>("twice"));
  }).join();
  auto r = device_->next(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, "answer:later");
  EXPECT_EQ(r->property("sequence"), "4");

  device_->publish(base_ + "/a/req", "throw");
  r = device_->next(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, R"({"success":false,"text":"","error":"panic: boom"})");
  EXPECT_TRUE(device_->collect(300ms).empty()) << "the dropped request and the second reply publish nothing";
}

TEST_F(SubscriberTest, ArgumentsAndClose) {
  auto h = [](const Message&) -> Result<std::optional<std::string>> { return std::optional<std::string>(); };
  // Each of these calls has a single bad argument and is made while the subscriber is open, so the
  // error text can only come from that argument's check.
  EXPECT_EQ(sub_->HandleMessage(Context(), "", h, responseOf, 1).error().text(),
            "mqtt5: subscriptionTopic cannot be empty");
  EXPECT_EQ(sub_->HandleMessage(Context(), "x", nullptr, responseOf, 1).error().text(), "mqtt5: handler cannot be nil");
  EXPECT_EQ(sub_->HandleMessage(Context(), "x", h, nullptr, 1).error().text(), "mqtt5: getResponseTopic cannot be nil");
  EXPECT_TRUE(sub_->HandleMessage(Context(), base_ + "/+/req", h, responseOf, 1));
  EXPECT_TRUE(sub_->Close(Context()));
  // Same filter and handler as the call accepted above, so only the Close in between explains the
  // refusal.
  EXPECT_EQ(sub_->HandleMessage(Context(), base_ + "/+/req", h, responseOf, 1).error().text(),
            "mqtt5: subscriber is closed");
  EXPECT_EQ(Subscriber::NewSubscriber(nullptr).error().text(), "mqtt5: instance cannot be nil");
  instance_->markDisconnectedWithReason(0);
  EXPECT_EQ(Subscriber::NewSubscriber(instance_).error().text(), "mqtt5: instance is not connected");
}

// A broker that withholds the PUBACKs of the answers: the route's 32 slots stay taken by answers
// waiting for their acknowledgement (no worker thread waits for them), the 33rd request is
// dropped, and the slots come back once the PUBACKs flow.
TEST(SubscriberInflight, AnswersWaitingForTheirPubackHoldTheRouteLimit) {
  test::LogCapture logs;
  // Gate between the test and the broker's script: the script holds back its PUBACKs until the
  // test has checked the full route and sets this promise.
  std::promise<void> ackNow;
  auto ackNowF = ackNow.get_future();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answered;  // the "sequence" of each answer, in arrival order
  test::ScriptedBroker broker([&](test::ScriptedBroker::Conn& c) {
    if (c.expect(PacketType::Connect).empty()) return;
    c.send(ConnackPacket{});
    auto subscribe = c.expect(PacketType::Subscribe);
    if (subscribe.empty()) return;
    SubackPacket suback;
    // A SUBACK must repeat the packet id of its SUBSCRIBE for the client to match the two. The
    // single reason code grants QoS 1 to the single filter.
    suback.packetId = std::get<SubscribePacket>(*decode(subscribe)).packetId;
    suback.reasonCodes = {1};
    c.send(suback);
    // Sends sequences from to from + n - 1: requests(0, 33) sends 0 to 32, and requests(100, 32)
    // sends 100 to 131.
    auto requests = [&](int from, int n) {
      for (int i = from; i < from + n; ++i) {
        auto seq = std::to_string(i);
        PublishPacket p;
        p.topic = "r/d/req";
        p.payload = "q";
        p.properties.userProperties = {{"sequence", seq}};
        c.send(p);
      }
    };
    // Reads n answers without acknowledging them and returns the ids a PUBACK must name. If no
    // more packets come, it returns the ids it has.
    auto answers = [&](int n) {  // their packet ids
      std::vector<std::uint16_t> ids;
      while (static_cast<int>(ids.size()) < n) {
        auto raw = c.expect(PacketType::Publish);
        if (raw.empty()) break;
        auto p = std::get<PublishPacket>(*decode(raw));
        ids.push_back(p.packetId);
        std::lock_guard lk(mu);
        // An answer without user properties is recorded as an empty string, so a lost sequence
        // shows up as a mismatch in the comparison.
        answered.emplace_back(p.properties.userProperties.empty() ? "" : p.properties.userProperties[0].value);
        cv.notify_all();
      }
      return ids;
    };
    auto acknowledge = [&](const std::vector<std::uint16_t>& ids) {
      for (auto id : ids) {
        AckPacket ack;
        ack.packetId = id;
        c.send(ack);
      }
    };
    requests(0, 33);
    auto held = answers(32);
    // The limit lets the script finish when a failed assertion ends the test before the promise is
    // set.
    if (ackNowF.wait_for(20s) != std::future_status::ready) return;
    acknowledge(held);
    // These follow the PUBACKs on the same connection, so the client reads the acknowledgements
    // first. All 32 fit only if every slot was given back; with one still taken, the drop count
    // would reach 2.
    requests(100, 32);
    acknowledge(answers(32));
    c.waitClosed();
  });

  net::Runtime runtime{2, 1};
  auto client = Client::Dial(runtime, Context::background(), broker.address(), 5s, {});
  ASSERT_TRUE(client.has_value());
  ASSERT_FALSE((*client)->Connect(Context::background(), ConnectOptions{}).err.has_value());
  auto router = PublishRouter::NewPublishRouter(*client, 0, 0);
  ASSERT_TRUE(router.has_value());
  // Built straight on a client and router, without an Instance, so the test can read the router's
  // drop counters.
  auto sub = Subscriber::overClient(*client, *router);
  ASSERT_TRUE(sub->HandleMessage(
      Context(), "r/+/req",
      [](const Message& m) -> Result<std::optional<std::string>> { return std::optional<std::string>(m.Payload); },
      responseOf, 1));
  // Copies under the lock and sorts, since the order in which answers arrive is not what is being
  // checked.
  auto answeredSorted = [&] {
    std::lock_guard lk(mu);
    auto v = answered;
    std::sort(v.begin(), v.end());
    return v;
  };
  auto expected = [](int from, int n) {
    std::vector<std::string> v;
    for (int i = from; i < from + n; ++i) v.push_back(std::to_string(i));
    return v;
  };

  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return answered.size() == 32; }));
  }
  // Polled because the drop is counted on another thread, and seeing 32 answers does not prove
  // that the 33rd request has been handled yet.
  ASSERT_TRUE(test::eventually([&] { return (*router)->drops().routeInflightLimit == 1; }));
  auto drops = logs.withMessage("mqtt5: publish message dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(test::stringField(drops[0], "reason"), "route inflight limit reached");
  EXPECT_EQ(test::stringField(drops[0], "filter"), "r/+/req");
  auto first = expected(0, 32);
  // The strings are made in numeric order but compared in text order, where "10" comes before "2".
  std::sort(first.begin(), first.end());
  EXPECT_EQ(answeredSorted(), first) << "the 33rd request (sequence 32) is the one dropped";

  ackNow.set_value();
  {
    std::unique_lock lk(mu);
    // The list is never cleared, so the goal is the first 32 answers plus the second 32.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return answered.size() == 64; }));
  }
  EXPECT_EQ((*router)->drops().routeInflightLimit, 1u) << "every slot came back with its PUBACK";
  auto all = expected(0, 32);
  auto second = expected(100, 32);
  all.insert(all.end(), second.begin(), second.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(answeredSorted(), all);

  // Shut down from the top: subscriber, router, then client. The connection has to stay up while
  // the router waits for outstanding PUBACKs.
  EXPECT_TRUE(sub->Close(Context()).has_value());
  // Close waits for the last answers' PUBACKs (the broker sends them).
  EXPECT_TRUE((*router)->Close(Context::background()).has_value());
  (*client)->Disconnect(0);
}

}  // namespace
}  // namespace vask::mqtt
