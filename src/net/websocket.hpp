// WebSocket client connections (ws:// and wss://) for the outside services we stream to.
//
// `dialWebSocket` opens the TCP connection (directly or through an HTTP CONNECT proxy taken from
// the environment), the TLS session for wss:// (system CA store, SNI, host-name verification)
// and the opening handshake with extra request headers. No subprotocol and no compression
// extension are asked for. The whole dial is bounded by the caller's Context and by
// `WebSocketDialOptions::timeout`.
//
// Threads: every I/O operation of a connection runs on the executor passed to `dialWebSocket`,
// which must be a strand (or an otherwise single-threaded executor); `read` and `write` must be
// awaited on it. At most one read and one write may be pending at a time. `close` may be called
// from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::net {

struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderFields = std::vector<HeaderField>;

// The HTTP answer of the server to the opening handshake.
struct HandshakeAnswer {
  unsigned status = 0;     // 101 after a successful upgrade
  std::string statusText;  // the status line after the protocol: "401 Unauthorized"
  HeaderFields headers;
  // The first value of a header (name compared without regard to case); empty when absent.
  std::string header(std::string_view name) const;
};

struct WebSocketDialOptions {
  HeaderFields headers;                                                    // added to the upgrade request
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(45);  // dial + TLS + handshake
  std::size_t readMessageMax = 8u << 20;                                   // larger messages fail the read
  // The proxy to tunnel through: absent → chosen from the environment (proxyFromEnvironment);
  // empty → direct; otherwise a proxy URL ("http://user:pass@host:port" or "host:port").
  std::optional<std::string> proxy;
  // PEM certificates trusted in addition to the system CA store (tests with their own CA).
  std::string extraRootCAs;
};

struct WebSocketDialError {
  Error error;
  // Present when the server answered the upgrade request over HTTP but did not accept it.
  std::optional<HandshakeAnswer> answer;
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;

  // The executor the connection was dialed on; read and write must be awaited there.
  virtual boost::asio::any_io_executor executor() const = 0;
  // The server's answer to the opening handshake (status 101 and its headers).
  virtual const HandshakeAnswer& answer() const = 0;

  // One complete message (text or binary). `timeout` zero waits as long as it takes; a timeout
  // closes the connection and fails with kind Timeout. Control frames are answered internally.
  virtual boost::asio::awaitable<Result<std::string>> read(std::chrono::steady_clock::duration timeout = {}) = 0;
  // One binary message. A timeout closes the connection and fails with kind Timeout.
  virtual boost::asio::awaitable<Status> write(std::string message, std::chrono::steady_clock::duration timeout) = 0;

  // Closes the network connection at once, without a close frame; pending and later reads and
  // writes fail. Idempotent; runs inline on the connection's executor, otherwise posts to it.
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

using WebSocketDialResult = std::expected<std::shared_ptr<WebSocketConn>, WebSocketDialError>;

// Dials `url` (ws:// or wss://). `ex` becomes the connection's executor (see above).
boost::asio::awaitable<WebSocketDialResult> dialWebSocket(boost::asio::any_io_executor ex, Context ctx, std::string url,
                                                          WebSocketDialOptions options);

// The proxy URL for a connection to host:port, or empty for a direct connection, chosen the way
// Go's net/http does: ws/http use HTTP_PROXY (or http_proxy), wss/https use HTTPS_PROXY (or
// https_proxy); NO_PROXY (or no_proxy) lists exceptions ("*", host names matching themselves and
// their subdomains, ".domain" matching subdomains only, IP addresses, CIDR ranges, each with an
// optional ":port"); "localhost" and loopback addresses are never proxied.
std::string proxyFromEnvironment(std::string_view scheme, std::string_view host, std::uint16_t port,
                                 const std::function<std::string(const char*)>& getenv);

}  // namespace vask::net
