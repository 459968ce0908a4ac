// MQTT 5.0 packet codec (OASIS MQTT Version 5.0), pure: bytes in, packets out and back.
//
// Packets are views: every string and binary field is a `std::string_view` into the bytes that
// were decoded (or into the caller's data when encoding). A decoded packet is valid only while
// its input buffer is; copy what must outlive it.
//
// Decoding is strict and never reads past its input: a bad Variable Byte Integer, a length that
// runs past the packet, an unknown or misplaced property, a repeated single-valued property,
// reserved bits set, or a UTF-8 string that is ill-formed or holds U+0000 gives a `CodecError`
// with the reason code a DISCONNECT should carry (0x81 malformed, 0x82 protocol error, 0x95
// packet too large). Reason code values themselves are not checked against the per-packet
// tables, so a broker's newer or unusual code is passed up for the caller to interpret.
//
// Encoding writes the shortest form the standard allows (acknowledgements without reason code and
// properties when they are 0 and empty) and the properties in ascending identifier order, user
// properties in their given order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vask::mqtt {

enum class PacketType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
  Auth = 15,
};

// Reason codes used by this program (MQTT 5.0 section 2.4).
namespace rc {
inline constexpr std::uint8_t Success = 0x00;
inline constexpr std::uint8_t NormalDisconnection = 0x00;
inline constexpr std::uint8_t GrantedQoS1 = 0x01;
inline constexpr std::uint8_t GrantedQoS2 = 0x02;
inline constexpr std::uint8_t ContinueAuthentication = 0x18;
inline constexpr std::uint8_t ReAuthenticate = 0x19;
inline constexpr std::uint8_t UnspecifiedError = 0x80;
inline constexpr std::uint8_t MalformedPacket = 0x81;
inline constexpr std::uint8_t ProtocolError = 0x82;
inline constexpr std::uint8_t NotAuthorized = 0x87;
inline constexpr std::uint8_t KeepAliveTimeout = 0x8D;
inline constexpr std::uint8_t SessionTakenOver = 0x8E;
inline constexpr std::uint8_t PacketIdentifierNotFound = 0x92;
inline constexpr std::uint8_t ReceiveMaximumExceeded = 0x93;
inline constexpr std::uint8_t TopicAliasInvalid = 0x94;
inline constexpr std::uint8_t PacketTooLarge = 0x95;
}  // namespace rc

// The largest Remaining Length the standard can express (268,435,455).
inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;

struct CodecError {
  std::uint8_t reasonCode = rc::MalformedPacket;
  const char* what = "";  // static text, e.g. "bad variable byte integer"
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

struct UserPropertyView {
  std::string_view key;
  std::string_view value;
  friend bool operator==(const UserPropertyView&, const UserPropertyView&) = default;
};

// Every property of MQTT 5.0 section 2.2.2.2. Which ones a packet may carry is checked on both
// encode and decode.
struct Properties {
  std::optional<std::uint8_t> payloadFormatIndicator;            // 0x01
  std::optional<std::uint32_t> messageExpiryInterval;            // 0x02
  std::optional<std::string_view> contentType;                   // 0x03
  std::optional<std::string_view> responseTopic;                 // 0x08
  std::optional<std::string_view> correlationData;               // 0x09 (binary)
  std::vector<std::uint32_t> subscriptionIdentifiers;            // 0x0B (repeatable in PUBLISH)
  std::optional<std::uint32_t> sessionExpiryInterval;            // 0x11
  std::optional<std::string_view> assignedClientIdentifier;      // 0x12
  std::optional<std::uint16_t> serverKeepAlive;                  // 0x13
  std::optional<std::string_view> authenticationMethod;          // 0x15
  std::optional<std::string_view> authenticationData;            // 0x16 (binary)
  std::optional<std::uint8_t> requestProblemInformation;         // 0x17
  std::optional<std::uint32_t> willDelayInterval;                // 0x18
  std::optional<std::uint8_t> requestResponseInformation;        // 0x19
  std::optional<std::string_view> responseInformation;           // 0x1A
  std::optional<std::string_view> serverReference;               // 0x1C
  std::optional<std::string_view> reasonString;                  // 0x1F
  std::optional<std::uint16_t> receiveMaximum;                   // 0x21
  std::optional<std::uint16_t> topicAliasMaximum;                // 0x22
  std::optional<std::uint16_t> topicAlias;                       // 0x23
  std::optional<std::uint8_t> maximumQoS;                        // 0x24
  std::optional<std::uint8_t> retainAvailable;                   // 0x25
  std::vector<UserPropertyView> userProperties;                  // 0x26 (ordered, duplicates kept)
  std::optional<std::uint32_t> maximumPacketSize;                // 0x27
  std::optional<std::uint8_t> wildcardSubscriptionAvailable;     // 0x28
  std::optional<std::uint8_t> subscriptionIdentifiersAvailable;  // 0x29
  std::optional<std::uint8_t> sharedSubscriptionAvailable;       // 0x2A

  friend bool operator==(const Properties&, const Properties&) = default;
};

struct Will {
  std::uint8_t qos = 0;
  bool retain = false;
  Properties properties;
  std::string_view topic;
  std::string_view payload;
  friend bool operator==(const Will&, const Will&) = default;
};

struct ConnectPacket {
  std::string_view clientId;
  bool cleanStart = true;
  std::uint16_t keepAlive = 0;
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;  // binary data
  std::optional<Will> will;
  Properties properties;
  friend bool operator==(const ConnectPacket&, const ConnectPacket&) = default;
};

struct ConnackPacket {
  bool sessionPresent = false;
  std::uint8_t reasonCode = rc::Success;
  Properties properties;
  friend bool operator==(const ConnackPacket&, const ConnackPacket&) = default;
};

struct PublishPacket {
  std::string_view topic;
  std::string_view payload;
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  std::uint16_t packetId = 0;  // present only for QoS 1 and 2
  Properties properties;
  friend bool operator==(const PublishPacket&, const PublishPacket&) = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP share one layout.
struct AckPacket {
  PacketType type = PacketType::Puback;
  std::uint16_t packetId = 0;
  std::uint8_t reasonCode = rc::Success;
  Properties properties;
  friend bool operator==(const AckPacket&, const AckPacket&) = default;
};

struct Subscription {
  std::string_view filter;
  std::uint8_t qos = 0;
  bool noLocal = false;
  bool retainAsPublished = false;
  std::uint8_t retainHandling = 0;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct SubscribePacket {
  std::uint16_t packetId = 0;
  Properties properties;
  std::vector<Subscription> subscriptions;
  friend bool operator==(const SubscribePacket&, const SubscribePacket&) = default;
};

struct SubackPacket {
  std::uint16_t packetId = 0;
  Properties properties;
  std::vector<std::uint8_t> reasonCodes;
  friend bool operator==(const SubackPacket&, const SubackPacket&) = default;
};

struct PingreqPacket {
  friend bool operator==(const PingreqPacket&, const PingreqPacket&) = default;
};
struct PingrespPacket {
  friend bool operator==(const PingrespPacket&, const PingrespPacket&) = default;
};

struct DisconnectPacket {
  std::uint8_t reasonCode = rc::NormalDisconnection;
  Properties properties;
  friend bool operator==(const DisconnectPacket&, const DisconnectPacket&) = default;
};

struct AuthPacket {
  std::uint8_t reasonCode = rc::Success;
  Properties properties;
  friend bool operator==(const AuthPacket&, const AuthPacket&) = default;
};

using Packet = std::variant<ConnectPacket, ConnackPacket, PublishPacket, AckPacket, SubscribePacket, SubackPacket,
                            PingreqPacket, PingrespPacket, DisconnectPacket, AuthPacket>;

// --- framing ---

enum class FrameStatus {
  Complete,   // a whole packet is at the start of the buffer
  NeedMore,   // the fixed header or the rest of the packet has not arrived yet
  Malformed,  // the Remaining Length is not a valid Variable Byte Integer
  TooLarge,   // the Remaining Length exceeds the limit given
};

struct Frame {
  FrameStatus status = FrameStatus::NeedMore;
  std::size_t headerSize = 0;   // fixed header bytes (1 + length bytes)
  std::uint32_t remaining = 0;  // Remaining Length
  std::size_t size() const { return headerSize + remaining; }
};

// Looks at the start of `buffer` for one packet whose Remaining Length is at most `maxRemaining`.
Frame peekFrame(std::string_view buffer, std::uint32_t maxRemaining = kMaxRemainingLength);

// Decodes exactly one whole packet (fixed header included); the Remaining Length must match the
// size of `packet` exactly.
CodecResult<Packet> decode(std::string_view packet);
// The same for a packet known to be a PUBLISH (the receive path's common case), without the
// variant around it.
CodecResult<PublishPacket> decodePublish(std::string_view packet);

// Appends the encoded packet to `out`. Fails without writing anything when a field is out of
// range (a string longer than 65,535 bytes, a QoS above 2, a zero packet identifier where one is
// needed, a property the packet may not carry, a packet beyond the largest Remaining Length).
CodecResult<void> encode(const Packet& packet, std::string& out);
// The encoded size of `packet` in bytes, or the reason it cannot be encoded.
CodecResult<std::size_t> encodedSize(const Packet& packet);

// Variable Byte Integer helpers (exposed for tests and the fuzz target).
void appendVarInt(std::string& out, std::uint32_t value);
// Reads a VBI at the start of `in`; returns the value and the number of bytes used. Refuses a
// fifth byte and a non-minimal encoding.
CodecResult<std::pair<std::uint32_t, std::size_t>> readVarInt(std::string_view in);

// Well-formed UTF-8 without U+0000, as MQTT requires of every UTF-8 Encoded String.
bool validMQTTString(std::string_view s) noexcept;

// Name of a packet type for diagnostics ("PUBLISH").
const char* packetTypeName(PacketType t) noexcept;
PacketType typeOf(const Packet& p) noexcept;

}  // namespace vask::mqtt
