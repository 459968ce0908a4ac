// The MQTT 5 client protocol state machine, without I/O: operations and received bytes go in,
// bytes to write and events come out. The Asio client drives it from one strand; tests drive it
// directly with a fake clock.
//
// It keeps: the CONNECT/AUTH/CONNACK handshake; packet identifiers; SUBSCRIBE and QoS 1
// PUBLISH waiting for their acknowledgement at most `ackTimeout`; the broker's Receive Maximum
// (outbound QoS 1 in flight; later publishes wait, in order, behind one that has no quota yet);
// the broker's Maximum Packet Size; inbound QoS 1 (PUBACK after the handler returns) and QoS 2
// (PUBREC, delivered once, PUBCOMP on PUBREL); keep-alive (the broker's Server Keep Alive wins;
// PINGREQ after an interval without sending or receiving, and a dead connection when no PINGRESP
// comes back within one more interval); DISCONNECT in both directions; a bound on the QoS 0
// publishes it holds (kMaxQueuedQoS0Bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "mqtt/auth.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/types.hpp"

namespace vask::mqtt {

// The largest packet the client accepts from the broker (Remaining Length). The service's CONNECT
// announces it as its Maximum Packet Size, so a broker drops a larger message for the service;
// a larger packet that arrives all the same ends the connection with 0x95.
inline constexpr std::uint32_t kMaxIncomingPacket = 16u << 20;

// The most QoS 0 publishes the session holds before they are written, counted as their topic,
// payload and property bytes: those in the output not yet taken, and those waiting behind QoS 1
// publishes for quota. QoS 0 carries what nobody acknowledges (speech results); when the
// connection cannot keep up (a slow or stalled broker), a QoS 0 publish that would go beyond this
// is dropped and counted, with a warning at most once a second, instead of being held without
// limit. A publish is always taken while no QoS 0 bytes are held. QoS 1 publishes and
// acknowledgements are not limited by it.
inline constexpr std::size_t kMaxQueuedQoS0Bytes = 8u << 20;

// What the CONNACK said, copied out of the packet.
struct ConnackInfo {
  std::uint8_t reasonCode = 0;
  bool sessionPresent = false;
  std::string reasonString;
  std::optional<std::string> authenticationData;
  std::string assignedClientIdentifier;
  std::optional<std::uint16_t> serverKeepAlive;
  std::uint16_t receiveMaximum = 65535;
  std::optional<std::uint32_t> maximumPacketSize;
  std::uint8_t maximumQoS = 2;
};

// What a broker DISCONNECT said.
struct DisconnectInfo {
  std::uint8_t reasonCode = 0;
  std::string reasonString;
  std::string serverReference;
};

// "Bad User Name or Password" and the other reason code names of MQTT 5.0 section 2.4.
const char* reasonCodeName(std::uint8_t code) noexcept;

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Token = std::uint64_t;  // names an operation whose outcome is reported by onComplete

  enum class State { Idle, Connecting, Connected, Closed };

  struct Options {
    std::chrono::milliseconds ackTimeout{10'000};
    std::uint32_t maxIncomingPacket = kMaxIncomingPacket;
  };

  // Events, called synchronously from `receive`, `tick` and the operations. The handler may call
  // back into the session (e.g. `publish` from `onPublish`).
  class Handler {
   public:
    virtual ~Handler() = default;
    // An AUTH during the handshake, valid only during the call. Answer it with `answerAuth`, from
    // within the call or later (a SCRAM step derives its key for up to a second, which the
    // client does off its I/O thread); a further AUTH from the broker before that answer is a
    // protocol error.
    virtual void onAuth(const AuthPacket& in) = 0;
    // The CONNACK, successful or not; after a failure the session is closed.
    virtual void onConnack(const ConnackInfo& connack) = 0;
    // An inbound PUBLISH, once per message; valid only during the call. Its acknowledgement is
    // queued when the call returns.
    virtual void onPublish(const PublishPacket& publish) = 0;
    // The outcome of `subscribe` or `publish`.
    virtual void onComplete(Token token, Status status) = 0;
    // A DISCONNECT from the broker; the session is closed.
    virtual void onServerDisconnect(const DisconnectInfo& info) = 0;
    // A protocol failure (malformed packet, unexpected packet, keep-alive): the session is closed
    // and its output may end with a DISCONNECT for the broker.
    virtual void onFailure(const Error& error) = 0;
  };

  Session(Options options, Handler& handler);

  State state() const { return state_; }

  // Queues CONNECT; `connect.keepAlive` is the interval asked for.
  Status connect(const ConnectPacket& connect, TimePoint now);
  // Queues SUBSCRIBE; onComplete after SUBACK (a failure reason code is an error), timeout or close.
  void subscribe(Token token, std::string_view filter, std::uint8_t qos, TimePoint now);
  // Queues PUBLISH (QoS 0 or 1), or holds it while earlier publishes wait for Receive Maximum
  // quota. QoS 1 completes on PUBACK; QoS 0 is listed in the output's `written` tokens and
  // completes when the caller has written the bytes, or fails at once with "mqtt5: QoS 0
  // publish dropped: %d bytes of QoS 0 publishes already queued" beyond kMaxQueuedQoS0Bytes.
  void publish(Token token, const OutgoingPublish& msg, TimePoint now);
  // Queues the AUTH that answers the broker's last one (see Handler::onAuth). Ignored when no
  // AUTH waits for an answer: the handshake ended meanwhile (CONNACK, DISCONNECT, close).
  void answerAuth(const AuthReply& reply, TimePoint now);
  // Queues DISCONNECT with the reason code (and a Session Expiry Interval when given: 0 ends a
  // session the broker would keep) and closes the session; pending operations fail.
  void disconnect(std::uint8_t reasonCode, std::optional<std::uint32_t> sessionExpiry = std::nullopt);
  // Closes without a DISCONNECT (connection lost, client closed); pending operations fail with
  // `why`. No handler event except onComplete.
  void close(const Error& why);

  // Consumes whole packets from the start of `bytes`; returns how many bytes were used. Stops at
  // an incomplete packet and after the session closed.
  std::size_t receive(std::string_view bytes, TimePoint now);

  // Runs timers: acknowledgement timeouts and keep-alive.
  void tick(TimePoint now);
  // When `tick` has something to do next, if ever.
  std::optional<TimePoint> nextWake() const;

  struct Output {
    std::string bytes;
    std::vector<Token> written;  // QoS 0 publishes that complete once `bytes` are written
  };
  bool hasOutput() const { return !out_.empty(); }
  // Takes the bytes to write, batched since the last call.
  Output takeOutput();

  // The keep-alive interval in force (the broker's Server Keep Alive once connected).
  std::chrono::seconds keepAlive() const { return keepAlive_; }
  std::uint16_t receiveMaximum() const { return receiveMaximum_; }
  std::size_t inflight() const { return inflightPublishes_; }
  std::size_t waiting() const { return waiting_.size(); }
  // The QoS 0 bytes held now (see kMaxQueuedQoS0Bytes), and the QoS 0 publishes dropped so far.
  std::size_t queuedQoS0Bytes() const { return qos0Output_ + qos0Waiting_; }
  std::uint64_t droppedQoS0() const { return droppedQoS0_; }

 private:
  enum class OpKind : std::uint8_t { Publish, Subscribe };
  struct InFlight {
    Token token = 0;  // 0 once timed out: the identifier stays taken until the broker answers
    OpKind kind = OpKind::Publish;
  };
  struct Waiting {
    Token token;
    OutgoingPublish msg;
  };
  struct Deadline {
    TimePoint at;
    Token token;
  };

  void handle(const Packet& p, TimePoint now);
  void handleConnack(const ConnackPacket& c, TimePoint now);
  void handlePublish(const PublishPacket& p);
  void handleAck(const AckPacket& a);
  void handleSuback(const SubackPacket& s);
  void protocolFailure(std::uint8_t reasonCode, std::string text);
  bool write(const Packet& p);
  std::optional<std::uint16_t> nextPacketId();
  // Sends or holds one publish; false when it has to wait for quota.
  bool trySend(Token token, const OutgoingPublish& msg, TimePoint now);
  void drainWaiting(TimePoint now);
  void completeToken(Token token, Status st);
  void failAll(const Error& why);
  void dropQoS0(Token token, const OutgoingPublish& msg, TimePoint now);

  Options options_;
  Handler& handler_;
  State state_ = State::Idle;
  bool authPending_ = false;  // an AUTH from the broker waits for answerAuth

  std::string out_;
  std::vector<Token> written_;

  std::chrono::seconds keepAlive_{0};
  TimePoint lastSent_{};
  TimePoint lastReceived_{};
  std::optional<TimePoint> pingSentAt_;

  std::uint16_t receiveMaximum_ = 65535;
  std::optional<std::uint32_t> maximumPacketSize_;
  std::uint16_t nextId_ = 0;
  std::unordered_map<std::uint16_t, InFlight> inflight_;  // by packet identifier
  std::unordered_map<Token, std::uint16_t> live_;         // pending token -> identifier (0: waiting)
  std::size_t inflightPublishes_ = 0;
  std::deque<Waiting> waiting_;
  std::deque<Deadline> deadlines_;  // in order: every deadline is now + ackTimeout
  std::unordered_set<std::uint16_t> qos2Received_;

  std::size_t qos0Output_ = 0;   // QoS 0 bytes in out_
  std::size_t qos0Waiting_ = 0;  // QoS 0 bytes in waiting_
  std::uint64_t droppedQoS0_ = 0;
  std::optional<TimePoint> dropWarnedAt_;
};

}  // namespace vask::mqtt
