#include "http/server.hpp"

#include <algorithm>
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
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/address.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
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

// A decimal port must be 0..65535 (the resolver would wrap a larger one); a service name is
// left to the resolver.
bool validPort(std::string_view port) {
  if (port.empty()) return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return true;
  return port.size() <= 5 && std::stoul(std::string(port)) <= 65535;
}

}  // namespace

Result<Listener> Listen(asio::io_context& io, std::string_view address) {
  auto hostPort = splitHostPort(address);
  if (!hostPort) return std::unexpected(listenError(address, hostPort.error().text()));
  const auto& [host, port] = *hostPort;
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

bool isTokenChar(unsigned char c) {
  // RFC 9110 tchar
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Writes the status line and header of an answer. Fields with an invalid name, and the framing
// fields the server sets itself (Content-Length, Transfer-Encoding, Connection), are left out;
// CR and LF in a value become spaces, so no field can inject another. A body is framed by
// Content-Length (a HEAD answer carries the length the body would have had); 1xx, 204 and 304
// answers have no body.
void serializeHead(int status, const Headers& headers, std::size_t bodySize, bool keepAlive, unsigned version,
                   std::string& out) {
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason.empty() || reason == "<unknown-status>") {
    out += "status code ";
    out += std::to_string(status);
  } else {
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  for (const auto& [k, v] : headers) {
    if (k.empty() ||
        !std::all_of(k.begin(), k.end(), [](char ch) { return isTokenChar(static_cast<unsigned char>(ch)); })) {
      continue;
    }
    if (equalFoldASCII(k, "Content-Length") || equalFoldASCII(k, "Transfer-Encoding") ||
        equalFoldASCII(k, "Connection"))
      continue;
    out += k;
    out += ": ";
    auto start = out.size();
    out += v;
    for (auto i = start; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out += "\r\n";
  }
  if (bodyAllowedForStatus(status)) {
    out += "Content-Length: ";
    out += std::to_string(bodySize);
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A connection's read buffer keeps this much capacity between requests.
constexpr std::size_t kReadBufferKept = 64 * 1024;

}  // namespace

// ---------- server state ----------

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kNever = INT64_MAX;

std::int64_t nowTicks() {
  return Clock::now().time_since_epoch().count();
}

// One connection. Its socket and phase are used on the connection's strand only; its deadline
// is written there and read by the server's sweeper.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::string remote;
  std::string peer;  // the peer address's bytes when its connections are counted, else empty
  Context ctx;
  CancelFn cancel;
  // Phase, used by Shutdown to pick the idle connections.
  enum class Phase { New, Idle, Active } phase = Phase::New;
  // When the current read or write must have finished (steady-clock ticks; kNever for none).
  // A plain store per step instead of a timer per operation: the sweeper closes the socket of
  // a connection past its deadline, which ends the pending operation.
  std::atomic<std::int64_t> deadline{kNever};

  void expiresAfter(std::chrono::nanoseconds d) {
    deadline.store(nowTicks() + std::chrono::duration_cast<Clock::duration>(d).count(), std::memory_order_relaxed);
  }
  void expiresNever() { deadline.store(kNever, std::memory_order_relaxed); }
};

struct Server::State {
  State(asio::io_context& io, HandlerPtr h, ServerOptions o)
      : io(io),
        handler(std::move(h)),
        opts(o),
        acceptStrand(asio::make_strand(io)),
        sweepStrand(asio::make_strand(io)) {
    std::tie(root, cancelRoot) = Context::background().withCancel();
  }

  asio::io_context& io;
  HandlerPtr handler;
  ServerOptions opts;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  asio::strand<asio::io_context::executor_type> sweepStrand;
  std::unique_ptr<tcp::acceptor> acceptor;  // used on acceptStrand only
  std::atomic<bool> shuttingDown{false};
  Context root;
  CancelFn cancelRoot;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::unordered_map<std::string, std::size_t> perPeer;  // open connections of each counted peer
  bool serving = false;                                  // the accept loop is running
  bool shutdownDone = false;

  void add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    conns.insert(c);
  }
  std::size_t connections() {
    std::lock_guard lk(mu);
    return conns.size();
  }
  void remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    if (!c->peer.empty()) {
      if (auto it = perPeer.find(c->peer); it != perPeer.end() && --it->second == 0) perPeer.erase(it);
    }
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }
};

namespace {

using State = Server::State;

void closeNow(Conn& c) {
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.close(ec);
}

asio::awaitable<void> writeRaw(Conn& c, std::string_view bytes, std::chrono::nanoseconds timeout) {
  error_code ec;
  c.expiresAfter(timeout);
  co_await asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// Closes after an answer while the peer may still be sending (an unread body, a refused
// header): stop sending, drain what comes for a short while so that the peer reads the answer
// instead of a reset, then close.
asio::awaitable<void> lingeringClose(Conn& c) {
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  c.expiresAfter(std::chrono::milliseconds(500));
  std::array<char, 16 * 1024> junk;
  std::size_t total = 0;
  while (total < (8u << 20)) {
    auto n = co_await c.socket.async_read_some(asio::buffer(junk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  c.socket.close(ec);
}

// Ends of a read that mean "the peer went away, was too slow, or the server dropped the
// connection": the connection is closed without an answer.
bool isGone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected;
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
  auto& sock = c->socket;
  beast::flat_buffer buf(opts.maxHeaderBytes + 64 * 1024);
  std::string out;  // the status line and header of each answer
  error_code ec;
  bool first = true;
  // The first request's header must arrive within the header time-out from the accept.
  c->expiresAfter(opts.readHeaderTimeout);

  for (;;) {
    // Wait for the first bytes of the next request (idle time-out between requests).
    if (buf.size() == 0) {
      if (!first) {
        if (st->shuttingDown.load()) break;
        c->phase = Conn::Phase::Idle;
        c->expiresAfter(opts.idleTimeout);
      }
      auto n = co_await sock.async_read_some(buf.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // closed by the peer, idle time-out, or shutdown
      buf.commit(n);
    }
    c->phase = Conn::Phase::Active;

    Request req;
    RequestParser parser(req, opts.maxHeaderFields);
    parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes + 1));
    parser.body_limit(boost::none);  // set once the framing is known
    // Most headers arrive whole with their first bytes: parse what is buffered, and read on
    // (within the header time-out) only when the header is not complete yet.
    buf.consume(parser.put(buf.data(), ec));
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (!first) c->expiresAfter(opts.readHeaderTimeout);
      co_await bhttp::async_read_header(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await writeRaw(*c, kHeaderTooLarge, opts.writeTimeout);
      co_await lingeringClose(*c);
      break;
    }
    if (ec) {
      if (isGone(ec)) break;
      co_await writeRaw(*c, kBadRequest, opts.writeTimeout);
      co_await lingeringClose(*c);
      break;
    }

    // The header is in `req` now: a buffer that grew to read a large one is not kept while the
    // body is awaited or the connection idles.
    if (buf.capacity() > kReadBufferKept) buf.shrink_to_fit();

    if (!splitTarget(req.target, req.rawPath, req.rawQuery) || !unescapePath(req.rawPath, req.path)) {
      co_await writeRaw(*c, kBadRequest, opts.writeTimeout);
      co_await lingeringClose(*c);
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
      if (req.version >= 11 && equalFoldASCII(req.header.get("Expect"), "100-continue")) {
        co_await writeRaw(*c, kContinue, opts.writeTimeout);
      }
      c->expiresAfter(opts.readBodyTimeout);
      co_await bhttp::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::body_limit) {
        tooLarge = true;
        ec = {};
      } else if (ec) {
        if (isGone(ec)) break;
        co_await writeRaw(*c, kBadRequest, opts.writeTimeout);
        co_await lingeringClose(*c);
        break;
      }
    }
    if (tooLarge) {
      req.bodyTooLarge = true;
      req.body.clear();
      keepAlive = false;  // the rest of the body was not read
    }

    // The handler runs without a transport time-out; its own work is bounded by its deadlines.
    c->expiresNever();
    ResponseBuffer w;
    bool faulted = false;
    try {
      co_await handler->ServeHTTP(w, req);
    } catch (...) {
      faulted = true;  // logged by the access log; no answer is sent
    }
    if (faulted) break;

    if (st->shuttingDown.load()) keepAlive = false;
    for (const auto& [k, v] : w.headers()) {
      if (equalFoldASCII(k, "Connection") && equalFoldASCII(v, "close")) keepAlive = false;
    }
    const bool sendBody = req.method != "HEAD" && bodyAllowedForStatus(w.status()) && !w.body().empty();
    serializeHead(w.status(), w.headers(), w.body().size(), keepAlive, req.version, out);
    c->expiresAfter(opts.writeTimeout);
    if (!sendBody) {
      co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(w.body())};
      co_await asio::async_write(sock, bufs, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
    if (!keepAlive) {
      if (tooLarge || buf.size() > 0) {
        co_await lingeringClose(*c);
      } else {
        closeNow(*c);
      }
      break;
    }
    first = false;
  }
  closeNow(*c);
  handler.reset();  // before the connection is unregistered: Shutdown's caller may count on it
}

// Closes the connections whose current read or write is past its deadline, every tick, until
// the server has shut down and its last connection is gone.
//
// The server's transport limits deliberately do not use net::OpTimer, the limit of the rest of
// the Asio code: a server holds many connections that mostly sit idle between requests, and each
// request takes several steps (header, body, answer) with a limit each. An OpTimer per step would
// insert and cancel a timer (and run its handler) for every step of every connection; here a step
// costs one relaxed store, and one timer serves them all. The price is precision: a limit ends
// up to one tick (timerResolution) late, which these limits tolerate. Closing the socket
// is also what an OpTimer's end would do here, as a cut-short read leaves the parser unusable.
asio::awaitable<void> sweepLoop(std::shared_ptr<State> st) {
  asio::steady_timer timer(st->sweepStrand);
  std::vector<std::shared_ptr<Conn>> late;
  for (;;) {
    timer.expires_after(st->opts.timerResolution);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto now = nowTicks();
    {
      std::lock_guard lk(st->mu);
      if (st->shutdownDone && st->conns.empty()) co_return;
      for (const auto& c : st->conns) {
        if (c->deadline.load(std::memory_order_relaxed) <= now) late.push_back(c);
      }
    }
    for (auto& c : late) {
      // Checked again on the connection's strand: it may have moved on to a new step.
      asio::post(c->socket.get_executor(), [c] {
        if (c->deadline.load(std::memory_order_relaxed) <= nowTicks()) closeNow(*c);
      });
    }
    late.clear();
  }
}

// The per-address limit: takes a place for the new connection's peer, or refuses it (false)
// when the peer has `maxConnectionsPerPeer` open already. Peers in `unlimitedPeers` and
// connections whose address cannot be read are not counted. Only the accept loop adds
// connections, so the count cannot grow between the test and the add.
bool admitPeer(State& st, Conn& c) {
  if (st.opts.maxConnectionsPerPeer == 0) return true;
  error_code ec;
  auto ep = c.socket.remote_endpoint(ec);
  if (ec) return true;
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string key;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    key.assign(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    auto b = address.to_v6().to_bytes();
    key.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }
  for (const auto& net : st.opts.unlimitedPeers) {
    if (net.contains(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())) return true;
  }
  {
    std::lock_guard lk(st.mu);
    auto& open = st.perPeer[key];
    if (open < st.opts.maxConnectionsPerPeer) {
      ++open;
      c.peer = std::move(key);
      return true;
    }
  }
  static log::Throttle refusals;
  refusals.warn()
      .str("addr", address.to_string())
      .i64("max", static_cast<std::int64_t>(st.opts.maxConnectionsPerPeer))
      .msg("HTTP connection refused: too many connections from one address");
  return false;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> st, std::string addr) {
  log::info().str("addr", addr).msg("HTTP server started");
  HandlerPtr handler = st->handler;
  std::chrono::milliseconds backoff{0};
  std::optional<Error> failure;
  // Connections refused for the connection limit since the last record, and when that was.
  std::uint64_t refused = 0;
  std::optional<Clock::time_point> refusalLoggedAt;
  while (!st->shuttingDown.load()) {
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
    // Only this loop adds connections: the count cannot grow between the test and the add.
    if (st->connections() >= st->opts.maxConnections) {
      socket.close(ignored);
      ++refused;
      const auto now = Clock::now();
      if (!refusalLoggedAt || now - *refusalLoggedAt >= std::chrono::seconds(1)) {
        log::warn()
            .i64("max", static_cast<std::int64_t>(st->opts.maxConnections))
            .i64("count", static_cast<std::int64_t>(refused))
            .msg("HTTP connection refused: too many connections");
        refused = 0;
        refusalLoggedAt = now;
      }
      continue;
    }
    auto c = std::make_shared<Conn>(std::move(socket));
    if (!admitPeer(*st, *c)) {
      c->socket.close(ignored);
      continue;
    }
    c->socket.set_option(tcp::no_delay(true), ignored);
    c->remote = remoteText(c->socket);
    std::tie(c->ctx, c->cancel) = st->root.withCancel();
    st->add(c);
    auto ex = c->socket.get_executor();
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
  asio::co_spawn(st->sweepStrand, sweepLoop(st), asio::detached);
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

  // Stop accepting: closing (not only cancelling) also ends an accept started after a pause.
  asio::post(st->acceptStrand, [st] {
    error_code ec;
    if (st->acceptor) st->acceptor->close(ec);
  });
  // Close the idle connections; the busy ones close themselves after their answer (they test
  // the flag raised above), new ones within their header time-out.
  {
    std::lock_guard lk(st->mu);
    for (const auto& c : st->conns) {
      asio::post(c->socket.get_executor(), [c] {
        if (c->phase == Conn::Phase::Idle) closeNow(*c);
      });
    }
  }

  WakeOnCancel wake(ctx, st->mu, st->cv);
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return (st->conns.empty() && !st->serving) || ctx.done(); });
  const bool drained = st->conns.empty() && !st->serving;
  // Whatever the deadline left, the listening socket is closed before Shutdown returns, so that
  // the port is free for whoever listens next (the close runs on the accept strand at once; a
  // stopped event loop never runs it, hence the bound, and on the loop's own thread it cannot).
  if (!drained && !st->io.get_executor().running_in_this_thread()) {
    st->cv.wait_for(lk, std::chrono::seconds(1), [&] { return !st->serving; });
  }
  if (!drained) {
    // The deadline passed: drop what is left. Handlers see their request context cancelled.
    for (const auto& c : st->conns) {
      // Close first, on the connection's strand: a handler woken by the cancellation finds its
      // connection gone and cannot answer any more.
      asio::post(c->socket.get_executor(), [c] {
        closeNow(*c);
        c->cancel();
      });
    }
  }
  st->cancelRoot();
  st->handler.reset();
  st->shutdownDone = true;
  lk.unlock();
  if (drained) return ok();
  if (auto e = ctx.err(); !e) return e;
  return fail(canceledError());
}

}  // namespace vask::http
