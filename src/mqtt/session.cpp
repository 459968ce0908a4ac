/*
 * Runs the client side of one MQTT 5 connection as a state machine without sockets, clock or lock:
 * the caller passes in received bytes and the current time, and fetches the bytes to send with
 * `takeOutput`. Results go to the handler from inside these calls. An operation is known by its
 * token: `live_` maps it to a packet identifier (0 while it waits for send quota), `inflight_`
 * maps the identifier back, and `deadlines_` holds the timeouts in the order the operations were
 * made. The state goes from Idle through Connecting and Connected to Closed and never back, so
 * each connection needs a new session.
 */
#include "mqtt/session.hpp"

#include <algorithm>
#include <cstdio>

#include "core/log.hpp"

namespace vask::mqtt {

namespace {

std::string hexCode(std::uint8_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", c);
  return buf;
}

Error timeoutError(const char* what) {
  return Error(std::string("mqtt5: timed out waiting for ") + what, ErrorKind::Timeout);
}

// What a publish counts toward kMaxQueuedQoS0Bytes.
std::size_t messageBytes(const OutgoingPublish& m) {
  // Only the texts are counted, not the packet's own framing: topic "a/b" with a payload of 10
  // bytes and nothing else counts 13. The same message must give the same sum whenever it is added
  // to or taken from a counter.
  std::size_t n =
      m.topic.size() + m.payload.size() + m.contentType.size() + m.responseTopic.size() + m.correlationData.size();
  for (const auto& up : m.userProperties) n += up.Key.size() + up.Value.size();
  return n;
}

}  // namespace

// Gives a readable name to put beside the number in error texts. The results are string literals,
// so the pointer stays valid; a code that is not listed gets a general text instead of null.
const char* reasonCodeName(std::uint8_t code) noexcept {
  switch (code) {
    case 0x00: return "success";
    case 0x01: return "granted QoS 1";
    case 0x02: return "granted QoS 2";
    case 0x04: return "disconnect with will message";
    case 0x10: return "no matching subscribers";
    case 0x11: return "no subscription existed";
    case 0x18: return "continue authentication";
    case 0x19: return "re-authenticate";
    case 0x80: return "unspecified error";
    case 0x81: return "malformed packet";
    case 0x82: return "protocol error";
    case 0x83: return "implementation specific error";
    case 0x84: return "unsupported protocol version";
    case 0x85: return "client identifier not valid";
    case 0x86: return "bad user name or password";
    case 0x87: return "not authorized";
    case 0x88: return "server unavailable";
    case 0x89: return "server busy";
    case 0x8A: return "banned";
    case 0x8B: return "server shutting down";
    case 0x8C: return "bad authentication method";
    case 0x8D: return "keep alive timeout";
    case 0x8E: return "session taken over";
    case 0x8F: return "topic filter invalid";
    case 0x90: return "topic name invalid";
    case 0x91: return "packet identifier in use";
    case 0x92: return "packet identifier not found";
    case 0x93: return "receive maximum exceeded";
    case 0x94: return "topic alias invalid";
    case 0x95: return "packet too large";
    case 0x96: return "message rate too high";
    case 0x97: return "quota exceeded";
    case 0x98: return "administrative action";
    case 0x99: return "payload format invalid";
    case 0x9A: return "retain not supported";
    case 0x9B: return "QoS not supported";
    case 0x9C: return "use another server";
    case 0x9D: return "server moved";
    case 0x9E: return "shared subscriptions not supported";
    case 0x9F: return "connection rate exceeded";
    case 0xA0: return "maximum connect time";
    case 0xA1: return "subscription identifiers not supported";
    case 0xA2: return "wildcard subscriptions not supported";
  }
  return "unknown reason code";
}

Session::Session(Options options, Handler& handler) : options_(options), handler_(handler) {}

Status Session::connect(const ConnectPacket& connect, TimePoint now) {
  if (state_ != State::Idle) return fail("mqtt5: CONNECT already sent");
  // Encoded into a string of its own, so that a CONNECT that fails leaves `out_` untouched and the
  // session Idle.
  std::string bytes;
  if (auto r = encode(connect, bytes); !r) return fail(std::string("mqtt5: invalid CONNECT: ") + r.error().what);
  out_ += bytes;
  keepAlive_ = std::chrono::seconds(connect.keepAlive);
  lastSent_ = lastReceived_ = now;
  state_ = State::Connecting;
  return ok();
}

// Appends to `out_` and sends nothing itself. False means that the packet could not be encoded.
bool Session::write(const Packet& p) {
  auto r = encode(p, out_);
  return r.has_value();
}

std::optional<std::uint16_t> Session::nextPacketId() {
  // Identifiers run from 1 to 65535 and then start at 1 again; 0 is never given out, which lets
  // `live_` use it for "still waiting". 65535 tries visit each identifier once, so none is
  // returned only when all of them are in flight.
  for (std::uint32_t tries = 0; tries < 65535; ++tries) {
    nextId_ = static_cast<std::uint16_t>(nextId_ == 65535 ? 1 : nextId_ + 1);
    if (!inflight_.contains(nextId_)) return nextId_;
  }
  return std::nullopt;
}

void Session::subscribe(Token token, std::string_view filter, std::uint8_t qos, TimePoint now) {
  if (state_ != State::Connected) {
    handler_.onComplete(token, fail("mqtt5: client is not connected"));
    return;
  }
  auto id = nextPacketId();
  if (!id) {
    handler_.onComplete(token, fail("mqtt5: no free packet identifier"));
    return;
  }
  SubscribePacket s;
  s.packetId = *id;
  s.subscriptions.push_back(Subscription{.filter = filter, .qos = qos});
  auto before = out_.size();
  if (auto r = encode(s, out_); !r) {
    handler_.onComplete(token, fail(std::string("mqtt5: invalid SUBSCRIBE: ") + r.error().what));
    return;
  }
  // The size is known only after encoding, so the packet is written first and cut off again when
  // the broker would not accept it.
  if (maximumPacketSize_ && out_.size() - before > *maximumPacketSize_) {
    out_.resize(before);
    handler_.onComplete(token, fail("mqtt5: SUBSCRIBE exceeds the broker's maximum packet size"));
    return;
  }
  lastSent_ = now;
  inflight_[*id] = InFlight{token, OpKind::Subscribe};
  // The token must not be 0, which marks an abandoned operation in `inflight_`. It must not be
  // used again either while an old deadline of it is still listed, or that deadline would end the
  // new operation early.
  live_[token] = *id;
  deadlines_.push_back({now + options_.ackTimeout, token});
}

// Ends in one of three ways: the message is written at once, it waits in `waiting_` for quota, or
// it fails. A failure calls the handler before this returns.
void Session::publish(Token token, const OutgoingPublish& msg, TimePoint now) {
  if (state_ != State::Connected) {
    handler_.onComplete(token, fail("mqtt5: client is not connected"));
    return;
  }
  if (msg.qos > 1) {
    handler_.onComplete(token, fail("mqtt5: publish QoS above 1 is not supported"));
    return;
  }
  if (msg.qos == 0) {
    auto queued = queuedQoS0Bytes();
    // With nothing queued a message passes whatever its size; otherwise one larger than the limit
    // could never be sent.
    if (queued > 0 && queued + messageBytes(msg) > kMaxQueuedQoS0Bytes) {
      dropQoS0(token, msg, now);
      return;
    }
  }
  // A new message may go out directly only when nobody waits, even if it is QoS 0 and needs no
  // quota.
  if (waiting_.empty() && trySend(token, msg, now)) return;
  // Behind earlier publishes that wait for quota: keep the order.
  if (msg.qos == 0) qos0Waiting_ += messageBytes(msg);
  waiting_.push_back(Waiting{token, msg});
  live_[token] = 0;
  deadlines_.push_back({now + options_.ackTimeout, token});
}

// False means only that the quota is used up and the message should wait. True means it is dealt
// with, either written or failed with its token completed, so the caller must not queue it or
// report it again.
bool Session::trySend(Token token, const OutgoingPublish& msg, TimePoint now) {
  // The broker's Receive Maximum limits unacknowledged QoS 1 publishes; QoS 0 is not held back by
  // it.
  if (msg.qos == 1 && inflightPublishes_ >= receiveMaximum_) return false;
  PublishPacket p;
  p.topic = msg.topic;
  p.payload = msg.payload;
  p.qos = msg.qos;
  p.retain = msg.retain;
  if (!msg.contentType.empty()) p.properties.contentType = msg.contentType;
  if (!msg.responseTopic.empty()) p.properties.responseTopic = msg.responseTopic;
  if (!msg.correlationData.empty()) p.properties.correlationData = msg.correlationData;
  p.properties.userProperties.reserve(msg.userProperties.size());
  for (const auto& up : msg.userProperties) p.properties.userProperties.push_back({up.Key, up.Value});
  std::optional<std::uint16_t> id;
  if (msg.qos == 1) {
    id = nextPacketId();
    if (!id) {
      // A message coming from the waiting queue is still in `live_`. It is taken out before the
      // handler is told, so that `tick` or `failAll` does not complete it a second time.
      live_.erase(token);
      handler_.onComplete(token, fail("mqtt5: no free packet identifier"));
      return true;
    }
    p.packetId = *id;
  }
  auto before = out_.size();
  if (auto r = encode(p, out_); !r) {
    live_.erase(token);
    handler_.onComplete(token, fail(std::string("mqtt5: invalid PUBLISH: ") + r.error().what));
    return true;
  }
  if (maximumPacketSize_ && out_.size() - before > *maximumPacketSize_) {
    auto size = out_.size() - before;
    out_.resize(before);
    live_.erase(token);
    handler_.onComplete(
        token, fail("mqtt5: PUBLISH of " + std::to_string(size) + " bytes exceeds the broker's maximum packet size " +
                    std::to_string(*maximumPacketSize_)));
    return true;
  }
  lastSent_ = now;
  if (msg.qos == 0) {
    live_.erase(token);
    // Nothing acknowledges a QoS 0 publish. Its token travels with the output instead:
    // `takeOutput` hands it over, or `close` fails it when the bytes were never taken.
    written_.push_back(token);
    qos0Output_ += messageBytes(msg);
    return true;
  }
  inflight_[*id] = InFlight{token, OpKind::Publish};
  ++inflightPublishes_;
  auto [it, fresh] = live_.insert_or_assign(token, *id);
  (void)it;
  // A message that waited for quota already has its deadline from `publish`, so the waiting time
  // counts toward the same timeout: with a timeout of 10 s, 4 s of waiting leave 6 s for the
  // PUBACK.
  if (fresh) deadlines_.push_back({now + options_.ackTimeout, token});
  return true;
}

void Session::drainWaiting(TimePoint now) {
  while (!waiting_.empty() && state_ == State::Connected) {
    auto& w = waiting_.front();
    // Stops at the first message without quota, also when a QoS 0 message behind it could go,
    // because the order is kept.
    if (!trySend(w.token, w.msg, now)) return;
    if (w.msg.qos == 0) qos0Waiting_ -= messageBytes(w.msg);
    waiting_.pop_front();
  }
}

// The token leaves `live_` before the handler runs, so the handler may start new operations. Only
// finished entries at the front of `deadlines_` are removed; those further back stay until they
// reach the front, where `tick` skips them.
void Session::completeToken(Token token, Status st) {
  live_.erase(token);
  while (!deadlines_.empty() && !live_.contains(deadlines_.front().token)) deadlines_.pop_front();
  handler_.onComplete(token, std::move(st));
}

void Session::dropQoS0(Token token, const OutgoingPublish& msg, TimePoint now) {
  ++droppedQoS0_;
  auto queued = queuedQoS0Bytes();
  // At most one warning a second, while `droppedQoS0_` counts each drop: after 500 drops within a
  // second the next warning shows the full number.
  if (!dropWarnedAt_ || now - *dropWarnedAt_ >= std::chrono::seconds(1)) {
    dropWarnedAt_ = now;
    log::warn()
        .str("topic", msg.topic)
        .u64("queued", queued)
        .u64("dropped", droppedQoS0_)
        .msg("mqtt5: QoS 0 publish dropped: output buffer full");
  }
  handler_.onComplete(token, fail("mqtt5: QoS 0 publish dropped: " + std::to_string(queued) +
                                  " bytes of QoS 0 publishes already queued"));
}

// Callers set the state to Closed first, so that an operation started from a handler called here
// is refused instead of joining the lists being emptied. QoS 0 tokens in `written_` are left
// alone, as their bytes may still be sent.
void Session::failAll(const Error& why) {
  // In the order the operations were made.
  auto order = std::move(deadlines_);
  deadlines_.clear();
  for (const auto& d : order) {
    // Entries of operations that have already finished are no longer in `live_` and are passed
    // over, so a token is reported once.
    if (live_.erase(d.token) > 0) handler_.onComplete(d.token, std::unexpected(why));
  }
  live_.clear();
  inflight_.clear();
  waiting_.clear();
  qos0Waiting_ = 0;
  inflightPublishes_ = 0;
  qos2Received_.clear();
  pingSentAt_.reset();
}

void Session::answerAuth(const AuthReply& reply, TimePoint now) {
  // An answer can come late, after the connection has closed or the CONNACK has arrived, and is
  // then ignored. Each AUTH from the broker allows one answer.
  if (!authPending_ || state_ != State::Connecting) return;
  authPending_ = false;
  AuthPacket out;
  out.reasonCode = reply.reasonCode;
  out.properties.authenticationMethod = reply.method;
  out.properties.authenticationData = reply.data;
  if (!write(out)) {
    protocolFailure(rc::UnspecifiedError, "mqtt5: the authentication handler gave an AUTH that cannot be sent");
    return;
  }
  lastSent_ = now;
}

void Session::disconnect(std::uint8_t reasonCode, std::optional<std::uint32_t> sessionExpiry) {
  if (state_ == State::Connected || state_ == State::Connecting) {
    DisconnectPacket d;
    d.reasonCode = reasonCode;
    d.properties.sessionExpiryInterval = sessionExpiry;
    // The DISCONNECT is written while the session is still open and stays in `out_`, so the caller
    // has to fetch the output once more to send it.
    write(d);
  }
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  failAll(Error("mqtt5: client disconnected"));
}

// For a connection that is gone: unlike `disconnect`, it throws away the unsent bytes, so the QoS
// 0 publishes among them fail as well. After an earlier `disconnect` only those are left to
// report.
void Session::close(const Error& why) {
  out_.clear();
  qos0Output_ = 0;
  auto written = std::move(written_);
  written_.clear();
  bool wasOpen = state_ != State::Closed;
  state_ = State::Closed;
  for (auto t : written) handler_.onComplete(t, std::unexpected(why));
  if (wasOpen) failAll(why);
}

// The state is Closed before any handler is called, and `onFailure` comes last, after the open
// operations have failed. A second failure on a closed session does nothing.
void Session::protocolFailure(std::uint8_t reasonCode, std::string text) {
  if (state_ == State::Closed) return;
  DisconnectPacket d;
  d.reasonCode = reasonCode;
  write(d);
  state_ = State::Closed;
  Error e(std::move(text));
  failAll(e);
  handler_.onFailure(e);
}

// Handles the complete packets in `bytes` and returns how many bytes they took. The caller keeps
// the rest and passes it again with more data: of 10 bytes holding a packet of 6 and the start of
// another, it returns 6.
std::size_t Session::receive(std::string_view bytes, TimePoint now) {
  std::size_t used = 0;
  // Tested again for each packet, since the one before, or a handler it called, may have closed
  // the session; the bytes behind it are then not read.
  while (state_ == State::Connecting || state_ == State::Connected) {
    auto rest = bytes.substr(used);
    auto f = peekFrame(rest, options_.maxIncomingPacket);
    if (f.status == FrameStatus::NeedMore) break;
    if (f.status == FrameStatus::Malformed) {
      protocolFailure(rc::MalformedPacket, "mqtt5: malformed packet from the broker: bad variable byte integer");
      break;
    }
    if (f.status == FrameStatus::TooLarge) {
      protocolFailure(rc::PacketTooLarge, "mqtt5: broker sent a packet of " + std::to_string(f.remaining) +
                                              " bytes, above the limit of " +
                                              std::to_string(options_.maxIncomingPacket));
      break;
    }
    auto bytes = rest.substr(0, f.size());
    // Counted before decoding, so a packet that is refused below is part of the result too.
    used += f.size();
    lastReceived_ = now;
    auto refuse = [this](const CodecError& e) {
      const char* kind = e.reasonCode == rc::MalformedPacket ? "malformed packet" : "protocol error";
      protocolFailure(e.reasonCode, std::string("mqtt5: ") + kind + " from the broker: " + e.what);
    };
    // The packet type is in the upper four bits of the first byte: 0x32, a QoS 1 PUBLISH, gives 3.
    // Before the CONNACK a PUBLISH takes the general path, where `handle` refuses it.
    if ((static_cast<std::uint8_t>(bytes[0]) >> 4) == static_cast<std::uint8_t>(PacketType::Publish) &&
        state_ == State::Connected) {
      // The common case, without the packet variant.
      auto publish = decodePublish(bytes);
      if (!publish) {
        refuse(publish.error());
        break;
      }
      handlePublish(*publish);
      continue;
    }
    auto packet = decode(bytes);
    if (!packet) {
      refuse(packet.error());
      break;
    }
    handle(*packet, now);
  }
  return used;
}

void Session::handle(const Packet& packet, TimePoint now) {
  auto type = typeOf(packet);
  // Looked at before the state, because the broker may end the connection before its CONNACK as
  // well as after it.
  if (type == PacketType::Disconnect) {
    const auto& d = std::get<DisconnectPacket>(packet);
    DisconnectInfo info{d.reasonCode, std::string(d.properties.reasonString.value_or("")),
                        std::string(d.properties.serverReference.value_or(""))};
    state_ = State::Closed;
    failAll(Error("mqtt5: broker sent DISCONNECT (rc=" + hexCode(d.reasonCode) + ")"));
    handler_.onServerDisconnect(info);
    return;
  }
  if (state_ == State::Connecting) {
    if (type == PacketType::Auth) {
      const auto& a = std::get<AuthPacket>(packet);
      if (a.reasonCode != rc::ContinueAuthentication) {
        protocolFailure(rc::ProtocolError, "mqtt5: protocol error from the broker: AUTH with reason code " +
                                               hexCode(a.reasonCode) + " before CONNACK");
        return;
      }
      if (authPending_) {
        protocolFailure(rc::ProtocolError,
                        "mqtt5: protocol error from the broker: AUTH before the previous one was answered");
        return;
      }
      // Set before the handler is called, so that an answer given from inside `onAuth` is
      // accepted.
      authPending_ = true;
      handler_.onAuth(a);
      return;
    }
    if (type == PacketType::Connack) {
      handleConnack(std::get<ConnackPacket>(packet), now);
      return;
    }
    protocolFailure(rc::ProtocolError,
                    std::string("mqtt5: protocol error from the broker: ") + packetTypeName(type) + " before CONNACK");
    return;
  }
  switch (type) {
    case PacketType::Publish: handlePublish(std::get<PublishPacket>(packet)); return;
    case PacketType::Puback: handleAck(std::get<AckPacket>(packet)); return;
    case PacketType::Pubrel: {
      auto id = std::get<AckPacket>(packet).packetId;
      AckPacket comp{PacketType::Pubcomp, id, rc::Success, {}};
      // The identifier is free for a new message from here on. An unknown one is still answered,
      // with a code that says so, which lets the broker finish its side.
      if (qos2Received_.erase(id) == 0) comp.reasonCode = rc::PacketIdentifierNotFound;
      write(comp);
      lastSent_ = now;
      return;
    }
    case PacketType::Suback: handleSuback(std::get<SubackPacket>(packet)); return;
    case PacketType::Pingresp: pingSentAt_.reset(); return;
    // Covers a second CONNACK and an AUTH after the connect. PUBREC and PUBCOMP land here too, as
    // this client sends nothing above QoS 1.
    default:
      protocolFailure(rc::ProtocolError,
                      std::string("mqtt5: protocol error from the broker: unexpected ") + packetTypeName(type));
      return;
  }
}

void Session::handleConnack(const ConnackPacket& c, TimePoint now) {
  ConnackInfo info;
  info.reasonCode = c.reasonCode;
  info.sessionPresent = c.sessionPresent;
  info.reasonString = std::string(c.properties.reasonString.value_or(""));
  if (c.properties.authenticationData) info.authenticationData = std::string(*c.properties.authenticationData);
  info.assignedClientIdentifier = std::string(c.properties.assignedClientIdentifier.value_or(""));
  info.serverKeepAlive = c.properties.serverKeepAlive;
  // An absent property means the protocol's default: 65535 for the Receive Maximum and 2 for the
  // maximum QoS.
  info.receiveMaximum = c.properties.receiveMaximum.value_or(65535);
  info.maximumPacketSize = c.properties.maximumPacketSize;
  info.maximumQoS = c.properties.maximumQoS.value_or(2);
  if (c.reasonCode >= 0x80) {
    // No operations have to be failed here: `publish` and `subscribe` refuse everything before the
    // session is connected.
    state_ = State::Closed;
    handler_.onConnack(info);
    return;
  }
  // The state and the broker's limits are in place before `onConnack`, so the handler can
  // subscribe or publish from inside it under the right limits.
  state_ = State::Connected;
  if (info.serverKeepAlive) keepAlive_ = std::chrono::seconds(*info.serverKeepAlive);
  receiveMaximum_ = info.receiveMaximum;
  maximumPacketSize_ = info.maximumPacketSize;
  lastReceived_ = now;
  handler_.onConnack(info);
}

void Session::handlePublish(const PublishPacket& p) {
  if (p.properties.topicAlias) {
    // The CONNECT allowed no topic aliases (Topic Alias Maximum 0).
    protocolFailure(rc::TopicAliasInvalid, "mqtt5: protocol error from the broker: topic alias not allowed");
    return;
  }
  if (p.qos == 2) {
    // A redelivered QoS 2 message whose identifier is still held is not passed on again, but it
    // gets its PUBREC again, as the first may have been lost. The PUBREL removes the identifier.
    bool fresh = qos2Received_.insert(p.packetId).second;
    if (fresh) handler_.onPublish(p);
    // The handler may have closed the session; nothing may follow the DISCONNECT in the output.
    if (state_ != State::Connected) return;
    write(AckPacket{PacketType::Pubrec, p.packetId, rc::Success, {}});
    // `receive` has just set `lastReceived_` to the current time, so it serves as the clock here.
    lastSent_ = lastReceived_;
    return;
  }
  handler_.onPublish(p);
  if (p.qos == 1 && state_ == State::Connected) {
    write(AckPacket{PacketType::Puback, p.packetId, rc::Success, {}});
    lastSent_ = lastReceived_;
  }
}

void Session::handleAck(const AckPacket& a) {
  auto it = inflight_.find(a.packetId);
  if (it == inflight_.end()) return;  // an answer to nothing we wait for: ignored
  if (it->second.kind != OpKind::Publish) {
    protocolFailure(rc::ProtocolError, "mqtt5: protocol error from the broker: PUBACK for a SUBSCRIBE");
    return;
  }
  auto token = it->second.token;
  inflight_.erase(it);
  // The quota comes back also when the publish was refused or had timed out before (token 0): the
  // broker has answered, so it no longer counts the message.
  --inflightPublishes_;
  if (token != 0) {
    if (a.reasonCode >= 0x80) {
      std::string text =
          "mqtt5: publish refused (puback rc=" + hexCode(a.reasonCode) + " " + reasonCodeName(a.reasonCode) + ")";
      if (a.properties.reasonString && !a.properties.reasonString->empty()) {
        text += ": " + std::string(*a.properties.reasonString);
      }
      completeToken(token, fail(std::move(text)));
    } else {
      completeToken(token, ok());
    }
  }
  // Runs after the completion, so a publish made by the handler goes behind the messages that
  // already wait.
  drainWaiting(lastReceived_);
}

void Session::handleSuback(const SubackPacket& s) {
  auto it = inflight_.find(s.packetId);
  if (it == inflight_.end()) return;
  if (it->second.kind != OpKind::Subscribe) {
    protocolFailure(rc::ProtocolError, "mqtt5: protocol error from the broker: SUBACK for a PUBLISH");
    return;
  }
  auto token = it->second.token;
  inflight_.erase(it);
  if (token == 0) return;
  // `subscribe` puts one filter in each packet, so the first code is the answer to it. A granted
  // QoS below the one asked for still counts as success.
  auto code = s.reasonCodes.front();
  if (code >= 0x80) {
    std::string text = "mqtt5: subscribe refused (suback rc=" + hexCode(code) + " " + reasonCodeName(code) + ")";
    if (s.properties.reasonString && !s.properties.reasonString->empty()) {
      text += ": " + std::string(*s.properties.reasonString);
    }
    completeToken(token, fail(std::move(text)));
    return;
  }
  completeToken(token, ok());
}

// Ends operations whose time is up, then looks after the keep-alive. All deadlines use the same
// timeout, so the list is sorted as long as `now` never goes back, and looking at its front is
// enough.
void Session::tick(TimePoint now) {
  while (!deadlines_.empty() && deadlines_.front().at <= now) {
    auto token = deadlines_.front().token;
    deadlines_.pop_front();
    auto it = live_.find(token);
    if (it == live_.end()) continue;
    auto id = it->second;
    const char* what = "send quota (Receive Maximum)";
    if (id == 0) {
      auto w = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& x) { return x.token == token; });
      if (w != waiting_.end()) {
        if (w->msg.qos == 1) what = "PUBACK";
        if (w->msg.qos == 0) qos0Waiting_ -= messageBytes(w->msg);
        waiting_.erase(w);
      }
    } else if (auto f = inflight_.find(id); f != inflight_.end()) {
      // `inflightPublishes_` stays as it is: the broker still counts the message, and sending
      // another in its place could exceed its Receive Maximum. A late PUBACK gives the quota back.
      what = f->second.kind == OpKind::Publish ? "PUBACK" : "SUBACK";
      f->second.token = 0;  // the identifier stays taken until the broker answers
    }
    completeToken(token, std::unexpected(timeoutError(what)));
  }
  if (state_ != State::Connected || keepAlive_.count() == 0) return;
  // Once a ping is out, only a PINGRESP clears it; other packets do not. With a keep-alive of 30 s
  // and silence since second 0, the ping goes out at 30 and the connection is given up at 60.
  if (pingSentAt_) {
    if (now - *pingSentAt_ >= keepAlive_) {
      // The connection is dead: no DISCONNECT, nobody would read it.
      state_ = State::Closed;
      Error e("mqtt5: keep-alive timeout: no PINGRESP within " + std::to_string(keepAlive_.count()) + "s");
      failAll(e);
      handler_.onFailure(e);
    }
    return;
  }
  // Silence in either direction is enough. Steady sending alone would satisfy the broker but never
  // show that it has stopped answering.
  if (now - lastSent_ >= keepAlive_ || now - lastReceived_ >= keepAlive_) {
    write(PingreqPacket{});
    lastSent_ = now;
    pingSentAt_ = now;
  }
}

std::optional<Session::TimePoint> Session::nextWake() const {
  std::optional<TimePoint> at;
  if (!deadlines_.empty()) at = deadlines_.front().at;
  if (state_ == State::Connected && keepAlive_.count() > 0) {
    // The earlier of the two times matches the "or" in `tick`: last sent at 10 s, last received at
    // 4 s and a keep-alive of 30 s give 34 s. The front deadline may belong to a finished
    // operation, which costs only a needless wake-up.
    TimePoint k = pingSentAt_ ? *pingSentAt_ + keepAlive_ : std::min(lastSent_, lastReceived_) + keepAlive_;
    if (!at || k < *at) at = k;
  }
  return at;
}

// Hands over the bytes and the tokens of the QoS 0 publishes among them, and forgets both. The
// session does not complete these tokens afterwards, not even in `close`: that is up to the
// caller.
Session::Output Session::takeOutput() {
  Output o;
  o.bytes.swap(out_);
  o.written.swap(written_);
  qos0Output_ = 0;
  return o;
}

}  // namespace vask::mqtt
