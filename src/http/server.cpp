#include "http/server.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "core/log.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"

namespace vask::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---------- listener ----------

struct Listener::Impl {
  explicit Impl(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

unsigned short Listener::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {

Error listenError(std::string_view address, std::string_view cause) {
  std::string t = "listen tcp ";
  t.append(address).append(": ").append(cause);
  return Error(std::move(t));
}

// Splits "host:port", "[v6]:port" or ":port".
bool splitHostPort(std::string_view addr, std::string& host, std::string& port, std::string& why) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) {
      why = "missing ']' in address";
      return false;
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      why = "missing port in address";
      return false;
    }
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return false;
  }
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    why = "too many colons in address";
    return false;
  }
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

// A decimal port must be 0..65535 (the resolver would wrap a larger one); a service name is
// left to the resolver.
bool validPort(std::string_view port) {
  if (port.empty()) return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return true;
  return port.size() <= 5 && std::stoul(std::string(port)) <= 65535;
}

}  // namespace

Result<Listener> Listen(asio::io_context& io, std::string_view address) {
  std::string host, port, why;
  if (!splitHostPort(address, host, port, why)) return std::unexpected(listenError(address, why));
  if (!validPort(port)) return std::unexpected(listenError(address, "invalid port"));

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  tcp::resolver resolver(io);
  if (host.empty()) {
    // All interfaces: the dual-stack IPv6 wildcard where IPv6 exists, else IPv4.
    auto r = resolver.resolve(tcp::v6(), "::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return std::unexpected(listenError(address, ec.message()));
    for (const auto& e : r) candidates.push_back(tcp::endpoint(tcp::v6(), e.endpoint().port()));
    for (const auto& e : r) candidates.push_back(tcp::endpoint(tcp::v4(), e.endpoint().port()));
  } else {
    auto r = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return std::unexpected(listenError(address, ec.message()));
    // Like most servers: the first IPv4 address of a name, else its first address.
    for (const auto& e : r) {
      if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
    }
    for (const auto& e : r) {
      if (!e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
    }
  }
  if (candidates.empty()) return std::unexpected(listenError(address, "no suitable address found"));

  std::string lastError;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    auto impl = std::make_unique<Listener::Impl>(io);
    auto& a = impl->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) {
      lastError = "socket: " + ec.message();
      continue;  // e.g. no IPv6 on this host: try the next candidate
    }
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      return std::unexpected(listenError(address, "bind: " + ec.message()));
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected(listenError(address, "listen: " + ec.message()));
    }
    return Listener(std::move(impl));
  }
  return std::unexpected(listenError(address, lastError));
}

// ---------- response buffer ----------

namespace {

// The ResponseWriter given to the pipeline: collects status, headers and body; the connection
// sends them once the handler has returned.
class ResponseBuffer final : public ResponseWriter {
 public:
  Headers& Header() override { return status_ == 0 ? header_ : late_; }
  void WriteHeader(int code) override {
    if (code < 100 || code > 999) throw std::invalid_argument("http: invalid WriteHeader code " + std::to_string(code));
    if (status_ != 0) return;  // the first status counts
    status_ = code;
  }
  std::size_t Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
    return data.size();
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return header_; }
  std::string& body() { return body_; }

 private:
  int status_ = 0;
  Headers header_;
  Headers late_;  // changes after the status was set: not sent
  std::string body_;
};

bool bodyAllowedForStatus(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}

std::string remoteText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// ---------- server state ----------

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::string remote;
  Context ctx;
  CancelFn cancel;
  // Phase, used by Shutdown to pick the idle connections; touched on the connection's strand.
  enum class Phase { New, Idle, Active } phase = Phase::New;
};

struct Server::State {
  State(asio::io_context& io, HandlerPtr h, ServerOptions o)
      : io(io), handler(std::move(h)), opts(o), acceptStrand(asio::make_strand(io)) {
    std::tie(root, cancelRoot) = Context::background().withCancel();
  }

  asio::io_context& io;
  HandlerPtr handler;
  ServerOptions opts;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::unique_ptr<tcp::acceptor> acceptor;  // used on acceptStrand only
  std::atomic<bool> shuttingDown{false};
  Context root;
  CancelFn cancelRoot;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  bool serving = false;  // the accept loop is running
  bool shutdownDone = false;

  void add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    conns.insert(c);
  }
  void remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }
};

namespace {

using State = Server::State;

asio::awaitable<void> writeRaw(beast::tcp_stream& stream, std::string_view bytes, std::chrono::nanoseconds timeout) {
  error_code ec;
  stream.expires_after(timeout);
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// Closes after an answer while the peer may still be sending (an unread body, a refused
// header): stop sending, drain what comes for a short while so that the peer reads the answer
// instead of a reset, then close.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::milliseconds(500));
  std::array<char, 16 * 1024> junk;
  std::size_t total = 0;
  while (total < (8u << 20)) {
    auto n = co_await stream.async_read_some(asio::buffer(junk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  stream.close();
}

void closeNow(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

asio::awaitable<void> session(std::shared_ptr<State> st, std::shared_ptr<Conn> c, HandlerPtr handler) {
  struct Unregister {
    std::shared_ptr<State> st;
    std::shared_ptr<Conn> c;
    ~Unregister() {
      c->cancel();
      st->remove(c);
    }
  } unregister{st, c};

  const auto& opts = st->opts;
  auto& stream = c->stream;
  beast::flat_buffer buf(opts.maxHeaderBytes + 64 * 1024);
  error_code ec;
  bool first = true;
  // The first request's header must arrive within the header time-out from the accept.
  stream.expires_after(opts.readHeaderTimeout);

  for (;;) {
    // Wait for the first byte of the next request (idle time-out between requests).
    if (buf.size() == 0) {
      if (!first) {
        if (st->shuttingDown.load()) break;
        c->phase = Conn::Phase::Idle;
        stream.expires_after(opts.idleTimeout);
      }
      auto n = co_await stream.async_read_some(buf.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // closed by the peer, idle time-out, or shutdown
      buf.commit(n);
    }
    if (!first) stream.expires_after(opts.readHeaderTimeout);
    c->phase = Conn::Phase::Active;

    Request req;
    RequestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes + 1));
    parser.body_limit(boost::none);  // set once the framing is known
    co_await bhttp::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await writeRaw(stream, kHeaderTooLarge, opts.writeTimeout);
      co_await lingeringClose(stream);
      break;
    }
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::bad_descriptor) {
        break;  // the peer went away, was too slow, or the server is dropping the connection
      }
      co_await writeRaw(stream, kBadRequest, opts.writeTimeout);
      co_await lingeringClose(stream);
      break;
    }

    if (!splitTarget(req.target, req.rawPath, req.rawQuery) || !unescapePath(req.rawPath, req.path)) {
      co_await writeRaw(stream, kBadRequest, opts.writeTimeout);
      co_await lingeringClose(stream);
      break;
    }
    bool tooLarge = false;
    if (parser.chunked()) {
      req.contentLength = -1;
      parser.body_limit(opts.maxBodyBytes);
    } else if (auto len = parser.content_length()) {
      req.contentLength = static_cast<std::int64_t>(std::min<std::uint64_t>(*len, INT64_MAX));
      tooLarge = *len > opts.maxBodyBytes;
    }
    req.remoteAddr = c->remote;
    req.ctx = c->ctx;
    bool keepAlive = parser.keep_alive();

    if (!tooLarge && !parser.is_done()) {
      if (req.version >= 11 && equalFold(req.header.get("Expect"), "100-continue")) {
        co_await writeRaw(stream, kContinue, opts.writeTimeout);
      }
      stream.expires_after(opts.readBodyTimeout);
      co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::body_limit) {
        tooLarge = true;
        ec = {};
      } else if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                 ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        break;
      } else if (ec) {
        co_await writeRaw(stream, kBadRequest, opts.writeTimeout);
        co_await lingeringClose(stream);
        break;
      }
    }
    if (tooLarge) {
      req.bodyTooLarge = true;
      req.body.clear();
      keepAlive = false;  // the rest of the body was not read
    }

    // The handler runs without a transport time-out; its own work is bounded by its deadlines.
    stream.expires_never();
    ResponseBuffer w;
    bool faulted = false;
    try {
      co_await handler->ServeHTTP(w, req);
    } catch (...) {
      faulted = true;  // logged by the access log; no answer is sent
    }
    if (faulted) break;

    const int status = w.status();
    bhttp::response<bhttp::string_body> res;
    res.version(req.version);
    res.result(static_cast<unsigned>(status));
    for (const auto& [k, v] : w.headers()) {
      if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding")) continue;
      if (equalFold(k, "Connection")) {
        if (equalFold(v, "close")) keepAlive = false;
        continue;
      }
      res.insert(k, v);
    }
    if (st->shuttingDown.load()) keepAlive = false;
    res.keep_alive(keepAlive);
    if (bodyAllowedForStatus(status)) {
      res.content_length(w.body().size());
      // A HEAD answer carries the length of the body it would have had, and no body.
      if (req.method != "HEAD") res.body() = std::move(w.body());
    }
    stream.expires_after(opts.writeTimeout);
    co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!keepAlive) {
      if (tooLarge || buf.size() > 0) {
        co_await lingeringClose(stream);
      } else {
        closeNow(stream);
      }
      break;
    }
    first = false;
  }
  closeNow(stream);
  handler.reset();  // before the connection is unregistered: Shutdown's caller may count on it
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> st, std::string addr) {
  log::info().str("addr", addr).msg("HTTP server started");
  HandlerPtr handler = st->handler;
  std::chrono::milliseconds backoff{0};
  std::optional<Error> failure;
  for (;;) {
    tcp::socket socket(asio::make_strand(st->io));
    error_code ec;
    co_await st->acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (st->shuttingDown.load()) break;
    if (ec) {
      if (isTemporaryAcceptError(ec)) {
        // Out of descriptors or memory, or a connection aborted before it was accepted: pause
        // and go on.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        log::warn().err(ec.message()).dur("backoff", backoff).msg("HTTP accept failed, retrying");
        asio::steady_timer t(st->acceptStrand, backoff);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      failure = Error("accept tcp " + addr + ": " + ec.message());
      break;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(socket));
    c->remote = remoteText(c->stream.socket());
    std::tie(c->ctx, c->cancel) = st->root.withCancel();
    st->add(c);
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, session(st, c, handler), asio::detached);
  }
  if (failure) log::error().err(*failure).msg("HTTP server stopped unexpectedly");
  handler.reset();
  error_code ec;
  st->acceptor->close(ec);
  std::lock_guard lk(st->mu);
  st->serving = false;
  st->cv.notify_all();
}

}  // namespace

// ---------- server ----------

Server::Server(asio::io_context& io, HandlerPtr handler, ServerOptions options)
    : state_(std::make_shared<State>(io, std::move(handler), options)) {}

Server::~Server() {
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  (void)Shutdown(ctx);
}

void Server::Serve(Listener listener, std::string addr) {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    if (st->serving || st->acceptor || st->shutdownDone) throw std::logic_error("http: Serve called twice");
    st->serving = true;
  }
  st->acceptor = std::make_unique<tcp::acceptor>(std::move(listener.impl_->acceptor));
  asio::co_spawn(st->acceptStrand, acceptLoop(st, std::move(addr)), asio::detached);
}

std::size_t Server::connections() const {
  std::lock_guard lk(state_->mu);
  return state_->conns.size();
}

Status Server::Shutdown(const Context& ctx) {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    if (st->shutdownDone) return ok();
  }
  st->shuttingDown.store(true);

  // Stop accepting.
  asio::post(st->acceptStrand, [st] {
    error_code ec;
    if (st->acceptor) st->acceptor->cancel(ec);
  });
  // Close the idle connections; the busy ones close themselves after their answer (they test
  // the flag raised above), new ones within their header time-out.
  {
    std::lock_guard lk(st->mu);
    for (const auto& c : st->conns) {
      asio::post(c->stream.get_executor(), [c] {
        if (c->phase == Conn::Phase::Idle) closeNow(c->stream);
      });
    }
  }

  auto hook = ctx.onCancel([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return (st->conns.empty() && !st->serving) || ctx.done(); });
  const bool drained = st->conns.empty() && !st->serving;
  if (!drained) {
    // The deadline passed: drop what is left. Handlers see their request context cancelled.
    for (const auto& c : st->conns) {
      // Close first, on the connection's strand: a handler woken by the cancellation finds its
      // connection gone and cannot answer any more.
      asio::post(c->stream.get_executor(), [c] {
        closeNow(c->stream);
        c->cancel();
      });
    }
  }
  st->cancelRoot();
  st->handler.reset();
  st->shutdownDone = true;
  lk.unlock();
  hook.reset();
  if (drained) return ok();
  if (auto e = ctx.err(); !e) return e;
  return fail(canceledError());
}

}  // namespace vask::http
