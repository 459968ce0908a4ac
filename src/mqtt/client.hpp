// The MQTT 5 client session on one TCP connection (Asio coroutines on one strand per connection,
// around the protocol state machine of session.hpp). This header keeps Asio out.
//
// Threads: every public method is safe from any thread. The blocking ones (`Connect`, `Publish`,
// `Subscribe`) must not be called on an I/O thread of the runtime: there they fail at once with
// "mqtt5: blocking call on an I/O thread" instead of dead-locking. Callbacks (inbound PUBLISH,
// broker DISCONNECT, client error, `PublishAsync` completions) run on the connection's strand,
// on an I/O thread; they must not block.
//
// Writes are batched: whatever is queued while a write is in flight (a flood of PUBACKs, many
// small publishes) goes out in the next single write; QoS 0 publishes queued that way are
// bounded (Session's kMaxQueuedQoS0Bytes). TCP_NODELAY is set on the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "mqtt/auth.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/session.hpp"
#include "mqtt/types.hpp"

namespace vask::net {
class Runtime;
}

namespace vask::mqtt {

// Returns whether the message was handled (informational). Called on the strand for every
// inbound PUBLISH, in registration order; must not block and must not throw.
using PublishCallback = std::function<bool(const PublishPacket&)>;

struct ConnectOptions {
  std::string clientId;  // empty: the broker assigns one
  bool cleanStart = true;
  std::optional<std::uint32_t> sessionExpiryInterval;  // seconds; none: the session ends with the connection
  // The largest packet the client takes (its Maximum Packet Size): the broker sends nothing
  // larger (it drops such a message for this client instead of ending the connection).
  std::optional<std::uint32_t> maximumPacketSize;
  std::uint16_t keepAlive = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string authMethod;  // enhanced authentication when not empty
  std::string authData;
  std::shared_ptr<AuthHandler> auth;  // answers the broker's AUTH packets, on the runtime's blocking pool
};

// The result of Connect: `connack` when one arrived (successful or not), `err` when the connect
// failed (no CONNACK, or a CONNACK with a failure reason code).
struct ConnectResult {
  std::optional<ConnackInfo> connack;
  std::optional<Error> err;
};

class Client {
 public:
  struct Options {
    std::chrono::milliseconds ackTimeout{10'000};  // SUBACK / PUBACK wait
    std::uint32_t maxIncomingPacket = kMaxIncomingPacket;
    // A DISCONNECT from the broker; the connection is closed afterwards.
    std::function<void(const DisconnectInfo&)> onServerDisconnect;
    // Any client-side failure of an established session (network, keep-alive, protocol error).
    // Not called after `Close` or `Disconnect`, nor for failures inside `Connect`, which returns
    // them. At most one of the two callbacks runs, at most once.
    std::function<void(const Error&)> onClientError;
  };

  // Opens a TCP connection to `address` ("host:port"), limited by `dialTimeout` (zero: none) and
  // `ctx`. Errors: the socket's text ("Connection refused"), "i/o timeout", or ctx's error.
  static Result<std::shared_ptr<Client>> Dial(net::Runtime& runtime, const Context& ctx, std::string_view address,
                                              std::chrono::nanoseconds dialTimeout, Options options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends CONNECT, answers AUTH packets through `options.auth`, and waits for the CONNACK within ctx.
  ConnectResult Connect(const Context& ctx, ConnectOptions options);

  // QoS 0 completes once written, QoS 1 on PUBACK (a failure reason code is an error), each
  // within the acknowledgement time limit and ctx. Blocking.
  Status Publish(const Context& ctx, OutgoingPublish msg);
  // Non-blocking and order-preserving with the other publishes. `done` (may be empty) runs once
  // on the strand with the outcome; not at all when the runtime has stopped. Called on an I/O
  // thread outside the strand, the message is written before PublishAsync returns, and `done`
  // may run there too (QoS 0 written, or a failure): the caller holds no lock `done` takes.
  void PublishAsync(OutgoingPublish msg, std::function<void(Status)> done);
  // The same, ended early and without any thread waiting: with ctx's error when ctx ends first
  // (at once when it already has, and then nothing is sent), and with "context deadline
  // exceeded" (kind Deadline) once `limit` has passed (a timer on the connection's strand; zero
  // or below: none). An acknowledgement that comes after that is ignored.
  void PublishAsync(const Context& ctx, std::chrono::steady_clock::duration limit, OutgoingPublish msg,
                    std::function<void(Status)> done);
  // SUBSCRIBE with one filter; waits for the SUBACK (a failure reason code is an error). Blocking.
  Status Subscribe(const Context& ctx, std::string filter, std::uint8_t qos);

  // Sends DISCONNECT with the reason code (and `sessionExpiry` as its Session Expiry Interval when
  // given) and closes the connection. Off the I/O threads it waits (at most 2 s) until that is
  // done. Pending operations fail with "mqtt5: client disconnected".
  void Disconnect(std::uint8_t reasonCode, std::optional<std::uint32_t> sessionExpiry = std::nullopt);
  // Closes the connection without DISCONNECT. Idempotent.
  void Close();

  // Inbound PUBLISH callbacks; the id removes one. Safe from any thread, also from a callback.
  std::uint64_t AddPublishCallback(PublishCallback cb);
  void RemovePublishCallback(std::uint64_t id);

  // True between a successful CONNACK and the end of the connection.
  bool connected() const;
  // QoS 0 publishes dropped because the connection could not keep up with them (the session's
  // kMaxQueuedQoS0Bytes); they failed with "mqtt5: QoS 0 publish dropped: ...".
  std::uint64_t droppedQoS0() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Where a component's publishes go: the Instance (which holds them while disconnected when the
// broker keeps the session), or one fixed client.
struct PublishSink {
  // Whether a publish made now reaches the broker (connected, or held for the reconnection).
  std::function<bool()> ready;
  // As Client::PublishAsync with a context and a limit.
  std::function<void(const Context&, std::chrono::steady_clock::duration, OutgoingPublish, std::function<void(Status)>)>
      publish;

  // The sink of one client: ready while it is connected.
  static PublishSink over(std::shared_ptr<Client> client);
};

}  // namespace vask::mqtt
