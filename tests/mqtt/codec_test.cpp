// The MQTT 5 codec against exact bytes: what we send, what brokers send, and malformed input.
#include "mqtt/codec.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace vask::mqtt {
namespace {

// Builds a byte string from bytes and text pieces: B({0x10, 0x02, "MQTT"}).
struct Piece {
  std::string s;
  // Keeps the low eight bits of b as one byte, so 0xFF and 0x00 work alike. A literal 0x00 could
  // also pass as a null pointer, but the exact match on int wins over the const char* constructor.
  Piece(int b) : s(1, static_cast<char>(b)) {}  // NOLINT: implicit on purpose
  // The text stops at its first NUL and gets no length prefix. A zero byte inside a string is
  // therefore its own piece, as in "a", 0x00, and the two length bytes before each text are
  // written by hand.
  Piece(const char* t) : s(t) {}                // NOLINT
};
// Joins the pieces in order and computes nothing, so every length byte in an expected packet has
// to be recounted by hand when a field changes.
std::string B(std::initializer_list<Piece> parts) {
  std::string out;
  for (const auto& p : parts) out += p.s;
  return out;
}

// Both sides of a byte comparison go through this, so a failed test prints readable pairs instead
// of raw binary. The byte 0x82 becomes "82 ".
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a signed char, 0x82 would be negative and the shift would index
  // before the start of the digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

// Encodes one packet and also checks that encodedSize agrees with the bytes really produced, so
// every test that encodes through here covers both functions. The checks are EXPECT because ASSERT
// can't be used in a function that returns a value; after a failure the caller still gets whatever
// is in out.
std::string enc(const Packet& p) {
  std::string out;
  auto r = encode(p, out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().what);
  auto size = encodedSize(p);
  EXPECT_TRUE(size.has_value());
  // EXPECT_TRUE doesn't stop the function, and reading an empty result would be undefined.
  if (size) {
    EXPECT_EQ(*size, out.size());
  }
  return out;
}

// --- encode and compare ---

TEST(CodecEncode, ConnectAsTheServiceSendsIt) {
  ConnectPacket c;
  // An empty identifier is still a field on the wire: it is written as the length 00 00 and can't
  // be left out.
  c.clientId = "";
  c.cleanStart = true;
  c.keepAlive = 30;
  c.username = "svc";
  c.properties.authenticationMethod = "SCRAM-SHA-512";
  c.properties.authenticationData = "n,,n=svc,r=abc";
  // The lengths add up from the inside out. The two properties take 1+2+13 = 16 and 1+2+14 = 17
  // bytes, which gives the property length 33. The remaining length is 10 bytes up to the keep
  // alive, 1 for the property length, 33, 2 for the empty identifier and 5 for the user name: 51.
  auto want = B({
      0x10, 0x33,                            // CONNECT, remaining length 51
      0x00, 0x04, "MQTT",                    // protocol name
      0x05,                                  // protocol version 5
      0x82,                                  // flags: user name, clean start
      0x00, 0x1E,                            // keep alive 30 s
      0x21,                                  // property length 33
      0x15, 0x00, 0x0D,   "SCRAM-SHA-512",   // authentication method
      0x16, 0x00, 0x0E,   "n,,n=svc,r=abc",  // authentication data
      0x00, 0x00,                            // client identifier: empty
      0x00, 0x03, "svc",                     // user name (no password)
  });
  EXPECT_EQ(hex(enc(c)), hex(want));
}

// The first byte 0x32 is the packet type 3 in the high half and QoS 1 shifted left by one in the
// low half; DUP and retain stay clear.
TEST(CodecEncode, PublishQoS1WithEveryMessageProperty) {
  PublishPacket p;
  p.topic = "a/b";
  p.qos = 1;
  p.packetId = 7;
  p.payload = "hello";
  p.properties.contentType = "text/plain";
  p.properties.responseTopic = "a/b/res";
  p.properties.correlationData = std::string_view("\x01\x02", 2);
  // The repeated key k must give two separate properties in list order, so the container can't be
  // a map.
  p.properties.userProperties = {{"k", "1"}, {"k", "2"}, {"x", "y"}};
  // MQTT lets properties come in any order, so comparing exact bytes also pins the order the
  // encoder has chosen. The properties take 13+10+5+7+7+7 = 49 bytes; with the topic (5), the
  // identifier (2), the property length (1) and the payload (5) that makes 62.
  auto want = B({
      0x32,    0x3E,                                        // PUBLISH QoS 1, remaining length 62
      0x00,    0x03, "a/b",                                 // topic name
      0x00,    0x07,                                        // packet identifier 7
      0x31,                                                 // property length 49
      0x03,    0x00, 0x0A,  "text/plain",                   // content type
      0x08,    0x00, 0x07,  "a/b/res",                      // response topic
      0x09,    0x00, 0x02,  0x01,         0x02,             // correlation data
      0x26,    0x00, 0x01,  "k",          0x00, 0x01, "1",  // user property k=1
      0x26,    0x00, 0x01,  "k",          0x00, 0x01, "2",  // duplicate key kept, in order
      0x26,    0x00, 0x01,  "x",          0x00, 0x01, "y",  // user property x=y
      "hello",                                              // payload
  });
  EXPECT_EQ(hex(enc(p)), hex(want));
}

TEST(CodecEncode, PublishQoS0RetainHasNoPacketId) {
  PublishPacket p;
  p.topic = "t";
  // Retain is the lowest bit of the first byte, which turns 0x30 into 0x31.
  p.retain = true;
  p.payload = "x";
  // The byte right after the topic is the property length. An identifier written here, even a zero
  // one, would push everything after it two bytes along, and a reader would take its first byte
  // for the property length.
  auto want = B({
      0x31, 0x05,       // PUBLISH QoS 0 retain, remaining length 5
      0x00, 0x01, "t",  // topic name
      0x00,             // no properties
      "x",              // payload
  });
  EXPECT_EQ(hex(enc(p)), hex(want));
}

TEST(CodecEncode, SubscribeShared) {
  SubscribePacket s;
  s.packetId = 1;
  // The option fields not named here keep their defaults, and the expected options byte 0x01 shows
  // that they add no bits. The filter is 19 bytes long, so the remaining length is 2+1+2+19+1 =
  // 25.
  s.subscriptions.push_back({.filter = "$share/prod/x/+/req", .qos = 1});
  auto want = B({
      0x82, 0x19,                         // SUBSCRIBE (flags 0010), remaining length 25
      0x00, 0x01,                         // packet identifier 1
      0x00,                               // no properties
      0x00, 0x13, "$share/prod/x/+/req",  // topic filter
      0x01,                               // options: QoS 1
  });
  EXPECT_EQ(hex(enc(s)), hex(want));
}

// Packets whose tail may be left out. With reason 0 and no properties the body is shortest;
// another reason adds one byte; a property brings in both the reason and the property length, as a
// reader finds each only after the one before it.
TEST(CodecEncode, AcknowledgementsAndControlPackets) {
  struct Case {
    const char* name;
    Packet packet;
    std::string want;
  };
  // One property is 1+2+13 = 16 bytes and the other 1+2+3 = 6, so the property length is 22 and
  // the remaining length 1+1+22 = 24.
  AuthPacket auth;
  auth.reasonCode = rc::ContinueAuthentication;
  auth.properties.authenticationMethod = "SCRAM-SHA-512";
  auth.properties.authenticationData = "xyz";
  DisconnectPacket withReason;
  withReason.reasonCode = rc::NotAuthorized;
  DisconnectPacket withString;
  withString.reasonCode = rc::KeepAliveTimeout;
  withString.properties.reasonString = "late";
  // The reason is not zero but there are no properties, so the body is three bytes: the identifier
  // 00 07 and the reason 10, with no property length after them.
  AckPacket pubackReason{PacketType::Puback, 7, 0x10, {}};
  Case cases[] = {
      {"puback short form", AckPacket{PacketType::Puback, 7, 0, {}}, B({0x40, 0x02, 0x00, 0x07})},
      {"puback with reason only", pubackReason, B({0x40, 0x03, 0x00, 0x07, 0x10})},
      {"pubrec", AckPacket{PacketType::Pubrec, 0x1234, 0, {}}, B({0x50, 0x02, 0x12, 0x34})},
      {"pubrel has flags 0010", AckPacket{PacketType::Pubrel, 0x1234, 0, {}}, B({0x62, 0x02, 0x12, 0x34})},
      {"pubcomp", AckPacket{PacketType::Pubcomp, 0x1234, 0, {}}, B({0x70, 0x02, 0x12, 0x34})},
      {"pingreq", PingreqPacket{}, B({0xC0, 0x00})},
      {"pingresp", PingrespPacket{}, B({0xD0, 0x00})},
      {"disconnect normal: empty body", DisconnectPacket{}, B({0xE0, 0x00})},
      {"disconnect 0x87: reason only", withReason, B({0xE0, 0x01, 0x87})},
      {"disconnect with reason string", withString,
       B({0xE0, 0x09,                   // DISCONNECT, remaining length 9
          0x8D,                         // keep alive timeout
          0x07,                         // property length 7
          0x1F, 0x00, 0x04, "late"})},  // reason string
      {"auth continue", auth,
       B({0xF0, 0x18,                         // AUTH, remaining length 24
          0x18,                               // continue authentication
          0x16,                               // property length 22
          0x15, 0x00, 0x0D, "SCRAM-SHA-512",  // authentication method
          0x16, 0x00, 0x03, "xyz"})},         // authentication data
  };
  for (const auto& c : cases) {
    // The case name goes into the failure text, as the hex alone doesn't tell which entry failed;
    // the loop then carries on with the others.
    EXPECT_EQ(hex(enc(c.packet)), hex(c.want)) << c.name;
  }
}

TEST(CodecEncode, RefusesWhatCannotGoOnTheWire) {
  // A string on the wire has a two-byte length, so 65535 bytes is the limit and 70000 can't be
  // expressed.
  std::string longTopic(70000, 'a');
  PublishPacket wildcard;
  // Wildcards belong in subscription filters; a message has to name one exact topic.
  wildcard.topic = "a/+";
  PublishPacket qos3;
  qos3.topic = "a";
  qos3.qos = 3;
  // The identifier is filled in so that the QoS is the only thing wrong with this packet.
  qos3.packetId = 1;
  PublishPacket noId;
  noId.topic = "a";
  // QoS 1 needs a packet identifier for the acknowledgement, and none is set here.
  noId.qos = 1;
  PublishPacket tooLong;
  tooLong.topic = longTopic;
  PublishPacket misplaced;
  misplaced.topic = "a";
  // A reason string is a real property, but not one that PUBLISH may carry.
  misplaced.properties.reasonString = "no";
  PublishPacket badUser;
  badUser.topic = "a";
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 can't continue it. Text inside properties is
  // held to the same rule as a topic.
  badUser.properties.userProperties = {{"k", std::string_view("\xC3\x28", 2)}};
  PublishPacket nulTopic;
  // The explicit length 3 is needed, since a view made from the bare literal would end at the NUL
  // and hold the valid topic "a".
  nulTopic.topic = std::string_view("a\0b", 3);
  SubscribePacket none;
  none.packetId = 1;
  Packet cases[] = {wildcard, qos3, noId, tooLong, misplaced, badUser, nulTopic, none};
  for (const auto& p : cases) {
    // The buffer starts with text in it, so both a partial write and a clearing of the buffer
    // would show. A caller that collects several packets in one buffer relies on this.
    std::string out = "keep";
    EXPECT_FALSE(encode(p, out).has_value());
    EXPECT_EQ(out, "keep") << "nothing is written on failure";
    // The size function has to refuse the same packets, or a caller could reserve room for one
    // that encode then rejects.
    EXPECT_FALSE(encodedSize(p).has_value());
  }
}

// --- decode and compare ---

TEST(CodecDecode, ConnackWithPropertiesInAnyOrder) {
  // The properties are out of numeric order on purpose, with the two user properties apart from
  // each other. They take 7+8+3+9+7+3+16+5+3+2+2 = 65 bytes, and the session flag, the reason and
  // the property length bring the total to 68.
  auto bytes = B({
      0x20, 0x44,  // CONNACK, remaining length 68
      0x00,        // no session present
      0x00,        // success
      0x41,        // property length 65
      0x26, 0x00, 0x01, "a",
      0x00, 0x01, "1",             // user property a=1
      0x16, 0x00, 0x05, "v=abc",   // authentication data (server-final)
      0x13, 0x00, 0x3C,            // server keep alive 60
      0x12, 0x00, 0x06, "auto-1",  // assigned client identifier
      0x26, 0x00, 0x01, "a",
      0x00, 0x01, "2",                    // user property a=2 (duplicate key)
      0x21, 0x00, 0x14,                   // receive maximum 20
      0x15, 0x00, 0x0D, "SCRAM-SHA-512",  // authentication method
      0x27, 0x00, 0x00, 0x10,
      0x00,              // maximum packet size 4096
      0x22, 0x00, 0x0A,  // topic alias maximum 10
      0x24, 0x01,        // maximum QoS 1
      0x25, 0x00,        // retain not available
  });
  auto r = decode(bytes);
  // ASSERT stops the test here, before the result is dereferenced. The error text is read only
  // when the check fails, so error() isn't called on a good result.
  ASSERT_TRUE(r.has_value()) << r.error().what;
  auto& c = std::get<ConnackPacket>(*r);
  EXPECT_FALSE(c.sessionPresent);
  EXPECT_EQ(c.reasonCode, 0);
  const auto& p = c.properties;
  EXPECT_EQ(p.assignedClientIdentifier, "auto-1");
  EXPECT_EQ(p.serverKeepAlive, 60);
  EXPECT_EQ(p.receiveMaximum, 20);
  EXPECT_EQ(p.maximumPacketSize, 4096u);
  EXPECT_EQ(p.topicAliasMaximum, 10);
  EXPECT_EQ(p.maximumQoS, 1);
  EXPECT_EQ(p.retainAvailable, 0);
  EXPECT_EQ(p.authenticationMethod, "SCRAM-SHA-512");
  EXPECT_EQ(p.authenticationData, "v=abc");
  ASSERT_EQ(p.userProperties.size(), 2u);
  // Equal keys stay separate entries in arrival order, although other properties came between
  // them.
  EXPECT_EQ(p.userProperties[0], (UserPropertyView{"a", "1"}));
  EXPECT_EQ(p.userProperties[1], (UserPropertyView{"a", "2"}));
}

TEST(CodecDecode, WhatBrokersSend) {
  struct Case {
    const char* name;
    std::string bytes;
    Packet want;
  };
  ConnackPacket refused;
  refused.reasonCode = 0x86;
  refused.properties.reasonString = "denied";
  // The fields are the packet identifier, the properties and one reason code for each requested
  // filter: the first was granted with QoS 1, the second failed.
  SubackPacket suback{1, {}, {0x01, 0x80}};
  PublishPacket qos2;
  qos2.topic = "t";
  qos2.qos = 2;
  qos2.packetId = 0x1234;
  qos2.payload = "p";
  PublishPacket qos1;
  qos1.topic = "d/1/req";
  qos1.qos = 1;
  // DUP is bit 3 of the first byte, so DUP with QoS 1 is 0x30 + 0x08 + 0x02 = 0x3A.
  qos1.dup = true;
  qos1.packetId = 2;
  qos1.payload = "";
  qos1.properties.userProperties = {{"type", "start"}};
  qos1.properties.responseTopic = "d/1/res";
  // Unlike most properties this one may be repeated in a PUBLISH, and the values are gathered in
  // order. 200 needs two bytes: 0xC8 gives 72 with the continuation bit set, and 0x01 adds 128.
  qos1.properties.subscriptionIdentifiers = {5, 200};
  DisconnectPacket bye;
  bye.reasonCode = 0x8B;
  bye.properties.reasonString = "bye";
  bye.properties.serverReference = "other:1883";
  AuthPacket cont;
  cont.reasonCode = rc::ContinueAuthentication;
  cont.properties.authenticationData = "r=1,s=2,i=4096";
  cont.properties.authenticationMethod = "SCRAM-SHA-512";
  // Several cases leave out the tail of the packet, and the decoder must fill in the defaults: an
  // AUTH with an empty body equals a default AuthPacket, and a PUBACK of three bytes has a reason
  // but no properties.
  Case cases[] = {
      {"connack refused with reason string", B({0x20, 0x0C, 0x00, 0x86, 0x09, 0x1F, 0x00, 0x06, "denied"}), refused},
      {"suback granted 1 and failure", B({0x90, 0x05, 0x00, 0x01, 0x00, 0x01, 0x80}), suback},
      {"publish QoS 2", B({0x34, 0x07, 0x00, 0x01, "t", 0x12, 0x34, 0x00, "p"}), qos2},
      {"publish QoS 1 dup, properties, empty payload",
       B({0x3A, 0x29,                                             // PUBLISH dup QoS 1, length 41
          0x00, 0x07, "d/1/req", 0x00,      0x02,                 // topic, packet id 2
          0x1D,                                                   // property length 29
          0x26, 0x00, 0x04,      "type",    0x00, 0x05, "start",  // user property
          0x0B, 0x05,                                             // subscription identifier 5
          0x08, 0x00, 0x07,      "d/1/res",                       // response topic
          0x0B, 0xC8, 0x01}),                                     // subscription identifier 200
       qos1},
      {"pubrel", B({0x62, 0x02, 0x12, 0x34}), AckPacket{PacketType::Pubrel, 0x1234, 0, {}}},
      {"puback with reason, property length omitted", B({0x40, 0x03, 0x00, 0x09, 0x97}),
       AckPacket{PacketType::Puback, 9, 0x97, {}}},
      {"pingresp", B({0xD0, 0x00}), PingrespPacket{}},
      {"disconnect with reason string and server reference",
       B({0xE0, 0x15, 0x8B, 0x13, 0x1F, 0x00, 0x03, "bye", 0x1C, 0x00, 0x0A, "other:1883"}), bye},
      {"auth continue, data before method",
       B({0xF0, 0x23, 0x18, 0x21, 0x16, 0x00, 0x0E, "r=1,s=2,i=4096", 0x15, 0x00, 0x0D, "SCRAM-SHA-512"}), cont},
      {"auth success, empty body", B({0xF0, 0x00}), AuthPacket{}},
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().what;
    // Whole packets are compared, so a result of another packet type fails as well as a wrong
    // field does.
    EXPECT_TRUE(*r == c.want) << c.name;
  }
}

// A round trip proves only that the encoder and the decoder agree; the exact bytes are pinned by
// the tests above. The values sit mostly at limits or in fields that those tests don't use.
TEST(CodecDecode, RoundTripsEveryPacketType) {
  ConnectPacket connect;
  connect.clientId = "cid";
  connect.cleanStart = false;
  connect.keepAlive = 65535;
  connect.username = "u";
  // A password is binary data, so the NUL inside must survive, while the same byte in a topic is
  // refused. The explicit length keeps it in the view.
  connect.password = std::string_view("p\0w", 3);
  connect.properties.sessionExpiryInterval = 10;
  connect.properties.receiveMaximum = 5;
  connect.properties.maximumPacketSize = 1 << 20;
  connect.properties.topicAliasMaximum = 3;
  connect.properties.requestProblemInformation = 0;
  connect.properties.requestResponseInformation = 1;
  connect.properties.userProperties = {{"a", "b"}};
  // The will has a property block of its own inside the CONNECT payload, apart from the properties
  // of the connection.
  Will will;
  will.qos = 1;
  will.retain = true;
  will.topic = "w";
  will.payload = "gone";
  will.properties.willDelayInterval = 5;
  will.properties.payloadFormatIndicator = 1;
  will.properties.messageExpiryInterval = 60;
  connect.will = will;
  ConnackPacket connack;
  connack.sessionPresent = true;
  connack.properties.wildcardSubscriptionAvailable = 1;
  connack.properties.subscriptionIdentifiersAvailable = 0;
  connack.properties.sharedSubscriptionAvailable = 1;
  connack.properties.responseInformation = "ri";
  connack.properties.serverReference = "s";
  // Makes the remaining length need two bytes: 5+2+1+8+3000 = 3016, which is written C8 17.
  std::string bigPayload(3000, 'z');
  PublishPacket publish;
  publish.topic = "x/y";
  publish.qos = 2;
  publish.packetId = 65535;
  publish.payload = bigPayload;
  publish.properties.topicAlias = 4;
  publish.properties.messageExpiryInterval = 9;
  AckPacket pubcomp{PacketType::Pubcomp, 3, rc::PacketIdentifierNotFound, {}};
  pubcomp.properties.reasonString = "gone";
  // An empty key and an empty value are legal: the property is 26 followed by two zero lengths.
  pubcomp.properties.userProperties = {{"", ""}};
  SubscribePacket subscribe;
  subscribe.packetId = 9;
  // The largest value that four variable-length bytes can hold, 2^28 - 1.
  subscribe.properties.subscriptionIdentifiers = {268435455};
  // The two entries differ in all four option fields, so an option that only one side puts in the
  // wrong bits shows up.
  subscribe.subscriptions = {{"a/#", 2, true, true, 2}, {"b", 0, false, false, 1}};
  SubackPacket suback{9, {}, {0, 1, 2, 0x8F}};
  suback.properties.reasonString = "r";
  DisconnectPacket disconnect;
  // The reason is still 0, but it can't be left out as in the empty DISCONNECT, because a property
  // follows it. The body is 1+1+5 = 7 bytes.
  disconnect.properties.sessionExpiryInterval = 0;
  AuthPacket auth;
  auth.reasonCode = rc::ReAuthenticate;
  auth.properties.reasonString = "again";
  Packet packets[] = {connect, connack, publish, pubcomp, subscribe, suback, PingreqPacket{}, disconnect, auth};
  for (const auto& p : packets) {
    auto bytes = enc(p);
    auto back = decode(bytes);
    ASSERT_TRUE(back.has_value()) << packetTypeName(typeOf(p)) << ": " << back.error().what;
    EXPECT_TRUE(*back == p) << packetTypeName(typeOf(p));
  }
}

// --- malformed input ---

TEST(CodecDecode, MalformedTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint8_t reason;
  };
  // M is for bytes that break the format itself, P for a packet that can be read but holds
  // something the protocol forbids. Two entries expect a more exact code: 0x90 for a bad topic
  // name and 0x84 for the protocol version.
  const std::uint8_t M = rc::MalformedPacket, P = rc::ProtocolError;
  // A new entry needs correct outer lengths, or it fails on those instead, perhaps with the same
  // code. In "property value runs past property length" the 7 is right (3+1+3) and so is the
  // property length 3; only the inner string claims 5 bytes where none are left.
  Case cases[] = {
      {"empty input", "", M},
      {"fixed header only, length missing", B({0x30}), M},
      {"VBI with a fifth byte", B({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), M},
      {"VBI not minimal", B({0x30, 0x80, 0x00}), M},
      {"remaining length beyond the input", B({0x30, 0x05, 0x00, 0x01}), M},
      {"input longer than the remaining length", B({0xC0, 0x00, 0x00}), M},
      {"topic length beyond the packet", B({0x30, 0x04, 0x00, 0x09, "a", 0x00}), M},
      {"property length beyond the packet", B({0x30, 0x04, 0x00, 0x01, "a", 0x09}), M},
      {"property length VBI bad", B({0x30, 0x08, 0x00, 0x01, "a", 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), M},
      {"property value runs past property length", B({0x30, 0x07, 0x00, 0x01, "a", 0x02, 0x03, 0x00, 0x05}), M},
      {"unknown property identifier", B({0x30, 0x06, 0x00, 0x01, "a", 0x02, 0x7F, 0x00}), M},
      {"reason string not allowed in PUBLISH", B({0x30, 0x08, 0x00, 0x01, "a", 0x04, 0x1F, 0x00, 0x01, "x"}), P},
      {"content type twice", B({0x30, 0x0C, 0x00, 0x01, "a", 0x08, 0x03, 0x00, 0x01, "x", 0x03, 0x00, 0x01, "y"}), P},
      {"topic alias zero", B({0x30, 0x07, 0x00, 0x01, "a", 0x03, 0x23, 0x00, 0x00}), P},
      {"payload format indicator 2", B({0x30, 0x06, 0x00, 0x01, "a", 0x02, 0x01, 0x02}), P},
      {"subscription identifier zero", B({0x30, 0x06, 0x00, 0x01, "a", 0x02, 0x0B, 0x00}), P},
      {"topic ill-formed UTF-8", B({0x30, 0x05, 0x00, 0x02, 0xC3, 0x28, 0x00}), M},
      {"topic holds U+0000", B({0x30, 0x05, 0x00, 0x02, "a", 0x00, 0x00}), M},
      {"topic overlong encoding", B({0x30, 0x05, 0x00, 0x02, 0xC0, 0x80, 0x00}), M},
      {"topic UTF-16 surrogate", B({0x30, 0x06, 0x00, 0x03, 0xED, 0xA0, 0x80, 0x00}), M},
      {"topic truncated multibyte", B({0x30, 0x04, 0x00, 0x01, 0xE2, 0x00}), M},
      {"topic above U+10FFFF", B({0x30, 0x07, 0x00, 0x04, 0xF4, 0x90, 0x80, 0x80, 0x00}), M},
      {"user property value ill-formed",
       B({0x30, 0x0B, 0x00, 0x01, "a", 0x07, 0x26, 0x00, 0x01, "k", 0x00, 0x01, 0xFF}), M},
      {"empty topic without alias", B({0x30, 0x03, 0x00, 0x00, 0x00}), P},
      {"wildcard in topic name", B({0x30, 0x04, 0x00, 0x01, "#", 0x00}), 0x90},
      {"publish QoS 3", B({0x36, 0x06, 0x00, 0x01, "a", 0x00, 0x01, 0x00}), M},
      {"DUP on QoS 0", B({0x38, 0x04, 0x00, 0x01, "a", 0x00}), M},
      {"QoS 1 packet identifier zero", B({0x32, 0x06, 0x00, 0x01, "a", 0x00, 0x00, 0x00}), P},
      {"QoS 1 packet identifier cut", B({0x32, 0x04, 0x00, 0x01, "a", 0x00}), M},
      {"PUBREL with flags 0000", B({0x60, 0x02, 0x00, 0x01}), M},
      {"PUBACK with flags set", B({0x41, 0x02, 0x00, 0x01}), M},
      {"PUBACK packet identifier cut", B({0x40, 0x01, 0x00}), M},
      {"CONNACK reserved acknowledge flags", B({0x20, 0x03, 0x02, 0x00, 0x00}), M},
      {"CONNACK trailing byte", B({0x20, 0x04, 0x00, 0x00, 0x00, 0xFF}), M},
      {"CONNACK receive maximum zero", B({0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x00}), P},
      {"CONNACK maximum packet size zero", B({0x20, 0x08, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x00, 0x00}), P},
      {"CONNACK maximum QoS 2", B({0x20, 0x05, 0x00, 0x00, 0x02, 0x24, 0x02}), P},
      {"CONNACK topic alias (PUBLISH only)", B({0x20, 0x06, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01}), P},
      {"SUBACK without reason codes", B({0x90, 0x03, 0x00, 0x01, 0x00}), P},
      {"SUBSCRIBE with reserved option bits", B({0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, "a", 0xC0}), M},
      {"reserved packet type 0", B({0x00, 0x00}), M},
      {"UNSUBACK is not decoded", B({0xB0, 0x03, 0x00, 0x01, 0x00}), M},
      {"PINGRESP with a body", B({0xD0, 0x01, 0x00}), M},
      {"PINGREQ with flags", B({0xC1, 0x00}), M},
      {"DISCONNECT property length beyond", B({0xE0, 0x02, 0x00, 0x05}), M},
      {"AUTH with a PUBLISH-only property", B({0xF0, 0x04, 0x18, 0x02, 0x01, 0x00}), P},
      {"CONNECT protocol version 4", B({0x10, 0x0A, 0x00, 0x04, "MQTT", 0x04, 0x02, 0x00, 0x00}), 0x84},
      {"CONNECT reserved flag", B({0x10, 0x0D, 0x00, 0x04, "MQTT", 0x05, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}), M},
      {"CONNECT will QoS without will", B({0x10, 0x0D, 0x00, 0x04, "MQTT", 0x05, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}),
       M},
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    // Stops at the first input that is wrongly accepted, as the next lines read error(), which a
    // good result doesn't have.
    ASSERT_FALSE(r.has_value()) << c.name;
    // The casts make a failure print numbers; a std::uint8_t would be printed as a character.
    EXPECT_EQ(int(r.error().reasonCode), int(c.reason)) << c.name << ": " << r.error().what;
    // Compares the text, not the pointers, so each rejection must come with a description.
    EXPECT_STRNE(r.error().what, "") << c.name;
  }
}

// peekFrame looks at the start of a stream and may ask for more, while decode wants exactly one
// whole packet. The input 0x30 alone is therefore NeedMore here and malformed in the table above.
TEST(CodecFrame, PeekFindsWholePacketsOnly) {
  // Two packets back to back: the first is reported with its own size.
  auto two = B({0xD0, 0x00, 0x40, 0x02, 0x00, 0x07});
  auto f = peekFrame(two);
  EXPECT_EQ(f.status, FrameStatus::Complete);
  // The size counts the fixed header too: D0 00 is 2 bytes, and 40 02 00 07 is 2 + 2 = 4. A reader
  // can step over the packet by this number.
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(peekFrame(std::string_view(two).substr(2)).size(), 4u);

  EXPECT_EQ(peekFrame("").status, FrameStatus::NeedMore);
  EXPECT_EQ(peekFrame(B({0x30})).status, FrameStatus::NeedMore);
  EXPECT_EQ(peekFrame(B({0x30, 0x80})).status, FrameStatus::NeedMore);  // length continues
  EXPECT_EQ(peekFrame(B({0x30, 0x80, 0x80, 0x80})).status, FrameStatus::NeedMore);
  EXPECT_EQ(peekFrame(B({0x30, 0x05, 0x00})).status, FrameStatus::NeedMore);  // body incomplete
  // The fourth length byte still has its continuation bit set, so no further byte can make it
  // valid and waiting would be pointless. With three such bytes, as above, a fourth could still
  // end the length.
  EXPECT_EQ(peekFrame(B({0x30, 0x80, 0x80, 0x80, 0x80})).status, FrameStatus::Malformed);
  // 80 00 is zero written in two bytes, and a length has to use the fewest bytes possible.
  EXPECT_EQ(peekFrame(B({0x30, 0x80, 0x00})).status, FrameStatus::Malformed);

  // 200 bytes announced against a limit of 100: refused before the body arrives.
  auto big = B({0x30, 0xC8, 0x01});
  // C8 01 reads as 72 + 128 = 200, which is known before a single body byte is there.
  EXPECT_EQ(peekFrame(big, 100).status, FrameStatus::TooLarge);
  // The limit is held against the remaining length and may be reached exactly: the whole packet
  // would be 203 bytes, yet a limit of 200 lets it through.
  EXPECT_EQ(peekFrame(big, 200).status, FrameStatus::NeedMore);
}

TEST(CodecFrame, VarIntBoundaries) {
  struct Case {
    std::uint32_t value;
    std::string bytes;
  };
  // Each byte carries seven bits, lowest first, with the high bit set when another follows. The
  // pairs sit on both sides of each step in size: 127 fits in 7F, while 128 leaves seven zero bits
  // in 80 and carries 1 into the next byte.
  Case cases[] = {
      {0, B({0x00})},
      {127, B({0x7F})},
      {128, B({0x80, 0x01})},
      {16383, B({0xFF, 0x7F})},
      {16384, B({0x80, 0x80, 0x01})},
      {2097151, B({0xFF, 0xFF, 0x7F})},
      {2097152, B({0x80, 0x80, 0x80, 0x01})},
      {268435455, B({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const auto& c : cases) {
    std::string out;
    appendVarInt(out, c.value);
    EXPECT_EQ(hex(out), hex(c.bytes)) << c.value;
    auto r = readVarInt(c.bytes);
    ASSERT_TRUE(r.has_value()) << c.value;
    // The pair holds the value and then the number of bytes it took, which a caller needs to find
    // what comes next.
    EXPECT_EQ(r->first, c.value);
    EXPECT_EQ(r->second, c.bytes.size());
  }
}

TEST(CodecUTF8, AcceptsWellFormedText) {
  EXPECT_TRUE(validMQTTString(""));
  // Only the text is checked here, so the wildcard passes; that a PUBLISH topic may not hold one
  // is a separate rule, tested above.
  EXPECT_TRUE(validMQTTString("doubao/sauc/+/req"));
  EXPECT_TRUE(validMQTTString("\xE4\xBD\xA0\xE5\xA5\xBD"));  // 你好
  EXPECT_TRUE(validMQTTString("\xF0\x9F\x98\x80"));          // U+1F600
  EXPECT_TRUE(validMQTTString("\xEF\xBF\xBF"));              // U+FFFF (non-character allowed)
  EXPECT_TRUE(validMQTTString("\x7F\x01"));                  // control characters allowed
}

}  // namespace
}  // namespace vask::mqtt
