// The client protocol state machine, driven without a network and with a hand-moved clock.
#include "mqtt/session.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace vask::mqtt {
namespace {

using namespace std::chrono_literals;
using TP = Session::TimePoint;

// A packet that cannot be encoded marks the test as failed but does not stop it; the caller then
// gets whatever was written to `out`.
std::string enc(const Packet& p) {
  std::string out;
  EXPECT_TRUE(encode(p, out).has_value());
  return out;
}

// Splits written bytes into packets for assertions.
std::vector<Packet> packets(const std::string& bytes) {
  // The packets are views into `bytes`, so the caller must keep that string alive while it reads
  // them. Passing a temporary and keeping the result would leave them dangling.
  std::vector<Packet> out;
  std::string_view in(bytes);
  while (!in.empty()) {
    auto f = peekFrame(in);
    EXPECT_EQ(f.status, FrameStatus::Complete);
    // EXPECT does not leave the loop. Without the break, an incomplete frame could keep `in` from
    // shrinking to empty and the test might not end.
    if (f.status != FrameStatus::Complete) break;
    auto p = decode(in.substr(0, f.size()));
    EXPECT_TRUE(p.has_value());
    if (!p) break;
    out.push_back(*p);
    in.remove_prefix(f.size());
  }
  return out;
}

// Stores what the session reports as owned strings where it takes text from packets, since tests
// feed temporaries and the views end with them.
struct Recorder : Session::Handler {
  std::vector<std::string> auths;
  std::vector<ConnackInfo> connacks;
  std::vector<std::string> published;                               // topic:payload
  std::vector<std::pair<Session::Token, std::string>> completions;  // "" for success
  std::vector<DisconnectInfo> disconnects;
  std::vector<std::string> failures;
  // Runs inside the callback, before receive() goes on, so a test can look at the session in the
  // middle of a delivery.
  std::function<void(const PublishPacket&)> onPublishHook;

  void onAuth(const AuthPacket& in) override { auths.emplace_back(in.properties.authenticationData.value_or("")); }
  void onConnack(const ConnackInfo& c) override { connacks.push_back(c); }
  void onPublish(const PublishPacket& p) override {
    published.push_back(std::string(p.topic) + ":" + std::string(p.payload));
    if (onPublishHook) onPublishHook(p);
  }
  void onComplete(Session::Token t, Status st) override { completions.emplace_back(t, st ? "" : st.error().text()); }
  void onServerDisconnect(const DisconnectInfo& d) override { disconnects.push_back(d); }
  void onFailure(const Error& e) override { failures.push_back(e.text()); }

  // Gives the first completion of a token. A second one for the same token would go unnoticed
  // here; tests that care compare the size of `completions` as well.
  std::string outcome(Session::Token t) const {
    for (auto& [tok, s] : completions) {
      if (tok == t) return s.empty() ? "ok" : s;
    }
    return "pending";
  }
};

struct SessionTest : ::testing::Test {
  // Declared before the session, which refers to it: members are built in this order and destroyed
  // in reverse.
  Recorder rec;
  Session s{Session::Options{}, rec};
  // Must differ from TP{}, which feed() takes to mean that no time was given.
  TP t0 = TP{} + 1000s;

  // Connects with keep-alive 30 and a CONNACK carrying `props`.
  void connect(Properties props = {}) {
    ConnectPacket c;
    c.keepAlive = 30;
    c.username = "svc";
    ASSERT_TRUE(s.connect(c, t0).has_value());
    // Drops the CONNECT, so that later output holds only what the test itself caused.
    s.takeOutput();
    ConnackPacket ack;
    ack.properties = props;
    feed(enc(ack));
    ASSERT_EQ(s.state(), Session::State::Connected);
  }
  void feed(const std::string& bytes, TP at = {}) {
    // The whole input must be consumed, so this suits complete packets only; a test with partial
    // packets calls receive() itself.
    auto used = s.receive(bytes, at == TP{} ? t0 : at);
    EXPECT_EQ(used, bytes.size());
  }
  // Packets are views: the written bytes are kept for the whole test.
  std::deque<std::string> kept;
  // A deque does not move its elements when it grows at the end. In a vector the strings could
  // move, and views from an earlier call would dangle.
  std::vector<Packet> written() { return packets(kept.emplace_back(s.takeOutput().bytes)); }
  static OutgoingPublish msg(std::string topic, std::uint8_t qos, std::string payload = "x") {
    OutgoingPublish m;
    m.topic = std::move(topic);
    m.qos = qos;
    m.payload = std::move(payload);
    return m;
  }
  // Code 0 is success; codes from 0x80 up are refusals.
  static std::string puback(std::uint16_t id, std::uint8_t code = 0) {
    return enc(AckPacket{PacketType::Puback, id, code, {}});
  }
};

TEST_F(SessionTest, HandshakeWithAuthExchange) {
  ConnectPacket c;
  c.keepAlive = 30;
  c.username = "svc";
  c.properties.authenticationMethod = "SCRAM-SHA-512";
  c.properties.authenticationData = "client-first";
  ASSERT_TRUE(s.connect(c, t0).has_value());
  EXPECT_EQ(s.takeOutput().bytes, enc(c));
  // The refusal holds already while the first CONNECT is unanswered, not just once connected.
  EXPECT_FALSE(s.connect(c, t0).has_value()) << "a second CONNECT is refused";

  AuthPacket a;
  a.reasonCode = rc::ContinueAuthentication;
  a.properties.authenticationMethod = "SCRAM-SHA-512";
  a.properties.authenticationData = "server-first";
  feed(enc(a));
  // The challenge is handed to the handler during receive(); the session itself computes no
  // answer.
  ASSERT_EQ(rec.auths, std::vector<std::string>{"server-first"});
  // The answer goes out when the handler gives it (the client derives the key off its I/O thread).
  EXPECT_FALSE(s.hasOutput());
  const AuthReply answer{rc::ContinueAuthentication, "SCRAM-SHA-512", "client-final"};
  s.answerAuth(answer, t0);
  auto out = written();
  ASSERT_EQ(out.size(), 1u);
  auto& reply = std::get<AuthPacket>(out[0]);
  EXPECT_EQ(reply.reasonCode, rc::ContinueAuthentication);
  EXPECT_EQ(reply.properties.authenticationMethod, "SCRAM-SHA-512");
  EXPECT_EQ(reply.properties.authenticationData, "client-final");

  ConnackPacket ack;
  ack.properties.authenticationData = "server-final";
  // Lower than the 30 s asked for in the CONNECT, so the check below can tell which of the two
  // values is in force.
  ack.properties.serverKeepAlive = 5;
  ack.properties.receiveMaximum = 7;
  ack.properties.assignedClientIdentifier = "auto-1";
  feed(enc(ack));
  ASSERT_EQ(rec.connacks.size(), 1u);
  EXPECT_EQ(rec.connacks[0].authenticationData, "server-final");
  EXPECT_EQ(rec.connacks[0].assignedClientIdentifier, "auto-1");
  EXPECT_EQ(s.state(), Session::State::Connected);
  EXPECT_EQ(s.keepAlive(), 5s) << "the broker's Server Keep Alive wins";
  EXPECT_EQ(s.receiveMaximum(), 7);
  s.answerAuth(answer, t0);
  EXPECT_FALSE(s.hasOutput()) << "an answer after the handshake is dropped";
}

TEST_F(SessionTest, RefusedConnackClosesWithoutDisconnect) {
  ConnectPacket c;
  ASSERT_TRUE(s.connect(c, t0).has_value());
  s.takeOutput();
  ConnackPacket ack;
  // Codes from 0x80 up are failures. The refusal, with its code and reason, reaches the handler
  // through onConnack, and the session closes itself.
  ack.reasonCode = 0x86;
  ack.properties.reasonString = "denied";
  feed(enc(ack));
  ASSERT_EQ(rec.connacks.size(), 1u);
  EXPECT_EQ(rec.connacks[0].reasonCode, 0x86);
  EXPECT_EQ(rec.connacks[0].reasonString, "denied");
  EXPECT_EQ(s.state(), Session::State::Closed);
  EXPECT_FALSE(s.hasOutput());
}

TEST_F(SessionTest, OperationsBeforeConnackAreRefused) {
  // Operations are not held back for a later connection: each token completes at once with an
  // error, and nothing is queued.
  s.publish(1, msg("a", 1), t0);
  s.subscribe(2, "a", 1, t0);
  EXPECT_EQ(rec.outcome(1), "mqtt5: client is not connected");
  EXPECT_EQ(rec.outcome(2), "mqtt5: client is not connected");
  EXPECT_FALSE(s.hasOutput());
}

TEST_F(SessionTest, ReceiveMaximumHoldsLaterPublishesInOrder) {
  Properties p;
  p.receiveMaximum = 2;
  connect(p);
  s.publish(1, msg("a", 1, "1"), t0);
  s.publish(2, msg("a", 1, "2"), t0);
  s.publish(3, msg("a", 1, "3"), t0);  // no quota
  s.publish(4, msg("a", 0, "4"), t0);  // QoS 0 behind it keeps its place
  auto out = written();
  ASSERT_EQ(out.size(), 2u);
  auto first = std::get<PublishPacket>(out[0]);
  auto second = std::get<PublishPacket>(out[1]);
  EXPECT_EQ(first.payload, "1");
  EXPECT_EQ(second.payload, "2");
  EXPECT_NE(first.packetId, second.packetId);
  // Publishes 1 and 2 fill the quota of 2. Publish 3 waits for quota, and 4 waits only because 3
  // is ahead of it; sending it at once would break the order.
  EXPECT_EQ(s.inflight(), 2u);
  EXPECT_EQ(s.waiting(), 2u);

  // One PUBACK returns one unit of quota. Publish 3 takes it, and 4, which needs none, follows in
  // the same output.
  feed(puback(first.packetId));
  EXPECT_EQ(rec.outcome(1), "ok");
  // Taken directly instead of through written(), because the list of written tokens is needed too.
  auto o = s.takeOutput();
  auto next = packets(o.bytes);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(std::get<PublishPacket>(next[0]).payload, "3");
  EXPECT_EQ(std::get<PublishPacket>(next[1]).payload, "4");
  // A QoS 0 publish gets no acknowledgement, so its token is handed out with the bytes and whoever
  // writes them completes it. Publish 3 stays pending until its PUBACK.
  EXPECT_EQ(o.written, std::vector<Session::Token>{4}) << "QoS 0 completes once written";
  EXPECT_EQ(s.waiting(), 0u);
  EXPECT_EQ(rec.outcome(3), "pending");

  // A PUBACK with a failure code still ends the publish, but with an error that names the code.
  feed(puback(second.packetId, 0x97));
  EXPECT_EQ(rec.outcome(2), "mqtt5: publish refused (puback rc=0x97 quota exceeded)");
}

TEST_F(SessionTest, AcknowledgementTimeoutKeepsTheIdentifierTaken) {
  connect();
  s.publish(1, msg("a", 1), t0);
  s.subscribe(2, "f/#", 1, t0);
  auto out = written();
  ASSERT_EQ(out.size(), 2u);
  auto pubId = std::get<PublishPacket>(out[0]).packetId;
  // The acknowledgement deadline of 10 s comes before the keep-alive of 30 s, so it sets the
  // wake-up.
  EXPECT_EQ(s.nextWake(), t0 + 10s);

  // One millisecond before the deadline nothing may expire; at exactly 10 s both operations do.
  s.tick(t0 + 9999ms);
  EXPECT_EQ(rec.outcome(1), "pending");
  s.tick(t0 + 10s);
  EXPECT_EQ(rec.outcome(1), "mqtt5: timed out waiting for PUBACK");
  EXPECT_EQ(rec.outcome(2), "mqtt5: timed out waiting for SUBACK");
  // Reusing the identifier now could let a late PUBACK for the old publish complete a new one.
  EXPECT_EQ(s.inflight(), 1u) << "the broker may still answer: the quota stays used";

  // A late PUBACK frees the identifier without a second outcome.
  feed(puback(pubId), t0 + 11s);
  // Still the two timeouts from above: the late PUBACK completes no token again.
  EXPECT_EQ(rec.completions.size(), 2u);
  EXPECT_EQ(s.inflight(), 0u);
}

TEST_F(SessionTest, SubscribeOutcomes) {
  connect();
  s.subscribe(1, "$share/prod/a/+", 1, t0);
  s.subscribe(2, "b", 1, t0);
  auto out = written();
  ASSERT_EQ(out.size(), 2u);
  auto& sub = std::get<SubscribePacket>(out[0]);
  EXPECT_EQ(sub.subscriptions[0].filter, "$share/prod/a/+");
  EXPECT_EQ(sub.subscriptions[0].qos, 1);
  auto id2 = std::get<SubscribePacket>(out[1]).packetId;
  SubackPacket refused{id2, {}, {0x87}};
  refused.properties.reasonString = "acl";
  // Both SUBACKs arrive in a single read and are matched to their tokens by packet identifier.
  // 0x01 grants QoS 1, 0x87 is a refusal, and the broker's reason string is appended to the error.
  feed(enc(SubackPacket{sub.packetId, {}, {0x01}}) + enc(refused));
  EXPECT_EQ(rec.outcome(1), "ok");
  EXPECT_EQ(rec.outcome(2), "mqtt5: subscribe refused (suback rc=0x87 not authorized): acl");
}

TEST_F(SessionTest, InboundQoS1IsAcknowledgedAfterItsHandlerAndBatched) {
  connect();
  std::vector<std::size_t> outputDuringHandler;
  // Measures the output queued before each handler call. A successful PUBACK without properties is
  // 4 bytes: two of header and two of identifier. The first handler therefore sees 0, and each
  // later one sees the PUBACK of the message before it.
  rec.onPublishHook = [&](const PublishPacket&) { outputDuringHandler.push_back(s.takeOutput().bytes.size()); };
  std::string flood;
  // Literals outlive the loop body. The payload is a view, so a temporary string made in the
  // assignment would be gone before enc() reads it. Index 0 is unused.
  const char* digits[] = {"", "1", "2", "3"};
  for (std::uint16_t id = 1; id <= 3; ++id) {
    PublishPacket p;
    p.topic = "d/req";
    p.qos = 1;
    p.packetId = id;
    p.payload = digits[id];
    flood += enc(p);
  }
  PublishPacket q0;
  q0.topic = "d/req";
  q0.payload = "0";
  flood += enc(q0);
  feed(flood);
  EXPECT_EQ(rec.published, (std::vector<std::string>{"d/req:1", "d/req:2", "d/req:3", "d/req:0"}));
  // Each PUBACK is queued only when its handler has returned.
  EXPECT_EQ(outputDuringHandler, (std::vector<std::size_t>{0, 4, 4, 4}));

  // Without anyone taking the output in between, the acknowledgements leave as one write.
  rec.onPublishHook = nullptr;
  s.takeOutput();
  // The same identifiers come again and are acknowledged again: a PUBACK ends a QoS 1 exchange, so
  // its identifier is free for the broker to reuse.
  feed(flood);
  auto out = written();
  // Three acknowledgements for four messages, since the QoS 0 one gets none.
  ASSERT_EQ(out.size(), 3u);
  for (std::uint16_t id = 1; id <= 3; ++id) {
    EXPECT_TRUE(out[id - 1] == Packet(AckPacket{PacketType::Puback, id, 0, {}}));
  }
}

TEST_F(SessionTest, InboundQoS2DeliveredOnce) {
  connect();
  PublishPacket p;
  p.topic = "t";
  p.qos = 2;
  p.packetId = 9;
  p.payload = "once";
  feed(enc(p));
  p.dup = true;
  feed(enc(p));  // the broker resends before our PUBREC arrived
  // The identifier is remembered from the first PUBLISH until its PUBREL. The resend gets another
  // PUBREC, so that the broker can move on, but does not reach the handler.
  EXPECT_EQ(rec.published, std::vector<std::string>{"t:once"});
  auto out = written();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0] == Packet(AckPacket{PacketType::Pubrec, 9, 0, {}}));
  EXPECT_TRUE(out[1] == Packet(AckPacket{PacketType::Pubrec, 9, 0, {}}));

  // PUBREL ends the exchange and forgets identifier 9. The second one finds nothing, yet is still
  // answered, with a reason code that says so.
  feed(enc(AckPacket{PacketType::Pubrel, 9, 0, {}}));
  feed(enc(AckPacket{PacketType::Pubrel, 9, 0, {}}));  // already released
  out = written();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0] == Packet(AckPacket{PacketType::Pubcomp, 9, 0, {}}));
  EXPECT_TRUE(out[1] == Packet(AckPacket{PacketType::Pubcomp, 9, rc::PacketIdentifierNotFound, {}}));

  // Released: the same identifier is a new message now.
  p.dup = false;
  p.payload = "again";
  feed(enc(p));
  EXPECT_EQ(rec.published.back(), "t:again");
}

TEST_F(SessionTest, KeepAlivePingsWhenIdleAndDetectsADeadConnection) {
  Properties p;
  p.serverKeepAlive = 5;
  connect(p);
  // Published at t0, so its own 10 s limit falls in the middle of the keep-alive steps below.
  s.publish(7, msg("a", 1), t0);
  s.takeOutput();
  s.tick(t0 + 4s);
  EXPECT_FALSE(s.hasOutput());
  // The ping at 5 s comes before the acknowledgement deadline at 10 s, so it sets the next
  // wake-up.
  EXPECT_EQ(s.nextWake(), t0 + 5s);
  s.tick(t0 + 5s);
  auto out = written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PingreqPacket>(out[0]));
  s.tick(t0 + 6s);
  EXPECT_FALSE(s.hasOutput()) << "one PINGREQ at a time";

  // Receiving something does not postpone the next ping. The interval counts from the last packet
  // sent, the PINGREQ at 5 s, so the next is due at 10 s and not at 11 s.
  feed(enc(PingrespPacket{}), t0 + 6s);
  s.tick(t0 + 9s);
  EXPECT_FALSE(s.hasOutput()) << "the last PINGREQ left 4 s ago";
  EXPECT_EQ(s.nextWake(), t0 + 10s);
  // Two things fall due at this moment: the second PINGREQ, and the acknowledgement deadline of
  // publish 7.
  s.tick(t0 + 10s);
  out = written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PingreqPacket>(out[0]));

  // No PINGRESP within one more interval: dead.
  s.tick(t0 + 14999ms);
  EXPECT_TRUE(rec.failures.empty());
  s.tick(t0 + 15s);
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_EQ(rec.failures[0], "mqtt5: keep-alive timeout: no PINGRESP within 5s");
  EXPECT_EQ(s.state(), Session::State::Closed);
  EXPECT_FALSE(s.hasOutput()) << "no DISCONNECT on a dead connection";
  // This token had already failed at 10 s through its own deadline, so the keep-alive failure does
  // not show in its outcome.
  EXPECT_EQ(rec.outcome(7), "mqtt5: timed out waiting for PUBACK");
}

TEST_F(SessionTest, BrokerDisconnectFailsPendingOperations) {
  connect();
  s.publish(1, msg("a", 1), t0);
  DisconnectPacket d;
  d.reasonCode = 0x8B;
  d.properties.reasonString = "shutting down";
  feed(enc(d));
  ASSERT_EQ(rec.disconnects.size(), 1u);
  EXPECT_EQ(rec.disconnects[0].reasonCode, 0x8B);
  EXPECT_EQ(rec.disconnects[0].reasonString, "shutting down");
  // The PUBACK can no longer come, so the publish fails with the broker's code. The event goes to
  // onServerDisconnect and not to onFailure as well, so a handler is told once.
  EXPECT_EQ(rec.outcome(1), "mqtt5: broker sent DISCONNECT (rc=0x8B)");
  EXPECT_TRUE(rec.failures.empty());
  EXPECT_EQ(s.state(), Session::State::Closed);
}

TEST_F(SessionTest, ClientDisconnectSendsReasonCodeAfterQueuedPackets) {
  connect();
  s.publish(1, msg("a", 0), t0);
  s.publish(2, msg("a", 1), t0);
  // Queued packets still go out, with the DISCONNECT behind them as the last packet. Publish 1 can
  // thus still complete as written, while publish 2 fails at once because no PUBACK will be read.
  s.disconnect(rc::NotAuthorized);
  auto o = s.takeOutput();
  auto out = packets(o.bytes);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[2] == Packet(DisconnectPacket{rc::NotAuthorized, {}}));
  EXPECT_EQ(o.written, std::vector<Session::Token>{1});
  EXPECT_EQ(rec.outcome(2), "mqtt5: client disconnected");
  s.disconnect(0);
  EXPECT_FALSE(s.hasOutput()) << "a second disconnect sends nothing";
}

TEST_F(SessionTest, ConnectionLossFailsUnwrittenQoS0) {
  connect();
  s.publish(1, msg("a", 0), t0);
  // Unlike disconnect(), close() throws the queued output away. The QoS 0 publish was never taken
  // for writing, so it must be reported as failed and not as sent.
  s.close(Error("mqtt5: connection lost"));
  EXPECT_EQ(rec.outcome(1), "mqtt5: connection lost");
  EXPECT_FALSE(s.hasOutput());
}

// Results at QoS 0 that the connection cannot keep up with (nobody takes the output: a write is
// stuck) are dropped and counted beyond the bound, instead of piling up without limit.
TEST_F(SessionTest, QueuedQoS0IsBoundedAndDropsAreCounted) {
  test::LogCapture logs;
  connect();
  // The bound is 8388608 bytes, so an eighth is 1048576: a payload of 1048575 plus the one-byte
  // topic "r".
  constexpr std::size_t kEighth = kMaxQueuedQoS0Bytes / 8;
  auto result = [](char c) { return msg("r", 0, std::string(kEighth - 1, c)); };  // topic + payload: an eighth
  for (Session::Token t = 1; t <= 8; ++t) s.publish(t, result('a'), t0);
  // Eight eighths reach the bound exactly, and that is still accepted; only a publish that would
  // go past it is dropped.
  EXPECT_EQ(s.queuedQoS0Bytes(), kMaxQueuedQoS0Bytes);
  EXPECT_EQ(rec.completions.size(), 0u);

  const std::string dropped = "mqtt5: QoS 0 publish dropped: 8388608 bytes of QoS 0 publishes already queued";
  // Small as it is, it would pass the full bound. Drops depend on the total, not on the size of
  // the single publish.
  s.publish(9, msg("r", 0, "a small one"), t0);
  s.publish(10, msg("a", 1), t0);  // QoS 1 is not held to the bound
  s.publish(11, result('b'), t0 + 999ms);
  EXPECT_EQ(rec.outcome(9), dropped);
  EXPECT_EQ(rec.outcome(10), "pending");
  EXPECT_EQ(rec.outcome(11), dropped);
  EXPECT_EQ(s.droppedQoS0(), 2u);
  // One warning a second, each with the running count.
  auto warned = logs.withMessage("mqtt5: QoS 0 publish dropped: output buffer full");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(test::stringField(warned[0], "level"), "warn");
  EXPECT_EQ(test::field(warned[0], "queued"), std::to_string(kMaxQueuedQoS0Bytes));
  EXPECT_EQ(test::field(warned[0], "dropped"), "1");
  // A full second after the first warning the next drop logs again. Its count of 3 covers
  // publishes 9, 11 and 12, including the one that passed silently.
  s.publish(12, msg("r", 0), t0 + 1s);
  ASSERT_EQ(logs.count("mqtt5: QoS 0 publish dropped: output buffer full"), 2u);
  EXPECT_EQ(test::field(logs.withMessage("mqtt5: QoS 0 publish dropped: output buffer full")[1], "dropped"), "3");

  // What was held goes out whole; taken for writing, it no longer counts.
  auto o = s.takeOutput();
  auto out = packets(o.bytes);
  // The eight QoS 0 publishes and then publish 10, the QoS 1 one, in the order they were made.
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(std::get<PublishPacket>(out[8]).qos, 1);
  EXPECT_EQ(o.written, (std::vector<Session::Token>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(s.queuedQoS0Bytes(), 0u);
  // With nothing held, even a publish larger than the bound is taken.
  s.publish(13, msg("r", 0, std::string(kMaxQueuedQoS0Bytes + 1, 'c')), t0 + 2s);
  // Had the bound been applied to an empty queue, a publish larger than it could never be sent at
  // all.
  EXPECT_EQ(rec.outcome(13), "pending");
  EXPECT_EQ(written().size(), 1u);
  EXPECT_EQ(s.droppedQoS0(), 3u);
}

// QoS 0 publishes held behind QoS 1 ones that wait for quota count as well, until they leave.
TEST_F(SessionTest, QoS0WaitingForQuotaCountsTowardTheBound) {
  Properties p;
  p.receiveMaximum = 1;
  connect(p);
  // Two publishes of half the bound, topic byte included, fill it exactly.
  constexpr std::size_t kHalf = kMaxQueuedQoS0Bytes / 2;
  s.publish(1, msg("a", 1), t0);  // takes the only quota
  s.publish(2, msg("a", 1), t0);  // waits
  s.publish(3, msg("r", 0, std::string(kHalf - 1, 'x')), t0);
  s.publish(4, msg("r", 0, std::string(kHalf - 1, 'y')), t0);
  // Publishes 2, 3 and 4: the first lacks quota, the two QoS 0 ones are stuck behind it.
  EXPECT_EQ(s.waiting(), 3u);
  EXPECT_EQ(s.queuedQoS0Bytes(), kMaxQueuedQoS0Bytes);
  s.publish(5, msg("r", 0), t0);
  EXPECT_EQ(rec.outcome(5), "mqtt5: QoS 0 publish dropped: 8388608 bytes of QoS 0 publishes already queued");

  // Sent once the quota comes back: they count as output until it is taken.
  auto first = std::get<PublishPacket>(written()[0]).packetId;
  // Publish 2 takes the returned quota and 3 and 4 follow it, so the three move from waiting to
  // output. The byte count must stay the same on the way, neither dropped nor added twice.
  feed(puback(first));
  EXPECT_EQ(s.waiting(), 0u);
  EXPECT_EQ(s.queuedQoS0Bytes(), kMaxQueuedQoS0Bytes);
  EXPECT_EQ(written().size(), 3u);
  EXPECT_EQ(s.queuedQoS0Bytes(), 0u);

  // Timed out while waiting: gone from the count too.
  s.publish(6, msg("r", 0, "late"), t0);
  // With nothing waiting, publish 6 went straight to the output even though publish 2 holds the
  // quota, and taking it brings the count back to zero.
  s.takeOutput();
  s.publish(7, msg("a", 1), t0);  // waits behind publish 2, which holds the quota
  s.publish(8, msg("r", 0, std::string(kHalf - 1, 'z')), t0);
  EXPECT_EQ(s.queuedQoS0Bytes(), kHalf);
  // Publish 2 reaches its deadline here as well, but its identifier and quota stay taken.
  // Publishes 7 and 8 are therefore not released by it; they expire in the queue, and the bytes of
  // 8 must be given back.
  s.tick(t0 + 10s);
  EXPECT_EQ(rec.outcome(8), "mqtt5: timed out waiting for send quota (Receive Maximum)");
  EXPECT_EQ(s.queuedQoS0Bytes(), 0u);
}

TEST_F(SessionTest, BrokerMaximumPacketSizeIsHonoured) {
  Properties p;
  p.maximumPacketSize = 64;
  connect(p);
  s.publish(1, msg("a", 1, std::string(100, 'x')), t0);
  // 108 bytes: 2 of header, 3 for the topic with its length, 2 of identifier, 1 for the empty
  // properties and 100 of payload. The limit applies to the whole packet, not to the payload.
  EXPECT_EQ(rec.outcome(1), "mqtt5: PUBLISH of 108 bytes exceeds the broker's maximum packet size 64");
  EXPECT_FALSE(s.hasOutput());
  s.publish(2, msg("a", 1, "small"), t0);
  EXPECT_EQ(written().size(), 1u);
}

TEST_F(SessionTest, InvalidOutgoingPublishIsRefused) {
  connect();
  s.publish(1, msg("a/+", 1), t0);
  // QoS 2 is handled for incoming messages only; an outgoing one is refused before it takes an
  // identifier or quota.
  s.publish(2, msg("a", 2), t0);
  EXPECT_EQ(rec.outcome(1), "mqtt5: invalid PUBLISH: wildcard in topic name");
  EXPECT_EQ(rec.outcome(2), "mqtt5: publish QoS above 1 is not supported");
  EXPECT_FALSE(s.hasOutput());
}

TEST_F(SessionTest, ProtocolFailuresSendDisconnectWithTheirReasonCode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint8_t reason;
    std::string error;
  };
  PublishPacket aliased;
  aliased.topic = "t";
  aliased.properties.topicAlias = 1;
  // Four length bytes, the longest form MQTT allows. No body follows, so the packet must be
  // refused from its header alone, without waiting for the rest to arrive.
  std::string tooLarge = "\x30\xFF\xFF\xFF\x7F";  // announces 268,435,455 bytes
  // The malformed packet announces a topic of 9 bytes with only two left. Its string needs the
  // explicit size 6, because the bytes contain zeros. The PUBREC names identifier 1, the one the
  // pending publish has.
  Case cases[] = {
      {"malformed", std::string("\x30\x04\x00\x09\x61\x00", 6), rc::MalformedPacket,
       "mqtt5: malformed packet from the broker: length beyond the packet"},
      {"topic alias we did not allow", enc(aliased), rc::TopicAliasInvalid,
       "mqtt5: protocol error from the broker: topic alias not allowed"},
      {"packet above our limit", tooLarge, rc::PacketTooLarge,
       "mqtt5: broker sent a packet of 268435455 bytes, above the limit of 16777216"},
      {"second CONNACK", enc(ConnackPacket{}), rc::ProtocolError,
       "mqtt5: protocol error from the broker: unexpected CONNACK"},
      {"AUTH after CONNACK", enc(AuthPacket{rc::ContinueAuthentication, {}}), rc::ProtocolError,
       "mqtt5: protocol error from the broker: unexpected AUTH"},
      {"PUBREC for a QoS 1 publish", enc(AckPacket{PacketType::Pubrec, 1, 0, {}}), rc::ProtocolError,
       "mqtt5: protocol error from the broker: unexpected PUBREC"},
  };
  for (const auto& c : cases) {
    // A protocol failure closes the session for good, so each case gets its own session and
    // recorder.
    Recorder r;
    Session sess{Session::Options{}, r};
    ASSERT_TRUE(sess.connect(ConnectPacket{}, t0).has_value());
    sess.receive(enc(ConnackPacket{}), t0);
    sess.publish(1, msg("a", 1), t0);
    // Clears the CONNECT and the PUBLISH, so that the DISCONNECT is the only packet left to check.
    sess.takeOutput();
    sess.receive(c.bytes, t0);
    ASSERT_EQ(r.failures.size(), 1u) << c.name;
    EXPECT_EQ(r.failures[0], c.error) << c.name;
    // The pending publish ends with the same text that onFailure received, so its caller learns
    // the real cause.
    EXPECT_EQ(r.outcome(1), c.error) << c.name;
    // Kept in a local variable because the decoded packets point into it.
    auto bytes = sess.takeOutput().bytes;
    auto out = packets(bytes);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_TRUE(out[0] == Packet(DisconnectPacket{c.reason, {}})) << c.name;
    EXPECT_EQ(sess.state(), Session::State::Closed) << c.name;
  }
}

TEST_F(SessionTest, PacketsBeforeConnackOtherThanAuthAreProtocolErrors) {
  ASSERT_TRUE(s.connect(ConnectPacket{}, t0).has_value());
  s.takeOutput();
  PublishPacket p;
  p.topic = "t";
  feed(enc(p));
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_EQ(rec.failures[0], "mqtt5: protocol error from the broker: PUBLISH before CONNACK");
  // The failure is found before delivery: the handler must not see a message from a connection
  // that was not accepted yet.
  EXPECT_TRUE(rec.published.empty());
}

TEST_F(SessionTest, AnAuthBeforeThePreviousOneWasAnsweredIsAProtocolError) {
  ASSERT_TRUE(s.connect(ConnectPacket{}, t0).has_value());
  s.takeOutput();
  auto auth = enc(AuthPacket{rc::ContinueAuthentication, {}});
  // Both packets come in one read, so the second is processed before answerAuth() can be called.
  // Only the first reaches the handler.
  feed(auth + auth);
  EXPECT_EQ(rec.auths.size(), 1u);
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_EQ(rec.failures[0], "mqtt5: protocol error from the broker: AUTH before the previous one was answered");
  auto out = written();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0] == Packet(DisconnectPacket{rc::ProtocolError, {}}));
  // The handler may finish its slow key derivation after the session has closed; the late answer
  // must be dropped quietly.
  s.answerAuth(AuthReply{rc::ContinueAuthentication, "SCRAM-SHA-512", "late"}, t0);
  EXPECT_FALSE(s.hasOutput()) << "nothing follows the DISCONNECT";
}

TEST_F(SessionTest, BytesArrivingOneAtATime) {
  connect();
  PublishPacket p;
  p.topic = "split";
  p.qos = 1;
  p.packetId = 3;
  // The remaining length is 310: 7 for the topic with its length, 2 of identifier, 1 of properties
  // and 300 of payload. That is above 127, so the length field itself is split between two reads.
  std::string payload(300, 'p');  // two-byte remaining length
  p.payload = payload;
  auto bytes = enc(p) + enc(PingrespPacket{});
  std::string buffer;
  for (char c : bytes) {
    buffer += c;
    // receive() takes whole packets and returns how many bytes it used. Until a packet is complete
    // the caller must keep the bytes and pass them again with the new ones.
    auto used = s.receive(buffer, t0);
    buffer.erase(0, used);
  }
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(rec.published.size(), 1u);
  EXPECT_EQ(rec.published[0], "split:" + std::string(300, 'p'));
}

TEST_F(SessionTest, PacketIdentifiersSkipThoseInUse) {
  connect();
  std::map<std::uint16_t, int> seen;
  // More rounds than the 65535 possible identifiers, so the counter wraps. After the wrap it must
  // pass over 0, which MQTT forbids, and 1, which is still in flight.
  for (int i = 0; i < 70000; ++i) {
    s.publish(static_cast<Session::Token>(i + 1), msg("a", 1), t0);
    auto out = written();
    ASSERT_EQ(out.size(), 1u);
    auto id = std::get<PublishPacket>(out[0]).packetId;
    ASSERT_NE(id, 0);
    // Skips the PUBACK, so identifier 1 stays taken.
    if (i == 0) continue;  // the first stays in flight for the whole run
    feed(puback(id));
    ASSERT_NE(id, 1) << "identifier 1 is still in flight";
  }
  // Only the first publish is left; the identifiers of the others were freed by their PUBACKs.
  EXPECT_EQ(s.inflight(), 1u);
}

}  // namespace
}  // namespace vask::mqtt
