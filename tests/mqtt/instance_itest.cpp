// Instance against the development broker (Mosquitto + the SCRAM plugin, private per test) and,
// for what no real broker does on purpose, a scripted peer.
#include "mqtt/instance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "mqtt/client.hpp"
#include "mqtt/publish_router.hpp"
#include "mqtt/scripted_broker.hpp"
#include "net/runtime.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_broker.hpp"

namespace vask::mqtt {
namespace {

using namespace std::chrono_literals;
using test::TestBroker;
using test::TestBrokerOptions;

// Takes the address and the credentials from the broker itself. No client identifier or session
// expiry is set, so the broker assigns an id starting with "auto-", and a test that wants a
// lasting session has to set both.
config::MQTTConfig configFor(const TestBroker& b) {
  config::MQTTConfig c;
  c.address = b.address();
  c.username = b.options().username;
  c.password = b.options().password;
  c.keepAlive = 30;
  c.dialTimeout = 5s;
  return c;
}

// Runs Connect under a deadline, so a broker that never answers fails the test instead of hanging
// it. The default leaves room for the 5 s dial timeout and the SCRAM exchange after it.
Status connect(Instance& inst, std::chrono::milliseconds budget = 15s) {
  auto [ctx, release] = Context::background().withTimeout(budget);
  auto st = inst.Connect(ctx);
  // Called only once Connect has returned, with the status kept first, so the context lasts for
  // the whole attempt.
  release();
  return st;
}

// Counts matches that don't overlap. The pattern is a regular expression, so dots and brackets of
// the log text have to be escaped.
std::size_t occurrences(const std::string& text, const std::string& pattern) {
  // Needs a name of its own: the iterators keep a pointer to the expression, so a temporary would
  // be gone while they still use it.
  std::regex re(pattern);
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

using test::eventually;

class InstanceTest : public ::testing::Test {
 protected:
  // Each test gets a new runtime. As a member of the fixture it is destroyed after the locals of
  // the test body, so the instances built on it go first.
  net::Runtime runtime{2, 2};
};

TEST_F(InstanceTest, ConnectTable) {
  struct Case {
    const char* name;
    TestBrokerOptions broker;
    std::string password;  // empty: the broker's
    bool brokerDown = false;
    std::string wantPrefix;  // empty: success
  };
  TestBrokerOptions lowIterations;
  // The service refuses anything below 4096 iterations, so the attempt must fail on the client's
  // side even though the password is right.
  lowIterations.iterations = 1000;
  TestBrokerOptions noFinal;
  noFinal.noServerFinal = true;
  TestBrokerOptions badSignature;
  badSignature.badServerSignature = true;
  Case cases[] = {
      {"success", {}, "", false, ""},
      {"wrong password", {}, "not-the-password", false, "mqtt5: connect failed (scram): scram: server error: "},
      {"iteration count 1000", lowIterations, "", false,
       "mqtt5: connect failed (scram): scram: iteration count 1000 is below the minimum 4096"},
      {"CONNACK without server-final", noFinal, "", false,
       "mqtt5: scram server-final verify failed: scram: CONNACK carries no server-final message"},
      {"wrong server signature", badSignature, "", false,
       "mqtt5: scram server-final verify failed: scram: server signature mismatch"},
      {"broker down", {}, "", true, "mqtt5: dial 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own broker, so options and a kill can't leak into the next one.
    TestBroker broker(c.broker);
    auto cfg = configFor(broker);
    if (!c.password.empty()) cfg.password = c.password;
    // Nothing listens on the address any more, so the dial itself fails. The configuration isn't
    // built again after the restart below, so the broker has to come back on the same address.
    if (c.brokerDown) broker.kill();
    auto inst = Instance::New(cfg, runtime);
    auto st = connect(*inst);
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text() << "\n" << broker.log();
      EXPECT_TRUE(inst->Client());
      // The signal belongs to the connection: once Connect has succeeded it must be a fresh one
      // that hasn't fired.
      EXPECT_FALSE(inst->Disconnected().done());
      EXPECT_TRUE(inst->Router().has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    // rfind with position 0 is a test for "starts with". The rest of the text varies, such as the
    // port in the dial error or the broker's own SCRAM message.
    EXPECT_EQ(st.error().text().rfind(c.wantPrefix, 0), 0u) << st.error().text() << "\n" << broker.log();
    EXPECT_EQ(st.error().text().find(cfg.password), std::string::npos) << "the password never shows";
    EXPECT_FALSE(inst->Client());
    // After a failed Connect the signal counts as fired, so code that waits for the disconnection
    // doesn't block for ever.
    EXPECT_TRUE(inst->Disconnected().done());
    auto r = inst->Router();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "mqtt5: instance is not connected");
    if (c.brokerDown) {
      EXPECT_NE(st.error().text().find(" failed: Connection refused"), std::string::npos) << st.error().text();
      // A later Connect may be tried at once.
      broker.start();
      // The same instance is used again, so the failed attempt must not have left any state that
      // refuses a second one.
      EXPECT_TRUE(connect(*inst).has_value());
    }
  }
}

TEST_F(InstanceTest, ConnackWithoutSCRAMDataIsAnsweredWithDisconnect0x87) {
  // The script runs beside the test while connect blocks here, so the values it reports are shared
  // between threads.
  std::mutex mu;
  std::string seenMethod;
  std::optional<std::uint32_t> seenMaxPacket;
  // Reason codes are 0 to 255, so -1 can stand for "no DISCONNECT seen yet".
  int disconnectReason = -1;
  test::ScriptedBroker peer([&](test::ScriptedBroker::Conn& c) {
    auto connect = c.expect(PacketType::Connect);
    // Nothing came, so there is nothing to decode; the assertions further down then fail instead
    // of the script.
    if (connect.empty()) return;
    auto p = decode(connect);
    {
      std::lock_guard lk(mu);
      const auto& props = std::get<ConnectPacket>(*p).properties;
      // Copied into a string so that it outlives the decoded packet, which ends with the script.
      seenMethod = std::string(props.authenticationMethod.value_or(""));
      seenMaxPacket = props.maximumPacketSize;
    }
    c.send(ConnackPacket{});  // accepted, but no server-final message
    auto d = c.expect(PacketType::Disconnect);
    if (d.empty()) return;
    std::lock_guard lk(mu);
    disconnectReason = std::get<DisconnectPacket>(*decode(d)).reasonCode;
  });
  config::MQTTConfig cfg;
  cfg.address = peer.address();
  cfg.username = "vask-service";
  cfg.password = "pw";
  cfg.keepAlive = 30;
  auto inst = Instance::New(cfg, runtime);
  auto st = connect(*inst);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "mqtt5: scram server-final verify failed: scram: CONNACK carries no server-final message");
  // Connect may return before the peer has read the DISCONNECT, so the result is polled for, under
  // the lock.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return disconnectReason >= 0;
  }));
  // The script has written all three values by now: the reason is the last of them, and it was
  // seen under the lock.
  EXPECT_EQ(disconnectReason, 0x87);
  EXPECT_EQ(seenMethod, "SCRAM-SHA-512");
  // The broker learns what the service takes: it drops a larger message instead of sending it.
  EXPECT_EQ(seenMaxPacket, kMaxIncomingPacket);
  EXPECT_TRUE(inst->Disconnected().done());
}

TEST_F(InstanceTest, ConnackRefusalWithoutSCRAMError) {
  // A broker that refuses the CONNECT outright, before any SCRAM step.
  test::ScriptedBroker peer([](test::ScriptedBroker::Conn& c) {
    // The CONNECT is read first, so the refusal is an answer to it and doesn't cross it on the
    // way.
    if (c.expect(PacketType::Connect).empty()) return;
    ConnackPacket refuse;
    refuse.reasonCode = 0x8C;  // bad authentication method
    c.send(refuse);
  });
  config::MQTTConfig cfg;
  cfg.address = peer.address();
  cfg.username = "u";
  cfg.password = "p";
  auto inst = Instance::New(cfg, runtime);
  auto st = connect(*inst);
  ASSERT_FALSE(st.has_value());
  // The whole text is compared. As the CONNACK has no reason string, a placeholder stands in its
  // place, and the code appears both as a number and in words.
  EXPECT_EQ(st.error().text(),
            "mqtt5: connect failed (connack rc=0x8C): (empty reason string): connack reason code 0x8C (bad "
            "authentication method)");
}

TEST_F(InstanceTest, NoCONNACKWithinTheDeadline) {
  // Accepts the connection and then stays silent until the service closes it, so the dial succeeds
  // and only the deadline can end the attempt.
  test::ScriptedBroker silent([](test::ScriptedBroker::Conn& c) { c.waitClosed(); });
  config::MQTTConfig cfg;
  cfg.address = silent.address();
  cfg.username = "u";
  cfg.password = "p";
  auto inst = Instance::New(cfg, runtime);
  auto st = connect(*inst, 300ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "mqtt5: connect failed: context deadline exceeded");
  // The kind is checked beside the text, so a caller can recognise a timeout without parsing the
  // message.
  EXPECT_TRUE(st.error().is(ErrorKind::Deadline));
}

TEST_F(InstanceTest, SignalsAndStateAroundAConnection) {
  TestBroker broker;
  auto inst = Instance::New(configFor(broker), runtime);
  EXPECT_TRUE(inst->Disconnected().done()) << "fired before the first Connect";
  // A null instance reads as disconnected, so a caller that has no instance yet needs no special
  // case.
  EXPECT_TRUE(Instance::DisconnectedOf(nullptr).done());

  ASSERT_TRUE(connect(*inst).has_value()) << broker.log();
  // Kept from here to the end of this connection; the later checks show that this same signal
  // fires, not just a newer one.
  auto signal = inst->Disconnected();
  EXPECT_FALSE(signal.done());
  // A second Connect is refused and must leave the running connection alone, which the router
  // checks below depend on.
  auto again = connect(*inst);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "mqtt5: already connected (client is not nil)");

  auto r1 = inst->Router();
  auto r2 = inst->Router();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->get(), r2->get()) << "one router per connection";
  ASSERT_TRUE(inst->CloseRouter(Context::background()).has_value());
  auto r3 = inst->Router();
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->get(), r1->get()) << "a closed router stays until the disconnection";
  // Router() still hands out the closed router, so the refusal has to come from the registration
  // itself.
  auto reg = (*r3)->Register(
      Context::background(), "a", [](const Context&, const PublishMessage&) {}, 1);
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().text(), "mqtt5: router is closed");

  // Fires the signal on its own. The call after it finds the signal already fired and must still
  // drop the client.
  inst->closeDisconnectCh();
  EXPECT_TRUE(signal.done());
  EXPECT_TRUE(inst->Disconnected().done());
  inst->markDisconnectedWithReason(0);
  EXPECT_FALSE(inst->Client());

  // A new connection, a new router.
  ASSERT_TRUE(connect(*inst).has_value());
  auto r4 = inst->Router();
  ASSERT_TRUE(r4.has_value());
  // r1 still holds the first router, so the new one can't happen to get the same address and the
  // comparison means something.
  EXPECT_NE(r4->get(), r1->get());
}

TEST_F(InstanceTest, ConcurrentMarkDisconnectedSendsOneDisconnect) {
  TestBroker broker;
  auto inst = Instance::New(configFor(broker), runtime);
  ASSERT_TRUE(connect(*inst).has_value()) << broker.log();
  auto signal = inst->Disconnected();
  // The threads spin on this flag so that all four enter the call as close together as possible;
  // without it the first could finish before the last has started.
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      inst->markDisconnectedWithReason(0);
    });
  }
  go = true;
  // The threads use locals of this test by reference, so they must end before those are read or
  // destroyed.
  for (auto& t : callers) t.join();
  EXPECT_TRUE(signal.done());
  EXPECT_FALSE(inst->Client());
  // The broker writes its log file out when it stops.
  std::this_thread::sleep_for(200ms);
  // Has to come before the log is read, or the lines counted below might not be in the file yet.
  broker.stop();
  auto log = broker.log();
  // Our client (its id assigned by the broker) sent one DISCONNECT and nothing after it.
  EXPECT_EQ(occurrences(log, R"(Client auto-\S+ disconnected\.)"), 1u) << log;
  EXPECT_EQ(occurrences(log, R"(Client auto-\S+ closed its connection)"), 0u) << log;
}

TEST_F(InstanceTest, BrokerLossFiresTheSignalAndAFreshConnectWorks) {
  TestBroker broker;
  auto inst = Instance::New(configFor(broker), runtime);
  ASSERT_TRUE(connect(*inst).has_value()) << broker.log();
  // Taken before the kill, so it is the signal of the connection about to be lost.
  auto signal = inst->Disconnected();
  broker.kill();
  // The wait is shorter than the keep alive of 30 s, so the loss has to be noticed from the broken
  // connection and not from a missing ping answer.
  ASSERT_TRUE(signal.waitFor(10s)) << "the client error reaches markDisconnectedWithReason";
  // There is no wait between the two checks, so the client has to be gone by the time the signal
  // fires.
  EXPECT_FALSE(inst->Client());
  broker.start();
  ASSERT_TRUE(connect(*inst).has_value()) << "no clean-up needed by the caller\n" << broker.log();
  EXPECT_FALSE(inst->Disconnected().done());
}

TEST_F(InstanceTest, RequestsReachTheRouterThroughASharedSubscription) {
  TestBroker broker;
  auto service = Instance::New(configFor(broker), runtime);
  auto device = Instance::New(configFor(broker), runtime);
  ASSERT_TRUE(connect(*service).has_value()) << broker.log();
  ASSERT_TRUE(connect(*device).has_value()) << broker.log();

  auto router = service->Router();
  ASSERT_TRUE(router.has_value());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PublishMessage> got;
  // The broker gets the full filter, but a message arrives with its plain topic, without the
  // $share prefix and group. The route is therefore registered under the normalized form.
  auto filter = normalizeSubscriptionFilter("$share/prod/vask/+/req");
  ASSERT_TRUE((*router)
                  ->Register(
                      Context::background(), filter,
                      [&](const Context&, const PublishMessage& m) {
                        std::lock_guard lk(mu);
                        got.push_back(m);
                        cv.notify_all();
                      },
                      32)
                  .has_value());
  // Comes after the registration, so no message can arrive while there is no route for it.
  ASSERT_TRUE(service->Client()->Subscribe(Context::background(), "$share/prod/vask/+/req", 1).has_value());

  OutgoingPublish m;
  m.topic = "vask/01ARZ3NDEKTSV4RRFFQ69G5FAV/req";
  m.payload = "hello";
  m.qos = 1;
  m.responseTopic = "vask/01ARZ3NDEKTSV4RRFFQ69G5FAV/res";
  m.userProperties = {{"stream_id", "s1"}, {"type", "start"}, {"sequence", "1"}};
  ASSERT_TRUE(device->Client()->Publish(Context::background(), m).has_value());
  // The lock is held from here to the end of the test, except while waiting, so the handler can't
  // change the list during the checks. The predicate also covers a message that arrived before the
  // wait began.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].Topic, m.topic);
  EXPECT_EQ(got[0].Payload, "hello");
  EXPECT_EQ(got[0].QoS, 1);
  EXPECT_EQ(got[0].ResponseTopic, m.responseTopic);
  EXPECT_EQ(got[0].GetUserProperty("type"), "start");
  EXPECT_EQ(got[0].UserProperties, m.userProperties);
}

// What a route receives, in order: the handler runs inline, as the packet is read (a handler on
// the router's workers would see a burst in any order).
class Inbox {
 public:
  AsyncPublishHandler handler() {
    return [this](const Context&, std::shared_ptr<const PublishMessage> m, RouteSlot) {
      std::lock_guard lk(mu_);
      // A message marked DUP gets a star, so "r1" sent again is stored as "r1*" and a test can
      // tell a redelivery from a second message.
      got_.push_back(std::string(m->Payload) + (m->Dup ? "*" : ""));
      cv_.notify_all();
    };
  }
  // Returns false after 10 s. It waits for at least n messages, so a test that must rule out extra
  // ones compares all() afterwards.
  bool waitCount(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
  }
  // Returns a copy made under the lock, as messages may still be coming in while the caller looks
  // at it.
  std::vector<std::string> all() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

OutgoingPublish publishOf(std::string topic, std::string payload) {
  OutgoingPublish m;
  m.topic = std::move(topic);
  m.payload = std::move(payload);
  m.qos = 1;
  return m;
}

// With a session expiry the broker keeps the service's session through a cut of its connection:
// the requests that arrive meanwhile reach the routes right after the next CONNACK without a
// SUBSCRIBE, and what the service published while away goes out after it, in order. The first
// connection starts clean, the next resumes; a clean end of the session leaves nothing behind.
TEST_F(InstanceTest, APersistentSessionOutlivesACutConnection) {
  TestBroker broker;
  // Only the service goes through the proxy. Cutting it breaks that one connection, while the
  // broker and the device carry on.
  test::TcpProxy proxy(broker.address());
  auto cfg = configFor(broker);
  cfg.address = proxy.address();
  cfg.sessionExpiry = 60s;
  // The broker finds a session by its client identifier. With an id assigned anew on each
  // connection, there would be nothing to resume.
  cfg.clientId = "vask-test-1";
  auto service = Instance::New(cfg, runtime);
  auto device = Instance::New(configFor(broker), runtime);
  ASSERT_TRUE(connect(*service).has_value()) << broker.log();
  ASSERT_TRUE(connect(*device).has_value()) << broker.log();
  EXPECT_FALSE(service->SessionPresent());

  Inbox requests;
  auto router = service->Router();
  ASSERT_TRUE(router.has_value());
  ASSERT_TRUE((*router)
                  ->RegisterAsync(Context::background(), "vask/+/req", requests.handler(), 32,
                                  PublishRouter::Order::Inline)
                  .has_value());
  ASSERT_TRUE(service->Client()->Subscribe(Context::background(), "$share/prod/vask/+/req", 1).has_value());
  Inbox answers;
  auto deviceRouter = device->Router();
  ASSERT_TRUE((*deviceRouter)
                  ->RegisterAsync(Context::background(), "vask/+/res", answers.handler(), 0,
                                  PublishRouter::Order::Inline)
                  .has_value());
  ASSERT_TRUE(device->Client()->Subscribe(Context::background(), "vask/+/res", 1).has_value());

  const std::string req = "vask/01ARZ3NDEKTSV4RRFFQ69G5FAV/req", res = "vask/01ARZ3NDEKTSV4RRFFQ69G5FAV/res";
  ASSERT_TRUE(device->Client()->Publish(Context::background(), publishOf(req, "r1")).has_value());
  // Shows that the subscription works before the cut, so later arrivals can be put down to the
  // kept session.
  ASSERT_TRUE(requests.waitCount(1));

  auto signal = service->Disconnected();
  ASSERT_EQ(proxy.cut(), 1);
  // The service has to know that it is disconnected, or the publishes below could go into the
  // dying connection instead of being held.
  ASSERT_TRUE(signal.waitFor(10s));
  // While the service is away: requests for it wait at the broker, its own publishes wait here.
  for (const char* p : {"r2", "r3"}) {
    ASSERT_TRUE(device->Client()->Publish(Context::background(), publishOf(req, p)).has_value());
  }
  // A plain vector without a lock, and its size is checked straight after the loop: the callbacks
  // must run before PublishAsync returns. Success here means that the message was taken into the
  // queue, not that the broker has it.
  std::vector<Status> held;
  for (const char* p : {"a1", "a2", "a3"}) {
    service->PublishAsync(Context::background(), 5s, publishOf(res, p), [&held](Status st) { held.push_back(st); });
  }
  EXPECT_EQ(held.size(), 3u);
  for (const auto& st : held) EXPECT_TRUE(st.has_value());
  // True although there is no connection, because a session expiry lets publishes wait; the last
  // test shows the opposite without one.
  EXPECT_TRUE(service->CanPublish());
  EXPECT_GT(service->heldBytes(), 0u);

  ASSERT_TRUE(connect(*service).has_value()) << broker.log();
  EXPECT_TRUE(service->SessionPresent());
  // With a session the router stays the same object over a reconnection, whereas a plain instance
  // gets a new one. The broker won't be asked to subscribe again, so losing the routes would lose
  // the messages.
  EXPECT_EQ(*service->Router(), *router) << "the routes outlive the connection";
  // A message the broker had begun to send on the cut connection comes again marked DUP (at
  // least once): r1 when its acknowledgement was still on its way, r2 or r3 when the broker tried
  // them before it saw the cut. Each request is taken once, in order.
  auto taken = [&requests] {
    std::vector<std::string> got;
    for (auto m : requests.all()) {
      const bool dup = !m.empty() && m.back() == '*';
      if (dup) m.pop_back();
      // A starred message is dropped only if it was seen before: r1, r1*, r2*, r3 gives r1, r2,
      // r3. A repeat without the mark is kept, so it makes the comparison below fail.
      if (dup && std::find(got.begin(), got.end(), m) != got.end()) continue;
      got.push_back(m);
    }
    return got;
  };
  ASSERT_TRUE(test::eventually([&] { return taken().size() >= 3; }, 10s)) << broker.log();
  EXPECT_EQ(taken(), (std::vector<std::string>{"r1", "r2", "r3"}));
  ASSERT_TRUE(answers.waitCount(3));
  EXPECT_EQ(answers.all(), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(service->heldBytes(), 0u);

  // A clean end: the broker drops the session, the next connection finds none.
  service->markDisconnectedWithReason(0, /*endSession=*/true);
  // Published while no session exists for the service, so the broker has nobody to keep it for.
  ASSERT_TRUE(device->Client()->Publish(Context::background(), publishOf(req, "r4")).has_value());
  ASSERT_TRUE(connect(*service).has_value()) << broker.log();
  EXPECT_FALSE(service->SessionPresent());
  EXPECT_EQ(taken().size(), 3u) << "nothing was kept for an ended session";

  std::this_thread::sleep_for(200ms);  // the broker writes its log out when it stops
  broker.stop();
  auto log = broker.log();
  // c1 is a clean start and c0 asks to resume. The first connection is the clean one and both
  // later ones ask to resume; after the ended session the broker simply answers that it has none.
  EXPECT_EQ(occurrences(log, R"(as vask-test-1 \(p5, c1,)"), 1u) << log;
  EXPECT_EQ(occurrences(log, R"(as vask-test-1 \(p5, c0,)"), 2u) << log;
}

// The queue held for the reconnection is bounded: beyond it a publish is dropped, counted and
// failed, and what was held still goes out.
TEST_F(InstanceTest, WhatIsHeldWhileDisconnectedIsBounded) {
  TestBroker broker;
  auto cfg = configFor(broker);
  cfg.sessionExpiry = 60s;
  cfg.clientId = "vask-test-2";
  // Each message counts its topic and payload, 1 + 40 = 41 bytes. Two make 82 and fit; a third
  // would make 123, so it is dropped and the 82 stay.
  cfg.offlineQueueBytes = 100;
  auto service = Instance::New(cfg, runtime);
  std::vector<std::string> outcomes;
  // The instance has never been connected, so holding messages doesn't depend on an earlier
  // connection.
  for (int i = 0; i < 3; ++i) {
    service->PublishAsync(Context::background(), 5s, publishOf("t", std::string(40, 'x')),
                          [&outcomes](Status st) { outcomes.push_back(st ? "held" : st.error().text()); });
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"held", "held",
                                                "mqtt5: publish dropped: 82 bytes already held for the reconnection"}));
  EXPECT_EQ(service->heldDropped(), 1u);

  auto plain = Instance::New(configFor(broker), runtime);
  // Starts as a success, so the failure checked below can only have come from the callback, which
  // must have run before PublishAsync returned.
  Status st = ok();
  plain->PublishAsync(Context::background(), 5s, publishOf("t", "x"), [&st](Status s) { st = std::move(s); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "mqtt5: instance is not connected");
  EXPECT_FALSE(plain->CanPublish());
}

}  // namespace
}  // namespace vask::mqtt
