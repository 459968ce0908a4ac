// The client session on a real socket against a private plain Mosquitto (no SCRAM): the session
// layer as a broker sees it; and the AUTH exchange against a scripted peer.
#include "mqtt/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "mqtt/plain_broker.hpp"
#include "mqtt/scram.hpp"
#include "mqtt/scripted_broker.hpp"
#include "net/runtime.hpp"

namespace vask::mqtt {
namespace {

using namespace std::chrono_literals;
using test::PlainBroker;

// Takes clients through dialling, connecting, subscribing, publishing and closing, and checks both
// what blocking calls return and what callbacks report. Most tests use the fixture's connect(),
// which wires a client to an Inbox; callbacks store messages, disconnects and errors there under a
// mutex, and the test thread sleeps in waitFor until a predicate holds. Where the peer must send a
// chosen packet or withhold an answer, a ScriptedBroker runs a lambda as the broker's side of the
// connection. The last test also runs a ticker on the client's only I/O thread, to show that key
// derivation does not block it.
OutgoingPublish pub(std::string topic, std::string payload, std::uint8_t qos) {
  OutgoingPublish m;
  m.topic = std::move(topic);
  m.payload = std::move(payload);
  m.qos = qos;
  return m;
}

// Collects what arrives on a client, for the test thread to wait on.
struct Inbox {
  // Holds its own strings, so a message stays valid after the callback that received the packet
  // has returned.
  struct Message {
    std::string topic, payload, contentType, responseTopic, correlation;
    std::uint8_t qos;
    std::vector<UserProperty> props;
  };
  // Guards the three vectors below, which callbacks fill while the test thread waits. Each push is
  // followed by a notify, so that waitFor looks at its predicate again.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> messages;
  std::vector<DisconnectInfo> disconnects;
  std::vector<std::string> errors;

  // The lambda captures this, so the Inbox must outlive every callback the client can still make.
  PublishCallback callback() {
    return [this](const PublishPacket& p) {
      // Absent optional properties become empty strings, so a test cannot tell a missing property
      // from an empty one.
      Message m{std::string(p.topic),
                std::string(p.payload),
                std::string(p.properties.contentType.value_or("")),
                std::string(p.properties.responseTopic.value_or("")),
                std::string(p.properties.correlationData.value_or("")),
                p.qos,
                {}};
      // User properties are copied in packet order and repeated keys are kept, which lets a test
      // compare the whole list.
      for (auto& up : p.properties.userProperties) m.props.push_back({std::string(up.key), std::string(up.value)});
      std::lock_guard lk(mu);
      messages.push_back(std::move(m));
      cv.notify_all();
      return true;
    };
  }
  // Disconnects sent by the broker and errors found by the client go to separate vectors, so a
  // test can check that a connection ended in one way and not also in the other. Like callback(),
  // the handlers hold a pointer to this Inbox.
  Client::Options options() {
    Client::Options o;
    o.onServerDisconnect = [this](const DisconnectInfo& d) {
      std::lock_guard lk(mu);
      disconnects.push_back(d);
      cv.notify_all();
    };
    o.onClientError = [this](const Error& e) {
      std::lock_guard lk(mu);
      errors.push_back(e.text());
      cv.notify_all();
    };
    return o;
  }
  // The predicate runs with mu held, so it must not lock mu itself. It is tried at once and again
  // after each wake-up; the result is false if it still does not hold when the limit passes.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(*this); });
  }
};

class ClientTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running. This covers every test of the fixture,
  // including those that talk to a scripted peer or only dial.
  void SetUp() override {
    if (!PlainBroker::available()) GTEST_SKIP() << "mosquitto is not installed";
  }

  // Dials, adds the inbox's publish callback and only then sends CONNECT, so the callback is in
  // place before any message can arrive. A failed dial returns nullptr, which callers test for. A
  // failed CONNECT is recorded as a test failure, but the client is still returned. If connack is
  // given, it receives a copy of the broker's answer.
  std::shared_ptr<Client> connect(PlainBroker& broker, Inbox& inbox, std::uint16_t keepAlive = 30,
                                  std::string clientId = {}, ConnackInfo* connack = nullptr) {
    auto c = Client::Dial(runtime, Context::background(), broker.address(), 5s, inbox.options());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    if (!c) return nullptr;
    (*c)->AddPublishCallback(inbox.callback());
    ConnectOptions o;
    o.keepAlive = keepAlive;
    o.clientId = std::move(clientId);
    auto [ctx, cancel] = Context::background().withTimeout(5s);
    auto r = (*c)->Connect(ctx, o);
    cancel();
    // The streamed text is evaluated only when the check fails, which is when err has a value to
    // dereference.
    EXPECT_FALSE(r.err.has_value()) << r.err->text();
    EXPECT_TRUE(r.connack.has_value());
    if (connack && r.connack) *connack = *r.connack;
    return *c;
  }

  // A fixture member, so it outlives the clients held by local variables of a test body.
  net::Runtime runtime{2, 1};
};

TEST_F(ClientTest, PublishAndReceiveWithEveryProperty) {
  PlainBroker broker;
  Inbox inbox;
  ConnackInfo connack;
  auto c = connect(broker, inbox, 30, {}, &connack);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->connected());
  EXPECT_FALSE(connack.assignedClientIdentifier.empty()) << "the broker assigns the id we left empty";

  // The + matches exactly one topic level, so vask/test/a is covered.
  ASSERT_TRUE(c->Subscribe(Context::background(), "vask/test/+", 1).has_value());
  OutgoingPublish m;
  m.topic = "vask/test/a";
  // The length is given because the payload has a NUL inside: 3 + 1 + 3 = 7 bytes. Without it the
  // string would end at "bin".
  m.payload = std::string("bin\0ary", 7);
  m.qos = 1;
  m.contentType = "application/json";
  m.responseTopic = "vask/test/res";
  m.correlationData = "corr-1";
  // The key k appears twice on purpose: MQTT 5 allows repeated user properties, and both must
  // arrive in this order.
  m.userProperties = {{"type", "start"}, {"k", "1"}, {"k", "2"}};
  ASSERT_TRUE(c->Publish(Context::background(), m).has_value());
  // The same message is sent again with QoS 0. A broker delivers at the lower of the publish and
  // subscription QoS, so this one arrives with 0 although the subscription allows 1.
  m.qos = 0;
  m.payload = "q0";
  ASSERT_TRUE(c->Publish(Context::background(), m).has_value());

  ASSERT_TRUE(inbox.waitFor([](Inbox& i) { return i.messages.size() == 2; }));
  auto& got = inbox.messages[0];
  EXPECT_EQ(got.topic, "vask/test/a");
  EXPECT_EQ(got.payload, std::string("bin\0ary", 7));
  EXPECT_EQ(got.qos, 1);
  EXPECT_EQ(got.contentType, "application/json");
  EXPECT_EQ(got.responseTopic, "vask/test/res");
  EXPECT_EQ(got.correlation, "corr-1");
  EXPECT_EQ(got.props, (std::vector<UserProperty>{{"type", "start"}, {"k", "1"}, {"k", "2"}}));
  EXPECT_EQ(inbox.messages[1].payload, "q0");
  EXPECT_EQ(inbox.messages[1].qos, 0);
}

TEST_F(ClientTest, FloodOfQoS1IsAcknowledgedAndOrdered) {
  // The queue limit is far above the 5000 messages sent, and 0 lifts the limit on messages in
  // flight, so the broker has no reason to drop any while the subscriber catches up.
  PlainBroker broker("max_queued_messages 100000\nmax_inflight_messages 0");
  Inbox inbox;
  auto sub = connect(broker, inbox);
  // This local hides the pub() helper, so the loop below fills its messages field by field. Both
  // clients share one inbox: only sub subscribes, so the messages are its own, but errors from
  // either would show up.
  auto pub = connect(broker, inbox);
  ASSERT_TRUE(sub && pub);
  ASSERT_TRUE(sub->Subscribe(Context::background(), "flood", 1).has_value());

  constexpr int kCount = 5000;
  std::atomic<int> acked{0}, failed{0};
  for (int i = 0; i < kCount; ++i) {
    OutgoingPublish m;
    m.topic = "flood";
    m.qos = 1;
    m.payload = std::to_string(i);
    // The conditional picks one of the two atomics and increments it. They are atomic because the
    // callbacks run on other threads than the test.
    pub->PublishAsync(std::move(m), [&](Status st) { (st ? acked : failed)++; });
  }
  ASSERT_TRUE(inbox.waitFor([](Inbox& i) { return i.messages.size() == kCount; }, 30s));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(inbox.messages[i].payload, std::to_string(i));
  // The last message can reach the subscriber before its PUBACK reaches the publisher, so the
  // counts are polled for up to 100 × 50 ms = 5 s.
  for (int i = 0; i < 100 && acked + failed < kCount; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(acked.load(), kCount);
  EXPECT_EQ(failed.load(), 0);
  // The subscriber acknowledged everything: the broker holds nothing for it.
  EXPECT_TRUE(inbox.errors.empty());
}

// Publishes larger than the socket takes at once: the rest is written as the socket drains, and
// nothing behind them overtakes them or is lost.
TEST_F(ClientTest, PublishesLargerThanTheSocketBufferArriveWholeAndInOrder) {
  PlainBroker broker;
  Inbox inbox;
  auto sub = connect(broker, inbox);
  auto sender = connect(broker, inbox);
  ASSERT_TRUE(sub && sender);
  ASSERT_TRUE(sub->Subscribe(Context::background(), "big", 1).has_value());

  constexpr int kCount = 6;
  std::atomic<int> acked{0}, failed{0};
  // Each payload is 3 MiB of one letter, 'a' to 'f' for the six messages, so bytes lost or mixed
  // between messages change the comparison.
  auto payload = [](int i) { return std::string(3u << 20, static_cast<char>('a' + i)); };
  for (int i = 0; i < kCount; ++i) {
    // Even indexes go out with QoS 1 and odd ones with QoS 0, so both kinds wait in the same
    // outgoing stream. The QoS 0 callbacks must report success too, since acked has to reach all
    // six.
    sender->PublishAsync(pub("big", payload(i), i % 2 ? 0 : 1), [&](Status st) { (st ? acked : failed)++; });
  }
  // This small publish stands behind 18 MiB of payload and waits for its own PUBACK. The counts
  // below are read without polling, relying on the earlier outcomes having been reported by then.
  ASSERT_TRUE(sender->Publish(Context::background(), pub("big", "last", 1)).has_value());
  ASSERT_TRUE(inbox.waitFor([](Inbox& i) { return i.messages.size() == kCount + 1; }, 30s));
  // Compared inside EXPECT_TRUE so that a failure prints the index and not two 3 MiB strings.
  for (int i = 0; i < kCount; ++i) EXPECT_TRUE(inbox.messages[i].payload == payload(i)) << "message " << i;
  EXPECT_EQ(inbox.messages[kCount].payload, "last");
  EXPECT_EQ(acked.load(), kCount);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(inbox.errors.empty());
}

TEST_F(ClientTest, InboundQoS2FromAnotherClientIsDeliveredOnce) {
  PlainBroker broker;
  Inbox inbox;
  auto c = connect(broker, inbox);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Subscribe(Context::background(), "q2", 2).has_value());
  // The sender is a separate process. std::system returns when it has exited, and a result other
  // than 0 means that the publish failed or the tool could not be run.
  std::string cmd =
      "mosquitto_pub -V mqttv5 -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -q 2 -t q2 -m exactly-once";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(inbox.waitFor([](Inbox& i) { return !i.messages.empty(); }));
  // waitFor returns at the first message, so this pause gives a second delivery time to show up
  // before the size is checked.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].qos, 2);
  EXPECT_EQ(inbox.messages[0].payload, "exactly-once");
  // The exchange finished (PUBREC, PUBREL, PUBCOMP): the connection is still healthy.
  EXPECT_TRUE(c->Publish(Context::background(), pub("q2x", "", 1)).has_value());
  EXPECT_TRUE(inbox.errors.empty());
}

TEST_F(ClientTest, BrokerMaximumPacketSizeIsHonoured) {
  PlainBroker broker("max_packet_size 200");
  Inbox inbox;
  ConnackInfo connack;
  auto c = connect(broker, inbox, 30, {}, &connack);
  ASSERT_TRUE(c);
  ASSERT_EQ(connack.maximumPacketSize, 200u);
  // The payload alone is 300 bytes, over the limit of 200 whatever the header adds.
  auto st = c->Publish(Context::background(), pub("big", std::string(300, 'x'), 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("exceeds the broker's maximum packet size 200"), std::string::npos)
      << st.error().text();
  EXPECT_TRUE(c->connected()) << "refused locally, the connection goes on";
  EXPECT_TRUE(c->Publish(Context::background(), pub("small", "x", 1)).has_value());
}

TEST_F(ClientTest, BrokerDisconnectReachesItsCallback) {
  // Declared before the peer whose script writes to it, so it is destroyed after the peer.
  std::atomic<bool> peerSawClose{false};
  // The script accepts the connection, sends DISCONNECT straight away and then waits for the
  // client to close the socket. An empty result from expect ends the script early.
  test::ScriptedBroker peer([&](test::ScriptedBroker::Conn& c) {
    if (c.expect(PacketType::Connect).empty()) return;
    c.send(ConnackPacket{});
    DisconnectPacket d;
    d.reasonCode = 0x8B;
    d.properties.reasonString = "shutting down";
    d.properties.serverReference = "other:1883";
    c.send(d);
    peerSawClose = c.waitClosed();
  });
  Inbox inbox;
  auto c = Client::Dial(runtime, Context::background(), peer.address(), 5s, inbox.options());
  ASSERT_TRUE(c.has_value());
  auto r = (*c)->Connect(Context::background(), ConnectOptions{});
  ASSERT_FALSE(r.err.has_value());
  ASSERT_TRUE(inbox.waitFor([](Inbox& i) { return !i.disconnects.empty(); }));
  EXPECT_EQ(inbox.disconnects[0].reasonCode, 0x8B);
  EXPECT_EQ(inbox.disconnects[0].reasonString, "shutting down");
  EXPECT_EQ(inbox.disconnects[0].serverReference, "other:1883");
  EXPECT_TRUE(inbox.errors.empty()) << "one callback, not both";
  EXPECT_FALSE((*c)->connected());
  // QoS 0 needs no acknowledgement, yet the publish must still report failure once the connection
  // has ended.
  EXPECT_FALSE((*c)->Publish(Context::background(), pub("t", "x", 0)).has_value());
  (*c)->Close();
  // The peer notices the close on its own thread, so the flag is polled for up to 100 × 20 ms = 2
  // s.
  for (int i = 0; i < 100 && !peerSawClose; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(peerSawClose) << "the client closed the connection";
}

TEST_F(ClientTest, BrokerGoneReachesTheErrorCallbackAndFailsWaiters) {
  PlainBroker broker;
  Inbox inbox;
  auto c = connect(broker, inbox);
  ASSERT_TRUE(c);
  broker.stop();
  ASSERT_TRUE(inbox.waitFor([](Inbox& i) { return !i.errors.empty(); }));
  EXPECT_EQ(inbox.errors[0], "mqtt5: read failed: connection closed by the broker");
  // The broker went away without a DISCONNECT reaching the client, so only the error callback may
  // have run.
  EXPECT_TRUE(inbox.disconnects.empty());
  EXPECT_FALSE(c->connected());
  // The background context has no deadline, so the call itself must notice the dead connection;
  // waiting for a SUBACK would hang the test.
  auto st = c->Subscribe(Context::background(), "x", 1);
  EXPECT_FALSE(st.has_value());
}

TEST_F(ClientTest, SilentBrokerIsDetectedByKeepAlive) {
  PlainBroker broker;
  Inbox inbox;
  // A keep-alive of 1 second makes the timeout come well within the 10 s limit of the wait below.
  auto c = connect(broker, inbox, 1);
  ASSERT_TRUE(c);
  broker.pause();  // the socket stays open, nothing answers
  ASSERT_TRUE(inbox.waitFor([](Inbox& i) { return !i.errors.empty(); }, 10s));
  broker.resume();
  EXPECT_EQ(inbox.errors[0], "mqtt5: keep-alive timeout: no PINGRESP within 1s");
  EXPECT_FALSE(c->connected());
}

TEST_F(ClientTest, ContextEndsABlockingPublishButNotTheConnection) {
  PlainBroker broker;
  Inbox inbox;
  auto c = connect(broker, inbox);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelled before the call, so the outcome does not depend on how fast the broker answers.
  cancel();
  auto st = c->Publish(ctx, pub("t", "x", 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrorKind::Canceled));
  EXPECT_TRUE(c->Publish(Context::background(), pub("t", "x", 1)).has_value());
}

// The non-blocking publish ends early with its context's error or at its time limit while the
// broker withholds the PUBACK; the connection serves the next publish.
TEST(ClientPublishAsync, EndsWithTheContextErrorOrAtItsLimitAndTheClientGoesOn) {
  // The mutex, the condition variable and seen are shared by the broker's script and the test
  // thread. They are declared before the broker, so they are destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // payloads of the PUBLISHes the broker got
  test::ScriptedBroker broker([&](test::ScriptedBroker::Conn& c) {
    if (c.expect(PacketType::Connect).empty()) return;
    c.send(ConnackPacket{});
    for (;;) {
      auto raw = c.expect(PacketType::Publish);
      if (raw.empty()) return;
      auto p = std::get<PublishPacket>(*decode(raw));
      {
        std::lock_guard lk(mu);
        seen.emplace_back(p.payload);
        // The payload is recorded before any acknowledgement is sent, so a test step can act while
        // the client is still waiting for its PUBACK.
        cv.notify_all();
      }
      if (p.payload != "ack") continue;  // the others never get their PUBACK
      AckPacket ack;
      // The packet id ties the PUBACK to the publish that waits for it.
      ack.packetId = p.packetId;
      c.send(ack);
    }
  });
  net::Runtime runtime{2, 1};
  auto c = Client::Dial(runtime, Context::background(), broker.address(), 5s, {});
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE((*c)->Connect(Context::background(), ConnectOptions{}).err.has_value());

  // Starts a publish; the future has its outcome (the promise throws if it came twice).
  auto start = [&](const Context& ctx, std::chrono::milliseconds limit, std::string payload) {
    // A promise cannot be copied, so it is held by a shared_ptr, which lets the callback be copied
    // and keeps the promise alive after start() has returned.
    auto done = std::make_shared<std::promise<Status>>();
    auto f = done->get_future();
    (*c)->PublishAsync(ctx, limit, pub("t", std::move(payload), 1), [done](Status st) { done->set_value(st); });
    return f;
  };
  // The bounded wait turns a missing callback into an ordinary failed Status, whose kind then
  // fails the checks. get() empties the future, so each future can be passed here only once.
  auto outcome = [](std::future<Status>& f) -> Status {
    if (f.wait_for(10s) != std::future_status::ready) return fail("no outcome");
    return f.get();
  };
  auto brokerSaw = [&](const std::string& payload) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return std::find(seen.begin(), seen.end(), payload) != seen.end(); });
  };

  {  // cancelled before: nothing goes out
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    auto f = start(ctx, 5s, "before");
    auto st = outcome(f);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrorKind::Canceled)) << st.error().text();
  }
  {  // cancelled while waiting for the PUBACK
    auto [ctx, cancel] = Context::background().withCancel();
    auto f = start(ctx, 5s, "waiting");
    // Waiting until the broker has the packet makes sure that the cancellation hits a publish
    // already sent, unlike the case before.
    ASSERT_TRUE(brokerSaw("waiting"));
    cancel();
    auto st = outcome(f);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrorKind::Canceled)) << st.error().text();
  }
  {  // the limit passes
    // The context has no deadline here, so only the 100 ms limit can end the wait. It must give
    // the same error kind and text as an expired context.
    auto f = start(Context::background(), 100ms, "limit");
    auto st = outcome(f);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrorKind::Deadline)) << st.error().text();
    EXPECT_EQ(st.error().text(), "context deadline exceeded");
  }
  {  // the context's own deadline passes
    auto [ctx, release] = Context::background().withTimeout(100ms);
    auto f = start(ctx, 0ms, "deadline");
    auto st = outcome(f);
    // Called only after the outcome is known: an earlier cancel could end the publish as Canceled
    // instead of Deadline.
    release();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrorKind::Deadline)) << st.error().text();
  }
  auto f = start(Context::background(), 5s, "ack");
  EXPECT_TRUE(outcome(f).has_value()) << "the connection goes on";
  EXPECT_TRUE((*c)->connected());
  {
    // Checked after "ack" has gone through on the same connection. Had "before" been sent, it
    // would have gone out ahead of "ack" and would be in seen by now.
    std::lock_guard lk(mu);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "before"), 0) << "a publish cancelled before it started is not sent";
  }
  (*c)->Disconnect(0);
}

TEST_F(ClientTest, BlockingCallsFromACallbackFailInsteadOfDeadlocking) {
  PlainBroker broker;
  Inbox inbox;
  auto c = connect(broker, inbox);
  ASSERT_TRUE(c);
  std::promise<std::string> seen;
  // The callback also runs for the "answer" message it causes. The flag stops a second set_value,
  // which would throw, and keeps each answer from triggering another one.
  std::atomic<bool> once{false};
  c->AddPublishCallback([&](const PublishPacket&) {
    if (once.exchange(true)) return true;
    // The callback runs on an I/O thread, so a call that blocks there could wait for work that
    // this same thread has to do. It must fail at once, even for QoS 0.
    auto st = c->Publish(Context::background(), pub("x", "y", 0));
    seen.set_value(st ? "ok" : st.error().text());
    // The non-blocking variant is the way to answer from here.
    c->PublishAsync(pub("answer", "z", 1), nullptr);
    return true;
  });
  // Both subscriptions are in place before the question is sent, so the answer published from the
  // callback has a receiver.
  ASSERT_TRUE(c->Subscribe(Context::background(), "ask", 0).has_value());
  ASSERT_TRUE(c->Subscribe(Context::background(), "answer", 0).has_value());
  ASSERT_TRUE(c->Publish(Context::background(), pub("ask", "?", 0)).has_value());
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "mqtt5: blocking call on an I/O thread");
  // The inbox also holds the "ask" message, so the predicate searches by topic instead of
  // counting.
  EXPECT_TRUE(inbox.waitFor([](Inbox& i) {
    for (auto& m : i.messages) {
      if (m.topic == "answer") return true;
    }
    return false;
  }));
}

TEST_F(ClientTest, DisconnectIsOrderlyAndFinal) {
  PlainBroker broker;
  Inbox inbox;
  // The client id is fixed because the broker's log line checked below contains it.
  auto c = connect(broker, inbox, 30, "leaving");
  ASSERT_TRUE(c);
  c->Disconnect(0);
  EXPECT_FALSE(c->connected());
  EXPECT_TRUE(inbox.errors.empty() && inbox.disconnects.empty()) << "no callback for our own disconnect";
  // The broker writes its log in its own time, so the text is polled for up to 50 × 20 ms = 1 s.
  for (int i = 0; i < 50 && broker.log().find("Client leaving disconnected.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(broker.log().find("Client leaving disconnected."), std::string::npos) << broker.log();
  c->Disconnect(0);  // harmless
  c->Close();
}

TEST_F(ClientTest, DialErrors) {
  auto port = test::freePort();
  auto r = Client::Dial(runtime, Context::background(), "127.0.0.1:" + std::to_string(port), 2s, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Connection refused");
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  // Canceled is expected instead of a connection error: a context that has already ended takes
  // precedence over whatever the address would give.
  r = Client::Dial(runtime, ctx, "127.0.0.1:1", 2s, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  // An address without a port must come back as an error.
  r = Client::Dial(runtime, Context::background(), "no-port", 2s, {});
  EXPECT_FALSE(r.has_value());
}

// Counts milliseconds on the executor it runs on, until `stop`.
boost::asio::awaitable<void> tick(std::atomic<std::uint64_t>& ticks, const std::atomic<bool>& stop) {
  // The timer uses the coroutine's own executor, so its ticks need a free thread of the io_context
  // the coroutine was spawned on.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (!stop) {
    t.expires_after(1ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    ++ticks;
  }
}

// The AUTH handler of the SCRAM exchange, watched: where it runs, and how far a ticker on the
// client's io_context got while it derived the key.
struct WatchedAuth : AuthHandler {
  WatchedAuth(std::shared_ptr<scramAuther> scram, boost::asio::io_context& io, const std::atomic<std::uint64_t>& ticks)
      : scram(std::move(scram)), io(io), ticks(ticks) {}

  AuthReply Authenticate(const AuthPacket* in) override {
    // True only if the calling thread is one that is running this io_context.
    onIOThread = io.get_executor().running_in_this_thread();
    // The counter is read directly before and after the synchronous SCRAM call. If the call held
    // the only I/O thread, the ticker could not run and the two readings would be equal.
    ticksBefore = ticks.load();
    auto reply = scram->Authenticate(in);
    ticksAfter = ticks.load();
    ++calls;
    return reply;
  }
  void Authenticated() override {}

  std::shared_ptr<scramAuther> scram;
  // The io_context and the counter are held by reference, so both must outlive this handler.
  boost::asio::io_context& io;
  const std::atomic<std::uint64_t>& ticks;
  std::atomic<bool> onIOThread{false};
  std::atomic<std::uint64_t> ticksBefore{0}, ticksAfter{0};
  std::atomic<int> calls{0};
};

// A broker may ask for up to 1,000,000 PBKDF2 iterations, about a second of CPU per connect: the
// derivation must leave the I/O thread to everything else on it meanwhile.
TEST(ClientAuth, SCRAMKeyDerivationLeavesTheIOThreadFree) {
  std::atomic<std::uint64_t> ticks{0};
  // Guards nonce and clientFinal, which the broker's script writes and the test thread reads at
  // the end.
  std::mutex mu;
  std::string nonce, clientFinal;
  test::ScriptedBroker broker([&](test::ScriptedBroker::Conn& c) {
    auto connect = c.expect(PacketType::Connect);
    if (connect.empty()) return;
    auto p = decode(connect);
    std::string clientFirst(std::get<ConnectPacket>(*p).properties.authenticationData.value_or(""));
    std::string serverFirst;
    {
      std::lock_guard lk(mu);
      // Skips the three characters of ",r=" and takes the rest of the client-first message as the
      // nonce.
      nonce = clientFirst.substr(clientFirst.find(",r=") + 3);
      // SCRAM requires the server's nonce to begin with the client's, so "server" is appended to
      // it. The salt travels in base64, and i sets the 1,000,000 iterations that make the
      // derivation long enough for the ticker to advance.
      serverFirst = "r=" + nonce + "server,s=" + base64Encode("salt of the test") + ",i=1000000";
    }
    AuthPacket first;
    first.reasonCode = rc::ContinueAuthentication;
    first.properties.authenticationMethod = kSCRAMMethod;
    first.properties.authenticationData = serverFirst;
    c.send(first);
    auto final = c.expect(PacketType::Auth);
    if (final.empty()) return;
    auto f = decode(final);
    {
      std::lock_guard lk(mu);
      clientFinal = std::string(std::get<AuthPacket>(*f).properties.authenticationData.value_or(""));
    }
    ConnackPacket refuse;  // the proof is not checked here: the exchange is what is under test
    refuse.reasonCode = rc::NotAuthorized;
    c.send(refuse);
  });

  // Declared before the runtime, as ticks is, so both are destroyed after it; the ticker coroutine
  // holds references to them.
  std::atomic<bool> stop{false};
  net::Runtime runtime{1, 1};  // one I/O thread: whatever holds it stops the ticker
  boost::asio::co_spawn(runtime.io(), tick(ticks, stop), boost::asio::detached);

  auto scram = scramAuther::newSCRAMAuther("vask-service", "pw");
  ASSERT_TRUE(scram.has_value());
  auto watched = std::make_shared<WatchedAuth>(*scram, runtime.io(), ticks);
  auto c = Client::Dial(runtime, Context::background(), broker.address(), 5s, {});
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ConnectOptions o;
  o.username = "vask-service";
  o.authMethod = std::string(kSCRAMMethod);
  o.authData = (*scram)->clientFirst();
  o.auth = watched;
  // The time limit has to cover the whole exchange, including the slow derivation.
  auto [ctx, cancel] = Context::background().withTimeout(30s);
  auto r = (*c)->Connect(ctx, o);
  cancel();
  stop = true;

  // The exchange went through: the broker got the client-final message and answered it.
  ASSERT_TRUE(r.connack.has_value()) << (r.err ? r.err->text() : "");
  EXPECT_EQ(r.connack->reasonCode, rc::NotAuthorized);
  EXPECT_FALSE((*scram)->err().has_value());
  {
    std::lock_guard lk(mu);
    // The client-final message must repeat the combined nonce. Only the presence of a proof is
    // checked, not its value.
    EXPECT_TRUE(clientFinal.starts_with("c=biws,r=" + nonce + "server,p=")) << clientFinal;
  }
  // The script sends a single AUTH packet and then refuses in the CONNACK, so the handler is asked
  // for exactly one reply.
  EXPECT_EQ(watched->calls, 1);
  EXPECT_FALSE(watched->onIOThread);
  EXPECT_GT(watched->ticksAfter, watched->ticksBefore) << "the I/O thread kept running while the key was derived";
  (*c)->Close();
}

}  // namespace
}  // namespace vask::mqtt
