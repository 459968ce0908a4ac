// The HTTP/1.1 server (plain TCP) on the process's io_context.
//
//   auto ln = http::Listen(runtime.io(), ":8080");          // synchronous; errors come back here
//   auto server = std::make_unique<http::Server>(runtime.io(), pipeline);
//   server->Serve(std::move(*ln), ":8080");                 // returns at once
//   ...
//   server->Shutdown(deadline);                             // blocks until done or the deadline
//
// Every connection is one coroutine on its own strand; requests on a connection are handled one
// after the other. Limits and time-outs (ServerOptions):
// - connections: at most 10,000 open at once; a connection beyond that is accepted and closed at
//   once, with a warn record "HTTP connection refused: too many connections" (fields `max` and
//   `count`, the connections refused since the last such record; at most one a second);
// - connections of one peer address (off unless `maxConnectionsPerPeer` is set): a connection
//   beyond that from the same address is accepted and closed at once, with a warn record "HTTP
//   connection refused: too many connections from one address" (fields `suppressed`, `addr`,
//   `max`; at most one a second); peers inside `unlimitedPeers` (the trusted proxies, which
//   carry many clients) are not counted;
// - request header: 5 s from the first byte of the request (from the accept for the first
//   request); a header block over 1 MiB or with more than 100 fields is answered 431 and the
//   connection closed;
// - keep-alive: a connection idle for 60 s between requests is closed;
// - request body: at most 1 MiB, read within 15 s; a larger declared or chunked body is not read,
//   the request goes through the pipeline with `bodyTooLarge` set (the router answers 413) and
//   the connection is closed after the answer;
// - response: written within 15 s.
// A malformed request is answered "400 Bad Request" (plain text) and the connection closed; these
// transport-level answers (400, 431) do not pass through the pipeline. A handler that throws
// gets no answer: the connection is closed.
//
// What one connection holds is bounded by these limits: its read buffer (the header block while
// it is read, then 64 KiB at most), the parsed header (at most 1 MiB of text in at most 100
// fields), the body (1 MiB) and the answer the handler wrote.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "http/http.hpp"

namespace boost::asio {
class io_context;
}

namespace vask::http {

struct ServerOptions {
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds readBodyTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(15);
  std::size_t maxHeaderBytes = 1 << 20;
  std::size_t maxHeaderFields = 100;
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxConnections = 10'000;
  // Open connections of one peer address at most; 0: no such limit.
  std::size_t maxConnectionsPerPeer = 0;
  // Peers the per-address limit leaves alone.
  std::vector<config::IPNetwork> unlimitedPeers;
  // How often the time-outs above are checked: each is enforced within this much.
  std::chrono::nanoseconds timerResolution = std::chrono::milliseconds(100);
};

// An open TCP listener.
class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  // The bound port (useful with port 0).
  unsigned short port() const;

  struct Impl;

 private:
  friend Result<Listener> Listen(boost::asio::io_context& io, std::string_view address);
  friend class Server;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens a TCP listener on "host:port" or ":port" (all interfaces), synchronously. Errors:
// "listen tcp <address>: <cause>" (bad address, unknown host, busy port...).
Result<Listener> Listen(boost::asio::io_context& io, std::string_view address);

class Server {
 public:
  Server(boost::asio::io_context& io, HandlerPtr handler, ServerOptions options = {});
  // Drops every connection at once if Shutdown was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the serving task on the listener and returns. The task logs "HTTP server started"
  // with `addr`, accepts until Shutdown, and logs "HTTP server stopped unexpectedly" with the
  // error if accepting fails for good (temporary failures such as running out of descriptors
  // are retried after a short pause). Call once.
  void Serve(Listener listener, std::string addr);

  // Stops accepting, closes idle connections, lets requests in flight finish until `ctx` ends,
  // then drops the remaining connections (their request contexts are cancelled). Blocks the
  // calling thread: never call it on an I/O thread of the same io_context. Idempotent. Returns
  // ctx.err() when connections had to be dropped.
  Status Shutdown(const Context& ctx);

  // Connections currently open (tests).
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vask::http
