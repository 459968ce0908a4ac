/*
 * Converts MQTT 5 control packets between wire bytes and the packet structs. Encoding describes
 * each packet's body once, as a template over a writer: a Sizer pass validates and counts, then an
 * Appender pass writes the same fields into space resized to that count. Decoding finds the
 * packet's bounds with peekFrame, then reads the rest through a bounds-checked Reader that stops
 * at the first error. Decoded topics, strings and payloads are views into the input, so that
 * buffer must outlive the packet. The two directions mirror each other field by field, so a change
 * to one usually needs the same change in the other.
 */
#include "mqtt/codec.hpp"

#include <cstring>
#include <type_traits>

namespace vask::mqtt {

namespace {

// --- where each property may appear (MQTT 5.0 table 2-4) ---

enum Place : std::uint16_t {
  // One bit per place, so that a property's permitted places form a mask and a single AND with the
  // current place answers whether it may appear. Will properties get their own bit because they
  // sit inside CONNECT but follow different rules from CONNECT's own properties.
  InConnect = 1u << 0,
  InConnack = 1u << 1,
  InPublish = 1u << 2,
  InWill = 1u << 3,
  InAck = 1u << 4,  // PUBACK, PUBREC, PUBREL, PUBCOMP
  InSubscribe = 1u << 5,
  InSuback = 1u << 6,
  InDisconnect = 1u << 7,
  InAuth = 1u << 8,
};

// The mask for the user property, which is accepted in every place listed above.
constexpr std::uint16_t kAll =
    InConnect | InConnack | InPublish | InWill | InAck | InSubscribe | InSuback | InDisconnect | InAuth;

namespace pid {
// Wire identifiers. All are below 0x80, so the single byte the writer emits is also their variable
// byte integer form, which is how readProperties reads them. An identifier of 0x80 or more would
// need varint on the writing side.
constexpr std::uint8_t PayloadFormatIndicator = 0x01;
constexpr std::uint8_t MessageExpiryInterval = 0x02;
constexpr std::uint8_t ContentType = 0x03;
constexpr std::uint8_t ResponseTopic = 0x08;
constexpr std::uint8_t CorrelationData = 0x09;
constexpr std::uint8_t SubscriptionIdentifier = 0x0B;
constexpr std::uint8_t SessionExpiryInterval = 0x11;
constexpr std::uint8_t AssignedClientIdentifier = 0x12;
constexpr std::uint8_t ServerKeepAlive = 0x13;
constexpr std::uint8_t AuthenticationMethod = 0x15;
constexpr std::uint8_t AuthenticationData = 0x16;
constexpr std::uint8_t RequestProblemInformation = 0x17;
constexpr std::uint8_t WillDelayInterval = 0x18;
constexpr std::uint8_t RequestResponseInformation = 0x19;
constexpr std::uint8_t ResponseInformation = 0x1A;
constexpr std::uint8_t ServerReference = 0x1C;
constexpr std::uint8_t ReasonString = 0x1F;
constexpr std::uint8_t ReceiveMaximum = 0x21;
constexpr std::uint8_t TopicAliasMaximum = 0x22;
constexpr std::uint8_t TopicAlias = 0x23;
constexpr std::uint8_t MaximumQoS = 0x24;
constexpr std::uint8_t RetainAvailable = 0x25;
constexpr std::uint8_t UserProperty = 0x26;
constexpr std::uint8_t MaximumPacketSize = 0x27;
constexpr std::uint8_t WildcardSubscriptionAvailable = 0x28;
constexpr std::uint8_t SubscriptionIdentifiersAvailable = 0x29;
constexpr std::uint8_t SharedSubscriptionAvailable = 0x2A;
}  // namespace pid

// The text must not be empty: readProperties recognises a failure by a non-empty message.
constexpr CodecError malformed(const char* what) {
  return CodecError{rc::MalformedPacket, what};
}
constexpr CodecError protocol(const char* what) {
  return CodecError{rc::ProtocolError, what};
}

// Meant for topic names, where wildcards are forbidden. Subscription filters may contain them and
// are not passed through here.
bool hasWildcard(std::string_view topic) {
  for (char c : topic) {
    if (c == '+' || c == '#') return true;
  }
  return false;
}

// Each byte carries 7 bits of the value, so the limits are 2^7, 2^14 and 2^21; 200 takes two
// bytes. The range is not checked here, and larger values simply report 4.
std::size_t varIntSize(std::uint32_t v) {
  if (v < 128) return 1;
  if (v < 16'384) return 2;
  if (v < 2'097'152) return 3;
  return 4;
}

// --- encoding: one body description run by a sizer (which also validates) and an appender ---

struct Sizer {
  std::size_t n = 0;
  // The first failure found. The count in n means nothing to a caller until this has been checked.
  std::optional<CodecError> err;
  void byte(std::uint8_t) { n += 1; }
  void u16(std::uint16_t) { n += 2; }
  void u32(std::uint32_t) { n += 4; }
  void varint(std::uint32_t v) {
    if (v > kMaxRemainingLength) fail(malformed("variable byte integer out of range"));
    n += varIntSize(v);
  }
  void raw(std::string_view s) { n += s.size(); }
  // Keeps the earliest error and lets the pass run on, so the body functions need no early returns
  // after a failed check.
  void fail(CodecError e) {
    if (!err) err = e;
  }
  // Read with if constexpr, so the validation branches are compiled into the Sizer pass and
  // dropped from the others.
  static constexpr bool kChecks = true;
};

// Sizes without checking (the checks ran in the Sizer pass before any byte is written).
struct FastSizer {
  // Must arrive at the same count as Sizer for the same input, because it supplies the property
  // length that Appender writes in front of the properties.
  std::size_t n = 0;
  void byte(std::uint8_t) { n += 1; }
  void u16(std::uint16_t) { n += 2; }
  void u32(std::uint32_t) { n += 4; }
  void varint(std::uint32_t v) { n += varIntSize(v); }
  void raw(std::string_view s) { n += s.size(); }
  void fail(CodecError) {}
  static constexpr bool kChecks = false;
};

// Writes into space reserved beforehand (the Sizer gave the exact size).
struct Appender {
  // The next byte to write. There is no bounds check: this relies on the Sizer pass having counted
  // exactly the bytes that the same body function now writes.
  char* p;
  void byte(std::uint8_t b) { *p++ = static_cast<char>(b); }
  void u16(std::uint16_t v) {
    // High byte first, as MQTT sends its integers big-endian.
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v & 0xFF);
    p += 2;
  }
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) *p++ = static_cast<char>((v >> s) & 0xFF);
  }
  // Low 7 bits first, with the top bit set while more bytes follow: 321 becomes 0xC1 0x02. The
  // do-while makes zero produce one byte, 0x00.
  void varint(std::uint32_t v) {
    do {
      auto b = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
      if (v > 0) b |= 0x80;
      *p++ = static_cast<char>(b);
    } while (v > 0);
  }
  void raw(std::string_view s) {
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // zero.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void fail(CodecError) {}
  static constexpr bool kChecks = false;
};

template <class W>
void binary(W& w, std::string_view s) {
  if constexpr (W::kChecks) {
    // The length prefix is 16 bits wide, and the cast below would cut a longer size. Recording the
    // error here keeps encode from reaching the writing pass with such a string.
    if (s.size() > 0xFFFF) w.fail(malformed("string or binary data longer than 65535 bytes"));
  }
  w.u16(static_cast<std::uint16_t>(s.size()));
  w.raw(s);
}

template <class W>
void utf8(W& w, std::string_view s) {
  if constexpr (W::kChecks) {
    // Adds only the character check; the layout on the wire is the same length-prefixed form as
    // binary data.
    if (!validMQTTString(s)) w.fail(malformed("invalid UTF-8 string"));
  }
  binary(w, s);
}

template <class W>
struct PropWriter {
  W& w;
  // Exactly one Place bit, that of the packet or will being written, whereas the mask arguments
  // may combine several.
  std::uint16_t place;

  // A property set on the wrong packet is an error in the checking pass. The other writers just
  // skip it, and encode does not get that far with one.
  bool allowed(std::uint16_t mask) {
    if ((mask & place) == 0) {
      if constexpr (W::kChecks) w.fail(protocol("property not allowed in this packet"));
      return false;
    }
    return true;
  }
  // An unset optional writes nothing, not even its identifier. With the default max of 0xFF every
  // byte value is accepted.
  void byte(std::uint8_t id, const std::optional<std::uint8_t>& v, std::uint16_t mask, std::uint8_t max = 0xFF) {
    if (!v || !allowed(mask)) return;
    if constexpr (W::kChecks) {
      if (*v > max) w.fail(protocol("property value out of range"));
    }
    w.byte(id);
    w.byte(*v);
  }
  // With nonZero set, a present zero is an error, while an unset optional is still fine.
  void u16(std::uint8_t id, const std::optional<std::uint16_t>& v, std::uint16_t mask, bool nonZero = false) {
    if (!v || !allowed(mask)) return;
    if constexpr (W::kChecks) {
      if (nonZero && *v == 0) w.fail(protocol("property value must not be zero"));
    }
    w.byte(id);
    w.u16(*v);
  }
  void u32(std::uint8_t id, const std::optional<std::uint32_t>& v, std::uint16_t mask, bool nonZero = false) {
    if (!v || !allowed(mask)) return;
    if constexpr (W::kChecks) {
      if (nonZero && *v == 0) w.fail(protocol("property value must not be zero"));
    }
    w.byte(id);
    w.u32(*v);
  }
  void str(std::uint8_t id, const std::optional<std::string_view>& v, std::uint16_t mask) {
    if (!v || !allowed(mask)) return;
    w.byte(id);
    utf8(w, *v);
  }
  void bin(std::uint8_t id, const std::optional<std::string_view>& v, std::uint16_t mask) {
    if (!v || !allowed(mask)) return;
    w.byte(id);
    binary(w, *v);
  }
};

template <class W>
void propertyBody(W& w, const Properties& p, std::uint16_t place) {
  // The masks and limits here repeat those in readProperties. A new property has to be added to
  // both with the same places and range, or this side writes packets that the other refuses.
  PropWriter<W> pw{w, place};
  pw.byte(pid::PayloadFormatIndicator, p.payloadFormatIndicator, InPublish | InWill, 1);
  pw.u32(pid::MessageExpiryInterval, p.messageExpiryInterval, InPublish | InWill);
  pw.str(pid::ContentType, p.contentType, InPublish | InWill);
  pw.str(pid::ResponseTopic, p.responseTopic, InPublish | InWill);
  pw.bin(pid::CorrelationData, p.correlationData, InPublish | InWill);
  // PUBLISH may carry several subscription identifiers, each written as a property of its own,
  // while SUBSCRIBE may carry one at most.
  if (!p.subscriptionIdentifiers.empty() && pw.allowed(InPublish | InSubscribe)) {
    if constexpr (W::kChecks) {
      if (place == InSubscribe && p.subscriptionIdentifiers.size() > 1) {
        w.fail(protocol("more than one subscription identifier"));
      }
    }
    for (auto id : p.subscriptionIdentifiers) {
      if constexpr (W::kChecks) {
        if (id == 0) w.fail(protocol("subscription identifier must not be zero"));
      }
      w.byte(pid::SubscriptionIdentifier);
      w.varint(id);
    }
  }
  pw.u32(pid::SessionExpiryInterval, p.sessionExpiryInterval, InConnect | InConnack | InDisconnect);
  pw.str(pid::AssignedClientIdentifier, p.assignedClientIdentifier, InConnack);
  pw.u16(pid::ServerKeepAlive, p.serverKeepAlive, InConnack);
  pw.str(pid::AuthenticationMethod, p.authenticationMethod, InConnect | InConnack | InAuth);
  pw.bin(pid::AuthenticationData, p.authenticationData, InConnect | InConnack | InAuth);
  pw.byte(pid::RequestProblemInformation, p.requestProblemInformation, InConnect, 1);
  pw.u32(pid::WillDelayInterval, p.willDelayInterval, InWill);
  pw.byte(pid::RequestResponseInformation, p.requestResponseInformation, InConnect, 1);
  pw.str(pid::ResponseInformation, p.responseInformation, InConnack);
  pw.str(pid::ServerReference, p.serverReference, InConnack | InDisconnect);
  pw.str(pid::ReasonString, p.reasonString, InConnack | InAck | InSuback | InDisconnect | InAuth);
  pw.u16(pid::ReceiveMaximum, p.receiveMaximum, InConnect | InConnack, true);
  pw.u16(pid::TopicAliasMaximum, p.topicAliasMaximum, InConnect | InConnack);
  pw.u16(pid::TopicAlias, p.topicAlias, InPublish, true);
  pw.byte(pid::MaximumQoS, p.maximumQoS, InConnack, 1);
  pw.byte(pid::RetainAvailable, p.retainAvailable, InConnack, 1);
  // Each pair repeats the identifier, and pairs keep their order, duplicates included.
  if (!p.userProperties.empty() && pw.allowed(kAll)) {
    for (const auto& up : p.userProperties) {
      w.byte(pid::UserProperty);
      utf8(w, up.key);
      utf8(w, up.value);
    }
  }
  pw.u32(pid::MaximumPacketSize, p.maximumPacketSize, InConnect | InConnack, true);
  pw.byte(pid::WildcardSubscriptionAvailable, p.wildcardSubscriptionAvailable, InConnack, 1);
  pw.byte(pid::SubscriptionIdentifiersAvailable, p.subscriptionIdentifiersAvailable, InConnack, 1);
  pw.byte(pid::SharedSubscriptionAvailable, p.sharedSubscriptionAvailable, InConnack, 1);
}

// Decides whether the acknowledgement, DISCONNECT and AUTH bodies may use their shortened forms.
bool emptyProperties(const Properties& p) {
  return p == Properties{};
}

template <class W>
void properties(W& w, const Properties& p, std::uint16_t place) {
  if constexpr (W::kChecks) {
    // One checking pass gives both the verdict and the length.
    Sizer s;
    // Counted in a separate Sizer because the length prefix, whose own size depends on the total,
    // must be counted too. With 200 bytes of properties, w grows by 2 for the prefix and then by
    // 200.
    propertyBody(s, p, place);
    // The outer writer keeps whichever error came first, so an earlier failure in the body still
    // wins over this one.
    if (s.err) w.fail(*s.err);
    w.varint(static_cast<std::uint32_t>(s.n));
    w.n += s.n;
  } else {
    FastSizer s;
    // The length goes before the properties and Appender cannot go back to fill it in, so the
    // properties are walked twice: once to count and once to write.
    propertyBody(s, p, place);
    w.varint(static_cast<std::uint32_t>(s.n));
    propertyBody(w, p, place);
  }
}

template <class W>
void checkQoS(W& w, std::uint8_t qos) {
  if constexpr (W::kChecks) {
    if (qos > 2) w.fail(malformed("QoS above 2"));
  }
}

template <class W>
void checkPacketId(W& w, std::uint16_t id) {
  if constexpr (W::kChecks) {
    if (id == 0) w.fail(protocol("packet identifier must not be zero"));
  }
}

// Bodies (variable header + payload) and first bytes of the fixed header.

template <class W>
void body(W& w, const ConnectPacket& p) {
  // The protocol name and version 5 open every CONNECT; decodeConnect refuses anything else.
  utf8(w, "MQTT");
  w.byte(5);
  // Each flag announces a field written further down, so the two must agree. Clean start with a
  // user name and a password gives 0x80 | 0x40 | 0x02 = 0xC2.
  std::uint8_t flags = 0;
  if (p.username) flags |= 0x80;
  if (p.password) flags |= 0x40;
  if (p.will) {
    checkQoS(w, p.will->qos);
    if (p.will->retain) flags |= 0x20;
    flags |= static_cast<std::uint8_t>((p.will->qos & 0x03) << 3);
    flags |= 0x04;
  }
  if (p.cleanStart) flags |= 0x02;
  w.byte(flags);
  w.u16(p.keepAlive);
  properties(w, p.properties, InConnect);
  // The payload fields carry no tags, so their order is fixed: client id, will properties, will
  // topic, will payload, user name, password. decodeConnect reads them in this same order.
  utf8(w, p.clientId);
  if (p.will) {
    properties(w, p.will->properties, InWill);
    utf8(w, p.will->topic);
    binary(w, p.will->payload);
  }
  if (p.username) utf8(w, *p.username);
  if (p.password) binary(w, *p.password);
}

template <class W>
void body(W& w, const ConnackPacket& p) {
  w.byte(p.sessionPresent ? 1 : 0);
  w.byte(p.reasonCode);
  properties(w, p.properties, InConnack);
}

template <class W>
void body(W& w, const PublishPacket& p) {
  checkQoS(w, p.qos);
  if constexpr (W::kChecks) {
    // DUP marks a redelivery, and a QoS 0 message is not redelivered.
    if (p.qos == 0 && p.dup) w.fail(protocol("DUP set on a QoS 0 publish"));
    if (hasWildcard(p.topic)) w.fail(protocol("wildcard in topic name"));
  }
  utf8(w, p.topic);
  // QoS 0 has no acknowledgement to match, so no identifier is written; writing one would be read
  // as the start of the properties.
  if (p.qos > 0) {
    checkPacketId(w, p.packetId);
    w.u16(p.packetId);
  }
  properties(w, p.properties, InPublish);
  // The payload has no length of its own: it is whatever the remaining length leaves after the
  // properties, so it must come last.
  w.raw(p.payload);
}

template <class W>
void body(W& w, const AckPacket& p) {
  if constexpr (W::kChecks) {
    // One struct serves all four acknowledgements, so its type field could hold an unrelated
    // packet type; this check catches that before firstByte shifts it into the header.
    if (p.type != PacketType::Puback && p.type != PacketType::Pubrec && p.type != PacketType::Pubrel &&
        p.type != PacketType::Pubcomp) {
      w.fail(protocol("not an acknowledgement type"));
    }
  }
  checkPacketId(w, p.packetId);
  w.u16(p.packetId);
  // Three lengths are possible: the identifier alone (2 bytes) for success without properties, the
  // identifier and reason code (3 bytes) for another reason without properties, and otherwise the
  // full form. decodeAck accepts each of them.
  bool noProps = emptyProperties(p.properties);
  if (p.reasonCode == rc::Success && noProps) return;
  w.byte(p.reasonCode);
  if (noProps) return;
  properties(w, p.properties, InAck);
}

template <class W>
void body(W& w, const SubscribePacket& p) {
  checkPacketId(w, p.packetId);
  w.u16(p.packetId);
  properties(w, p.properties, InSubscribe);
  if constexpr (W::kChecks) {
    if (p.subscriptions.empty()) w.fail(protocol("SUBSCRIBE without a subscription"));
  }
  for (const auto& s : p.subscriptions) {
    checkQoS(w, s.qos);
    if constexpr (W::kChecks) {
      if (s.retainHandling > 2) w.fail(malformed("retain handling above 2"));
      if (s.filter.empty()) w.fail(protocol("empty topic filter"));
    }
    utf8(w, s.filter);
    // Bits 0-1 hold the QoS, bit 2 no-local, bit 3 retain-as-published and bits 4-5 the retain
    // handling. QoS 1 with no-local and retain handling 2 gives 0x01 | 0x04 | 0x20 = 0x25.
    std::uint8_t o = static_cast<std::uint8_t>(s.qos & 0x03);
    if (s.noLocal) o |= 0x04;
    if (s.retainAsPublished) o |= 0x08;
    o |= static_cast<std::uint8_t>((s.retainHandling & 0x03) << 4);
    w.byte(o);
  }
}

template <class W>
void body(W& w, const SubackPacket& p) {
  checkPacketId(w, p.packetId);
  w.u16(p.packetId);
  properties(w, p.properties, InSuback);
  if constexpr (W::kChecks) {
    if (p.reasonCodes.empty()) w.fail(protocol("SUBACK without a reason code"));
  }
  // No count is written; the codes run to the end of the packet.
  for (auto c : p.reasonCodes) w.byte(c);
}

// A ping has no body, so encode produces just two bytes for it, 0xC0 0x00.
template <class W>
void body(W&, const PingreqPacket&) {}
template <class W>
void body(W&, const PingrespPacket&) {}

template <class W>
void body(W& w, const DisconnectPacket& p) {
  // Same shortening as for acknowledgements: an empty body for a normal disconnection without
  // properties, and the reason code alone when only the properties are missing.
  bool noProps = emptyProperties(p.properties);
  if (p.reasonCode == rc::NormalDisconnection && noProps) return;
  w.byte(p.reasonCode);
  if (noProps) return;
  properties(w, p.properties, InDisconnect);
}

template <class W>
void body(W& w, const AuthPacket& p) {
  // Unlike DISCONNECT there is no form with the reason code alone: when the code is not success, a
  // property length follows even if it is zero.
  if (p.reasonCode == rc::Success && emptyProperties(p.properties)) return;
  w.byte(p.reasonCode);
  properties(w, p.properties, InAuth);
}

std::uint8_t firstByte(const Packet& packet) {
  // The packet type fills the upper four bits and its flags the lower four. The unused bits must
  // hold the exact values that the decoders compare against.
  return std::visit(
      [](const auto& p) -> std::uint8_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ConnectPacket>) return 0x10;
        if constexpr (std::is_same_v<T, ConnackPacket>) return 0x20;
        if constexpr (std::is_same_v<T, PublishPacket>) {
          // DUP is bit 3, QoS bits 1-2 and retain bit 0: a retained QoS 1 publish starts with 0x30
          // | 0x02 | 0x01 = 0x33.
          std::uint8_t b = 0x30;
          if (p.dup) b |= 0x08;
          b |= static_cast<std::uint8_t>((p.qos & 0x03) << 1);
          if (p.retain) b |= 0x01;
          return b;
        }
        if constexpr (std::is_same_v<T, AckPacket>) {
          auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(p.type) << 4);
          // PUBREL, like SUBSCRIBE below, has the fixed flag bits 0010 where the other
          // acknowledgements have zeros.
          return p.type == PacketType::Pubrel ? static_cast<std::uint8_t>(b | 0x02) : b;
        }
        if constexpr (std::is_same_v<T, SubscribePacket>) return 0x82;
        if constexpr (std::is_same_v<T, SubackPacket>) return 0x90;
        if constexpr (std::is_same_v<T, PingreqPacket>) return 0xC0;
        if constexpr (std::is_same_v<T, PingrespPacket>) return 0xD0;
        if constexpr (std::is_same_v<T, DisconnectPacket>) return 0xE0;
        if constexpr (std::is_same_v<T, AuthPacket>) return 0xF0;
      },
      packet);
}

// --- decoding ---

struct Reader {
  std::string_view in;
  // Stays at or below in.size(), since every read checks left() before it advances. left() depends
  // on that, as its unsigned subtraction would otherwise wrap.
  std::size_t pos = 0;
  CodecError err{};

  std::size_t left() const { return in.size() - pos; }
  // Returns false so that a read can fail in one statement. It overwrites an earlier error, so
  // callers must stop at the first false.
  bool fail(CodecError e) {
    err = e;
    return false;
  }
  bool u8(std::uint8_t& v) {
    if (left() < 1) return fail(malformed("packet too short"));
    v = static_cast<std::uint8_t>(in[pos++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return fail(malformed("packet too short"));
    // The bytes are cast to unsigned before being combined: where char is signed, a byte such as
    // 0x90 would otherwise extend its sign over the upper bits.
    v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(in[pos]) << 8) | static_cast<std::uint8_t>(in[pos + 1]));
    pos += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return fail(malformed("packet too short"));
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[pos + i]);
    pos += 4;
    return true;
  }
  bool varint(std::uint32_t& v) {
    auto r = readVarInt(in.substr(pos));
    if (!r) return fail(r.error());
    v = r->first;
    pos += r->second;
    return true;
  }
  bool binary(std::string_view& v) {
    std::uint16_t n = 0;
    if (!u16(n)) return false;
    // The claimed length is checked against what is left before the view is made, since substr
    // would quietly shorten it instead of failing.
    if (left() < n) return fail(malformed("length beyond the packet"));
    v = in.substr(pos, n);
    pos += n;
    return true;
  }
  bool utf8(std::string_view& v) {
    if (!binary(v)) return false;
    if (!validMQTTString(v)) return fail(malformed("invalid UTF-8 string"));
    return true;
  }
  // Consumes everything, so the check for trailing bytes in decode finds nothing left afterwards.
  std::string_view rest() {
    auto r = in.substr(pos);
    pos = in.size();
    return r;
  }
};

template <class T>
bool once(Reader& r, std::optional<T>& slot, T value) {
  // A second occurrence is an error even when it carries the same value.
  if (slot) return r.fail(protocol("property included more than once"));
  slot = value;
  return true;
}

bool readProperties(Reader& r, Properties& p, std::uint16_t place) {
  std::uint32_t len = 0;
  if (!r.varint(len)) return false;
  if (r.left() < len) return r.fail(malformed("property length beyond the packet"));
  // The properties get a reader of their own that ends where the block ends, so a value with a
  // wrong length fails there instead of running into the payload. The outer reader moves past the
  // whole block at once.
  Reader pr{r.in.substr(r.pos, len)};
  r.pos += len;

  // Runs before the value is read in each of the helpers below, so a misplaced property is
  // reported as such, whatever its value.
  auto need = [&](std::uint16_t mask) {
    if ((mask & place) == 0) return pr.fail(protocol("property not allowed in this packet"));
    return true;
  };
  // The value is stored last, after the place, length and range checks have passed.
  auto flag = [&](std::optional<std::uint8_t>& slot, std::uint8_t max, std::uint16_t mask) {
    std::uint8_t v = 0;
    if (!need(mask) || !pr.u8(v)) return false;
    if (v > max) return pr.fail(protocol("property value out of range"));
    return once(pr, slot, v);
  };
  auto two = [&](std::optional<std::uint16_t>& slot, std::uint16_t mask, bool nonZero) {
    std::uint16_t v = 0;
    if (!need(mask) || !pr.u16(v)) return false;
    if (nonZero && v == 0) return pr.fail(protocol("property value must not be zero"));
    return once(pr, slot, v);
  };
  auto four = [&](std::optional<std::uint32_t>& slot, std::uint16_t mask, bool nonZero) {
    std::uint32_t v = 0;
    if (!need(mask) || !pr.u32(v)) return false;
    if (nonZero && v == 0) return pr.fail(protocol("property value must not be zero"));
    return once(pr, slot, v);
  };
  auto text = [&](std::optional<std::string_view>& slot, std::uint16_t mask) {
    std::string_view v;
    if (!need(mask) || !pr.utf8(v)) return false;
    return once(pr, slot, v);
  };
  auto bin = [&](std::optional<std::string_view>& slot, std::uint16_t mask) {
    std::string_view v;
    if (!need(mask) || !pr.binary(v)) return false;
    return once(pr, slot, v);
  };

  while (pr.left() > 0) {
    std::uint32_t id = 0;
    // Identifiers are Variable Byte Integers; every defined one fits in one byte.
    if (!pr.varint(id)) break;
    bool okay = true;
    switch (id) {
      case pid::PayloadFormatIndicator: okay = flag(p.payloadFormatIndicator, 1, InPublish | InWill); break;
      case pid::MessageExpiryInterval: okay = four(p.messageExpiryInterval, InPublish | InWill, false); break;
      case pid::ContentType: okay = text(p.contentType, InPublish | InWill); break;
      case pid::ResponseTopic: okay = text(p.responseTopic, InPublish | InWill); break;
      case pid::CorrelationData: okay = bin(p.correlationData, InPublish | InWill); break;
      case pid::SubscriptionIdentifier: {
        std::uint32_t v = 0;
        okay = need(InPublish | InSubscribe) && pr.varint(v);
        if (okay && v == 0) okay = pr.fail(protocol("subscription identifier must not be zero"));
        // Only SUBSCRIBE is held to a single identifier; on a PUBLISH they collect in order.
        if (okay && place == InSubscribe && !p.subscriptionIdentifiers.empty()) {
          okay = pr.fail(protocol("property included more than once"));
        }
        if (okay) p.subscriptionIdentifiers.push_back(v);
        break;
      }
      case pid::SessionExpiryInterval:
        okay = four(p.sessionExpiryInterval, InConnect | InConnack | InDisconnect, false);
        break;
      case pid::AssignedClientIdentifier: okay = text(p.assignedClientIdentifier, InConnack); break;
      case pid::ServerKeepAlive: okay = two(p.serverKeepAlive, InConnack, false); break;
      case pid::AuthenticationMethod: okay = text(p.authenticationMethod, InConnect | InConnack | InAuth); break;
      case pid::AuthenticationData: okay = bin(p.authenticationData, InConnect | InConnack | InAuth); break;
      case pid::RequestProblemInformation: okay = flag(p.requestProblemInformation, 1, InConnect); break;
      case pid::WillDelayInterval: okay = four(p.willDelayInterval, InWill, false); break;
      case pid::RequestResponseInformation: okay = flag(p.requestResponseInformation, 1, InConnect); break;
      case pid::ResponseInformation: okay = text(p.responseInformation, InConnack); break;
      case pid::ServerReference: okay = text(p.serverReference, InConnack | InDisconnect); break;
      case pid::ReasonString: okay = text(p.reasonString, InConnack | InAck | InSuback | InDisconnect | InAuth); break;
      case pid::ReceiveMaximum: okay = two(p.receiveMaximum, InConnect | InConnack, true); break;
      case pid::TopicAliasMaximum: okay = two(p.topicAliasMaximum, InConnect | InConnack, false); break;
      case pid::TopicAlias: okay = two(p.topicAlias, InPublish, true); break;
      case pid::MaximumQoS: okay = flag(p.maximumQoS, 1, InConnack); break;
      case pid::RetainAvailable: okay = flag(p.retainAvailable, 1, InConnack); break;
      case pid::UserProperty: {
        UserPropertyView up;
        okay = pr.utf8(up.key) && pr.utf8(up.value);
        // Packets without user properties allocate nothing, and the first one makes room for a few
        // more so that the vector does not grow step by step.
        if (okay && p.userProperties.empty()) p.userProperties.reserve(4);
        if (okay) p.userProperties.push_back(up);
        break;
      }
      case pid::MaximumPacketSize: okay = four(p.maximumPacketSize, InConnect | InConnack, true); break;
      case pid::WildcardSubscriptionAvailable: okay = flag(p.wildcardSubscriptionAvailable, 1, InConnack); break;
      case pid::SubscriptionIdentifiersAvailable: okay = flag(p.subscriptionIdentifiersAvailable, 1, InConnack); break;
      case pid::SharedSubscriptionAvailable: okay = flag(p.sharedSubscriptionAvailable, 1, InConnack); break;
      // The type of an unknown property, and so the length of its value, cannot be known, which
      // makes skipping it impossible.
      default: okay = pr.fail(malformed("unknown property identifier")); break;
    }
    if (!okay) break;
  }
  // Every way out of the loop ends here. A default CodecError has an empty message, so a non-empty
  // one means that some read or check failed; p may then be partly filled and the callers drop it.
  if (pr.err.what[0] != '\0') return r.fail(pr.err);
  return true;
}

CodecResult<Packet> decodeConnect(Reader& r, std::uint8_t flags) {
  if (flags != 0) return std::unexpected(malformed("reserved fixed header flags set"));
  std::string_view name;
  std::uint8_t version = 0, cf = 0;
  ConnectPacket p;
  if (!r.utf8(name) || !r.u8(version) || !r.u8(cf) || !r.u16(p.keepAlive)) return std::unexpected(r.err);
  if (name != "MQTT") return std::unexpected(protocol("protocol name is not MQTT"));
  // Has its own reason code, 0x84, so that the peer can be told the version is the problem and not
  // the packet's form.
  if (version != 5) return std::unexpected(CodecError{0x84, "unsupported protocol version"});
  if (cf & 0x01) return std::unexpected(malformed("reserved connect flag set"));
  p.cleanStart = (cf & 0x02) != 0;
  bool willFlag = (cf & 0x04) != 0;
  // For flags 0x2E, (0x2E >> 3) & 0x03 is 1, so this is a will with QoS 1; bits 0x20, 0x04 and
  // 0x02 add retain, will and clean start.
  std::uint8_t willQoS = (cf >> 3) & 0x03;
  bool willRetain = (cf & 0x20) != 0;
  if (willQoS == 3) return std::unexpected(malformed("will QoS 3"));
  // Without a will its QoS and retain bits must be zero, so they cannot be ignored as leftovers.
  if (!willFlag && (willQoS != 0 || willRetain)) return std::unexpected(malformed("will QoS or retain without will"));
  if (!readProperties(r, p.properties, InConnect)) return std::unexpected(r.err);
  if (!r.utf8(p.clientId)) return std::unexpected(r.err);
  if (willFlag) {
    Will w;
    w.qos = willQoS;
    w.retain = willRetain;
    if (!readProperties(r, w.properties, InWill) || !r.utf8(w.topic) || !r.binary(w.payload)) {
      return std::unexpected(r.err);
    }
    p.will = w;
  }
  if (cf & 0x80) {
    std::string_view u;
    if (!r.utf8(u)) return std::unexpected(r.err);
    p.username = u;
  }
  if (cf & 0x40) {
    std::string_view pw;
    if (!r.binary(pw)) return std::unexpected(r.err);
    p.password = pw;
  }
  return p;
}

CodecResult<Packet> decodeConnack(Reader& r, std::uint8_t flags) {
  if (flags != 0) return std::unexpected(malformed("reserved fixed header flags set"));
  ConnackPacket p;
  std::uint8_t ack = 0;
  if (!r.u8(ack) || !r.u8(p.reasonCode)) return std::unexpected(r.err);
  if (ack & 0xFE) return std::unexpected(malformed("reserved acknowledge flags set"));
  p.sessionPresent = (ack & 0x01) != 0;
  if (!readProperties(r, p.properties, InConnack)) return std::unexpected(r.err);
  return p;
}

// Returns the concrete packet, not the variant, so that decodePublish can hand it on directly.
// Flags of 0x0B mean DUP, QoS 1 and retain.
CodecResult<PublishPacket> decodePublishBody(Reader& r, std::uint8_t flags) {
  PublishPacket p;
  p.dup = (flags & 0x08) != 0;
  p.qos = (flags >> 1) & 0x03;
  p.retain = (flags & 0x01) != 0;
  if (p.qos == 3) return std::unexpected(malformed("QoS 3 publish"));
  if (p.qos == 0 && p.dup) return std::unexpected(malformed("DUP set on a QoS 0 publish"));
  if (!r.utf8(p.topic)) return std::unexpected(r.err);
  // Uses 0x90, the reason code for an invalid topic name, instead of the general protocol error.
  if (hasWildcard(p.topic)) return std::unexpected(CodecError{0x90, "wildcard in topic name"});
  if (p.qos > 0) {
    if (!r.u16(p.packetId)) return std::unexpected(r.err);
    if (p.packetId == 0) return std::unexpected(protocol("packet identifier must not be zero"));
  }
  if (!readProperties(r, p.properties, InPublish)) return std::unexpected(r.err);
  // Can only be judged after the properties, because an alias may stand in for the topic. The
  // alias is not resolved here: the packet then keeps its empty topic.
  if (p.topic.empty() && !p.properties.topicAlias) return std::unexpected(protocol("empty topic without topic alias"));
  p.payload = r.rest();
  return p;
}

CodecResult<Packet> decodeAck(Reader& r, PacketType type, std::uint8_t flags) {
  std::uint8_t want = type == PacketType::Pubrel ? 0x02 : 0x00;
  if (flags != want) return std::unexpected(malformed("reserved fixed header flags set"));
  AckPacket p;
  p.type = type;
  if (!r.u16(p.packetId)) return std::unexpected(r.err);
  if (p.packetId == 0) return std::unexpected(protocol("packet identifier must not be zero"));
  // The reason code and the properties may each be left out from the end; what is missing keeps
  // the defaults of AckPacket.
  if (r.left() == 0) return p;
  if (!r.u8(p.reasonCode)) return std::unexpected(r.err);
  if (r.left() == 0) return p;
  if (!readProperties(r, p.properties, InAck)) return std::unexpected(r.err);
  return p;
}

CodecResult<Packet> decodeSubscribe(Reader& r, std::uint8_t flags) {
  if (flags != 0x02) return std::unexpected(malformed("reserved fixed header flags set"));
  SubscribePacket p;
  if (!r.u16(p.packetId)) return std::unexpected(r.err);
  if (p.packetId == 0) return std::unexpected(protocol("packet identifier must not be zero"));
  if (!readProperties(r, p.properties, InSubscribe)) return std::unexpected(r.err);
  // There is no count of filters: they run to the end of the packet, so a cut-off last entry shows
  // up as a failed read.
  while (r.left() > 0) {
    Subscription s;
    std::uint8_t o = 0;
    if (!r.utf8(s.filter) || !r.u8(o)) return std::unexpected(r.err);
    if (o & 0xC0) return std::unexpected(malformed("reserved subscription option bits set"));
    s.qos = o & 0x03;
    if (s.qos == 3) return std::unexpected(malformed("subscription QoS 3"));
    s.noLocal = (o & 0x04) != 0;
    s.retainAsPublished = (o & 0x08) != 0;
    s.retainHandling = (o >> 4) & 0x03;
    if (s.retainHandling == 3) return std::unexpected(malformed("retain handling 3"));
    if (s.filter.empty()) return std::unexpected(protocol("empty topic filter"));
    p.subscriptions.push_back(s);
  }
  if (p.subscriptions.empty()) return std::unexpected(protocol("SUBSCRIBE without a subscription"));
  return p;
}

CodecResult<Packet> decodeSuback(Reader& r, std::uint8_t flags) {
  if (flags != 0) return std::unexpected(malformed("reserved fixed header flags set"));
  SubackPacket p;
  if (!r.u16(p.packetId)) return std::unexpected(r.err);
  if (p.packetId == 0) return std::unexpected(protocol("packet identifier must not be zero"));
  if (!readProperties(r, p.properties, InSuback)) return std::unexpected(r.err);
  auto rest = r.rest();
  if (rest.empty()) return std::unexpected(protocol("SUBACK without a reason code"));
  // One code per byte up to the end. Whether their number matches the filters of the SUBSCRIBE is
  // for the caller to check, as that packet is not known here.
  p.reasonCodes.assign(rest.begin(), rest.end());
  return p;
}

CodecResult<Packet> decodeDisconnect(Reader& r, std::uint8_t flags) {
  if (flags != 0) return std::unexpected(malformed("reserved fixed header flags set"));
  DisconnectPacket p;
  // An empty body is legal and leaves the default reason code, matching the shortened form that
  // body() writes.
  if (r.left() == 0) return p;
  if (!r.u8(p.reasonCode)) return std::unexpected(r.err);
  if (r.left() == 0) return p;
  if (!readProperties(r, p.properties, InDisconnect)) return std::unexpected(r.err);
  return p;
}

CodecResult<Packet> decodeAuth(Reader& r, std::uint8_t flags) {
  if (flags != 0) return std::unexpected(malformed("reserved fixed header flags set"));
  AuthPacket p;
  if (r.left() == 0) return p;
  if (!r.u8(p.reasonCode)) return std::unexpected(r.err);
  if (r.left() == 0) return p;
  if (!readProperties(r, p.properties, InAuth)) return std::unexpected(r.err);
  return p;
}

}  // namespace

// The same encoding as Appender::varint, but growing the string. The caller keeps v within four
// bytes of 7 bits (268,435,455); a larger one would take a fifth byte, which readVarInt refuses.
void appendVarInt(std::string& out, std::uint32_t v) {
  do {
    auto b = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
    if (v > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v > 0);
}

// Returns the value and the number of bytes it took. 0xC1 0x02 gives 0x41 + (2 << 7) = 321 and 2.
CodecResult<std::pair<std::uint32_t, std::size_t>> readVarInt(std::string_view in) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= in.size()) return std::unexpected(malformed("packet too short"));
    auto b = static_cast<std::uint8_t>(in[i]);
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero byte after the first adds nothing to the value, so a shorter form existed:
      // 0x80 0x00 is refused as a spelling of 0.
      if (i > 0 && b == 0) return std::unexpected(malformed("bad variable byte integer"));
      return std::make_pair(value, i + 1);
    }
  }
  // Reached when the fourth byte still announces another one.
  return std::unexpected(malformed("bad variable byte integer"));
}

bool validMQTTString(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes without U+0000 at a time: no high bit and no zero byte.
    while (end - p >= 8) {
      std::uint64_t w;
      // Copied through memcpy because p may be unaligned; the byte order does not matter, as the
      // tests only ask whether some byte matches.
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t kLo = 0x0101010101010101ull, kHi = 0x8080808080808080ull;
      // Subtracting 1 from a zero byte borrows into its top bit, and & ~w discards bytes whose top
      // bit was already set. A hit only leaves the fast loop; the code below then examines the
      // next character itself and decides.
      if ((w & kHi) != 0 || ((w - kLo) & ~w & kHi) != 0) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned c = *p;
    if (c < 0x80) {
      if (c == 0) return false;
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and those above 0xF4 only
    // code points beyond U+10FFFF, so both end in the refusal below.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and n continuation bytes must all be present, which makes n itself already too
    // few.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses longer spellings of smaller code points and values past the end of Unicode: 0xF4
    // 0x90 0x80 0x80 decodes to 0x110000.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    // UTF-16 surrogates are not characters: 0xED 0xA0 0x80 decodes to U+D800 and is refused.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    p += n + 1;
  }
  return true;
}

// Looks only at the fixed header, so it can be called again on a growing receive buffer until a
// whole packet is there. Bytes after the first packet do no harm.
Frame peekFrame(std::string_view buffer, std::uint32_t maxRemaining) {
  Frame f;
  if (buffer.size() < 2) return f;
  auto v = readVarInt(buffer.substr(1, 4));
  if (!v) {
    // Short only because the bytes have not arrived: every byte seen so far continues.
    bool allContinue = true;
    // 0x30 0x80 still waits for a byte, so more input is needed. 0x30 0x80 0x00 has ended in a bad
    // form, and five bytes whose four length bytes all continue can no longer become valid; both
    // are malformed.
    for (std::size_t i = 1; i < buffer.size() && i < 5; ++i) {
      if ((static_cast<std::uint8_t>(buffer[i]) & 0x80) == 0) allContinue = false;
    }
    f.status = (allContinue && buffer.size() < 5) ? FrameStatus::NeedMore : FrameStatus::Malformed;
    return f;
  }
  f.headerSize = 1 + v->second;
  f.remaining = v->first;
  // Tested before completeness, so an oversized packet is refused as soon as its header has
  // arrived, without its body being buffered first.
  if (f.remaining > maxRemaining) {
    f.status = FrameStatus::TooLarge;
    return f;
  }
  f.status = buffer.size() >= f.size() ? FrameStatus::Complete : FrameStatus::NeedMore;
  return f;
}

CodecResult<Packet> decode(std::string_view packet) {
  auto f = peekFrame(packet);
  if (f.status == FrameStatus::Malformed) return std::unexpected(malformed("bad variable byte integer"));
  if (f.status != FrameStatus::Complete) return std::unexpected(malformed("packet too short"));
  // The input must be exactly one packet; a stream has to be cut with peekFrame first.
  if (f.size() != packet.size()) return std::unexpected(malformed("remaining length does not match the packet"));
  auto first = static_cast<std::uint8_t>(packet[0]);
  auto type = static_cast<PacketType>(first >> 4);
  std::uint8_t flags = first & 0x0F;
  Reader r{packet.substr(f.headerSize)};
  // A body decoder may stop before the end of the packet. Bytes left over mean that the lengths
  // inside disagree with the remaining length, so the result is replaced by an error.
  auto finish = [&r](CodecResult<Packet>&& out) -> CodecResult<Packet> {
    if (out && r.left() != 0) return std::unexpected(malformed("trailing bytes after the packet"));
    return std::move(out);
  };
  switch (type) {
    case PacketType::Connect: return finish(decodeConnect(r, flags));
    case PacketType::Connack: return finish(decodeConnack(r, flags));
    case PacketType::Publish: {
      auto p = decodePublishBody(r, flags);  // takes the rest as payload
      if (!p) return std::unexpected(p.error());
      return Packet(std::in_place_type<PublishPacket>, std::move(*p));
    }
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubrel:
    case PacketType::Pubcomp: return finish(decodeAck(r, type, flags));
    case PacketType::Subscribe: return finish(decodeSubscribe(r, flags));
    case PacketType::Suback: return finish(decodeSuback(r, flags));
    case PacketType::Pingreq:
    case PacketType::Pingresp:
      if (flags != 0) return std::unexpected(malformed("reserved fixed header flags set"));
      if (f.remaining != 0) return std::unexpected(malformed("remaining length does not match the packet"));
      if (type == PacketType::Pingreq) return PingreqPacket{};
      return PingrespPacket{};
    case PacketType::Disconnect: return finish(decodeDisconnect(r, flags));
    case PacketType::Auth: return finish(decodeAuth(r, flags));
    // UNSUBSCRIBE, UNSUBACK and the reserved type 0 end up here, as they have no decoder.
    default: break;
  }
  return std::unexpected(malformed("unsupported packet type"));
}

// For callers that already expect a PUBLISH: the same framing checks as decode, but without
// wrapping the result in the variant.
CodecResult<PublishPacket> decodePublish(std::string_view packet) {
  auto f = peekFrame(packet);
  if (f.status == FrameStatus::Malformed) return std::unexpected(malformed("bad variable byte integer"));
  if (f.status != FrameStatus::Complete) return std::unexpected(malformed("packet too short"));
  if (f.size() != packet.size()) return std::unexpected(malformed("remaining length does not match the packet"));
  auto first = static_cast<std::uint8_t>(packet[0]);
  if ((first >> 4) != static_cast<std::uint8_t>(PacketType::Publish)) {
    return std::unexpected(malformed("not a PUBLISH packet"));
  }
  Reader r{packet.substr(f.headerSize)};
  return decodePublishBody(r, first & 0x0F);
}

// Applies the same checks as encode, so an invalid packet gives an error here too. The result
// includes the fixed header: a QoS 0 publish to "a/b" with 5 payload bytes and no properties has a
// body of 2 + 3 + 1 + 5 = 11 bytes and a size of 13.
CodecResult<std::size_t> encodedSize(const Packet& packet) {
  Sizer s;
  std::visit([&](const auto& p) { body(s, p); }, packet);
  if (s.err) return std::unexpected(*s.err);
  if (s.n > kMaxRemainingLength) return std::unexpected(CodecError{rc::PacketTooLarge, "packet too large"});
  return 1 + varIntSize(static_cast<std::uint32_t>(s.n)) + s.n;
}

// Appends to out, so several packets can be collected in one buffer. Validation comes before the
// resize, and a refused packet therefore leaves out as it was. The packet's views must not point
// into out, because the resize may move its storage.
CodecResult<void> encode(const Packet& packet, std::string& out) {
  Sizer s;
  std::visit([&](const auto& p) { body(s, p); }, packet);
  if (s.err) return std::unexpected(*s.err);
  // Compared at full width before the cast below narrows the size to 32 bits.
  if (s.n > kMaxRemainingLength) return std::unexpected(CodecError{rc::PacketTooLarge, "packet too large"});
  auto remaining = static_cast<std::uint32_t>(s.n);
  auto base = out.size();
  out.resize(base + 1 + varIntSize(remaining) + s.n);
  // The pointer is taken after the resize, which may have reallocated the string.
  Appender a{out.data() + base};
  a.byte(firstByte(packet));
  a.varint(remaining);
  std::visit([&](const auto& p) { body(a, p); }, packet);
  return {};
}

const char* packetTypeName(PacketType t) noexcept {
  switch (t) {
    case PacketType::Connect: return "CONNECT";
    case PacketType::Connack: return "CONNACK";
    case PacketType::Publish: return "PUBLISH";
    case PacketType::Puback: return "PUBACK";
    case PacketType::Pubrec: return "PUBREC";
    case PacketType::Pubrel: return "PUBREL";
    case PacketType::Pubcomp: return "PUBCOMP";
    case PacketType::Subscribe: return "SUBSCRIBE";
    case PacketType::Suback: return "SUBACK";
    case PacketType::Unsubscribe: return "UNSUBSCRIBE";
    case PacketType::Unsuback: return "UNSUBACK";
    case PacketType::Pingreq: return "PINGREQ";
    case PacketType::Pingresp: return "PINGRESP";
    case PacketType::Disconnect: return "DISCONNECT";
    case PacketType::Auth: return "AUTH";
  }
  // Reached by values outside the enumeration, which a cast from a header byte can produce, such
  // as type 0.
  return "UNKNOWN";
}

PacketType typeOf(const Packet& packet) noexcept {
  return std::visit(
      [](const auto& p) -> PacketType {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ConnectPacket>) return PacketType::Connect;
        if constexpr (std::is_same_v<T, ConnackPacket>) return PacketType::Connack;
        if constexpr (std::is_same_v<T, PublishPacket>) return PacketType::Publish;
        // The four acknowledgements share one struct, so here the type comes from the packet
        // itself and not from the variant's alternative.
        if constexpr (std::is_same_v<T, AckPacket>) return p.type;
        if constexpr (std::is_same_v<T, SubscribePacket>) return PacketType::Subscribe;
        if constexpr (std::is_same_v<T, SubackPacket>) return PacketType::Suback;
        if constexpr (std::is_same_v<T, PingreqPacket>) return PacketType::Pingreq;
        if constexpr (std::is_same_v<T, PingrespPacket>) return PacketType::Pingresp;
        if constexpr (std::is_same_v<T, DisconnectPacket>) return PacketType::Disconnect;
        if constexpr (std::is_same_v<T, AuthPacket>) return PacketType::Auth;
      },
      packet);
}

}  // namespace vask::mqtt
