/*
 * Opens client WebSocket connections over TCP or TLS, directly or through an HTTP proxy, and reads
 * and writes whole messages on them with time limits. dialWebSocket checks the URL and headers,
 * picks the proxy and starts dialWith on the given executor, where a Conn resolves, connects,
 * tunnels, does the TLS handshake and then the WebSocket one. Limits and cancellation work by
 * closing the socket, which fails the step under way; the code after each step then finds out why.
 * Socket and dial state have no lock, so the executor must run its handlers one at a time, as a
 * strand does.
 */
#include "net/websocket.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <mutex>
#include <ranges>

#include "core/text.hpp"
#include "net/async.hpp"

namespace vask::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, hence the cast to unsigned char before the call.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The client TLS context with the system CA store: built once, shared by every connection
// (an ssl::context may create streams from several threads at once).
std::shared_ptr<ssl::context> makeTLSContext(const std::string& extraRootCAs) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  // This checks the certificate chain; the host name is checked per connection, in dialSteps.
  ctx->set_verify_mode(ssl::verify_peer);
  // Extra roots are added to the system store and do not replace it.
  if (!extraRootCAs.empty()) ctx->add_certificate_authority(asio::buffer(extraRootCAs));
  return ctx;
}

std::shared_ptr<ssl::context> tlsContext(const std::string& extraRootCAs) {
  // A context with extra roots is built anew for each dial, so those roots do not leak into the
  // shared context that other connections use.
  if (!extraRootCAs.empty()) return makeTLSContext(extraRootCAs);
  static std::once_flag once;
  static std::shared_ptr<ssl::context> shared;
  std::call_once(once, [] { shared = makeTLSContext({}); });
  return shared;
}

struct Endpoint {
  bool secure = false;
  std::string host;      // without brackets
  std::string hostPort;  // as written in the Host header
  std::uint16_t port = 0;
  std::string target;  // path and query
};

Result<Endpoint> parseWebSocketURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return fail("malformed ws or wss URL: " + u.error().message());
  Endpoint ep;
  auto scheme = lower(u->scheme());
  if (scheme == "ws") {
    ep.secure = false;
  } else if (scheme == "wss") {
    ep.secure = true;
  } else {
    return fail("malformed ws or wss URL: scheme must be ws or wss");
  }
  if (!u->has_authority() || u->encoded_host().empty()) return fail("malformed ws or wss URL: missing host");
  if (u->has_userinfo()) return fail("malformed ws or wss URL: user information is not supported");
  ep.host = u->host_address();
  if (u->has_port()) {
    // port_number() gives 0 for a number that does not fit 16 bits as well, so ":70000" is refused
    // here together with ":0" and a bare ":".
    if (u->port().empty() || u->port_number() == 0) return fail("malformed ws or wss URL: invalid port");
    ep.port = u->port_number();
  } else {
    ep.port = ep.secure ? 443 : 80;
  }
  ep.hostPort = std::string(u->encoded_host_and_port());
  ep.target = std::string(u->encoded_path());
  if (ep.target.empty()) ep.target = "/";
  if (u->has_query()) ep.target += "?" + std::string(u->encoded_query());
  return ep;
}

struct ProxyURL {
  std::string host;
  std::uint16_t port = 0;
  std::string authorization;  // "Basic ..." or empty
};

Result<ProxyURL> parseProxyURL(std::string text) {
  // Without a scheme "proxy.local:3128" would be parsed as a URL of scheme "proxy.local", so the
  // prefix goes on before parsing.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = boost::urls::parse_uri(text);
  if (!u) return fail("invalid proxy address: " + u.error().message());
  if (lower(u->scheme()) != "http") return fail("proxy scheme \"" + std::string(u->scheme()) + "\" is not supported");
  if (u->encoded_host().empty()) return fail("invalid proxy address: missing host");
  ProxyURL p;
  p.host = u->host_address();
  p.port = u->has_port() ? u->port_number() : 80;
  if (p.port == 0) return fail("invalid proxy address: invalid port");
  // user() and password() undo percent-encoding, so the proxy gets the plain credentials: "u:p"
  // becomes "Basic dTpw". Without a password the colon still stands.
  if (u->has_userinfo()) p.authorization = "Basic " + base64Encode(u->user() + ":" + u->password());
  return p;
}

HandshakeAnswer toAnswer(const websocket::response_type& res) {
  HandshakeAnswer a;
  a.status = res.result_int();
  a.statusText = std::to_string(a.status) + " " + std::string(res.reason());
  // Repeated header names stay separate entries in the order received; HandshakeAnswer::header
  // returns the first of them.
  for (const auto& f : res) a.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return a;
}

// One connection: the WebSocket stream over TCP (NextLayer tcp::socket) or TLS over TCP.
template <class NextLayer>
class Conn final : public WebSocketConn, public std::enable_shared_from_this<Conn<NextLayer>> {
 public:
  // Chooses at compile time whether a TLS stream is built and the TLS handshake is run.
  static constexpr bool kSecure = !std::is_same_v<NextLayer, tcp::socket>;

  Conn(asio::any_io_executor ex, std::shared_ptr<ssl::context> tls)
      : ex_(ex),
        tls_(std::move(tls)),
        ws_(makeStream(ex, tls_.get())),
        resolver_(ex),
        dialTimer_(OpTimer::create(ex)),
        readTimer_(OpTimer::create(ex)),
        writeTimer_(OpTimer::create(ex)) {}

  asio::any_io_executor executor() const override { return ex_; }
  const HandshakeAnswer& answer() const override { return answer_; }
  bool closed() const override { return closed_.load(); }

  void close() override {
    // May be called from any thread: dispatch closes at once when already on the executor and
    // queues otherwise, and the captured pointer keeps the connection alive until then.
    asio::dispatch(ex_, [self = this->shared_from_this()] { self->closeNow(); });
  }

  // Returns one whole message. There is one read timer and one stream, so a second read must not
  // start before the first has ended; a write may run beside it.
  asio::awaitable<Result<std::string>> read(std::chrono::steady_clock::duration timeout) override {
    auto self = this->shared_from_this();  // keeps the stream alive across the wait
    if (closed_) co_return fail("use of closed network connection");
    armLimit(*readTimer_, timeout);
    beast::flat_buffer buf;
    error_code ec;
    co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    // Ask the timer before looking at ec: a limit that fired closed the socket, and ec would show
    // just an aborted operation. Even a message that arrived at that very moment is dropped,
    // because the connection is gone.
    if (readTimer_->disarm()) co_return fail(timeoutError());
    if (ec) co_return fail(ec.message());
    co_return beast::buffers_to_string(buf.data());
  }

  // The message is taken by value so that it lives in the coroutine frame until async_write has
  // finished with the buffer. As with reads, one write at a time.
  asio::awaitable<Status> write(std::string message, std::chrono::steady_clock::duration timeout) override {
    auto self = this->shared_from_this();
    if (closed_) co_return fail("use of closed network connection");
    armLimit(*writeTimer_, timeout);
    ws_.binary(true);
    error_code ec;
    co_await ws_.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
    if (writeTimer_->disarm()) co_return fail(timeoutError());
    if (ec) co_return fail(ec.message());
    co_return ok();
  }

  // The dial, on the connection's executor. `proxy` empty: direct.
  asio::awaitable<WebSocketDialResult> dial(Context ctx, Endpoint ep, std::optional<ProxyURL> proxy,
                                            const WebSocketDialOptions& options) {
    auto self = this->shared_from_this();
    // The callback is held by a timer that this object owns, so a strong pointer in it would form
    // a cycle and could keep the connection alive.
    std::weak_ptr<Conn> weak = self;
    // The caller's context or the dial's limit (zero: already passed) closes the socket, which
    // ends whichever step is under way.
    dialTimer_->arm(ctx, SteadyClock::now() + options.timeout, [weak](OpTimer::End) {
      if (auto s = weak.lock()) s->abortDial();
    });
    auto r = co_await dialSteps(ep, proxy, options);
    // Cleared before the timer is disarmed, so a callback that is already queued finds abortDial()
    // doing nothing and cannot close a connection that has just been opened. From here on the
    // dial's context has no hold on it.
    dialing_ = false;
    const auto ended = dialTimer_->disarm();
    if (!r) {
      // Report why the dial was cut short rather than the aborted operation's error.
      if (auto e = ctx.err(); !e) {
        // The context's error takes precedence over the time limit, and both replace the text of
        // the failed step. The server's answer, if there was one, stays in the error.
        r.error().error = e.error();
      } else if (ended == OpTimer::End::Limit) {
        r.error().error = Error(
            "i/o timeout (no connection and handshake within " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count()) + "ms)",
            ErrorKind::Timeout);
      }
      // Failures that did not come from the timer, such as a refused handshake, leave the socket
      // open until this call.
      closeNow();
      co_return std::unexpected(std::move(r.error()));
    }
    // dialSteps returns a null pointer on success; the real connection is put in here.
    co_return std::shared_ptr<WebSocketConn>(self);
  }

 private:
  static websocket::stream<NextLayer> makeStream(asio::any_io_executor ex, ssl::context* tls) {
    if constexpr (kSecure) {
      // The stream keeps a reference to the context's settings, and tls must not be null in this
      // branch; dialWith supplies it whenever kSecure is true.
      return websocket::stream<NextLayer>(ex, *tls);
    } else {
      return websocket::stream<NextLayer>(ex);
    }
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // A timed-out read or write cannot be resumed (the stream is then in an undefined state), so it
  // is not raced and cancelled: its limit closes the connection, which fails the operation. Zero:
  // no limit.
  void armLimit(OpTimer& timer, std::chrono::steady_clock::duration timeout) {
    std::weak_ptr<Conn> weak = this->shared_from_this();
    // The background context leaves the time limit as the one thing that can fire this timer. The
    // weak pointer avoids a cycle, as in dial().
    timer.arm(Context::background(), timeout, [weak](OpTimer::End) {
      if (auto s = weak.lock()) s->closeNow();
    });
  }

  void closeNow() {
    // The exchange lets the first caller through and turns later calls into no-ops, so limit,
    // cancellation and close() may all arrive here.
    if (closed_.exchange(true)) return;
    error_code ec;
    // During the name lookup the socket is not open yet, so closing it would end nothing; the
    // resolver has to be cancelled as well. Errors from shutdown and close are ignored, and no
    // WebSocket close frame is sent.
    resolver_.cancel();
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  void abortDial() {
    if (dialing_) closeNow();
  }

  using DialStep = std::expected<void, WebSocketDialError>;

  // For failures without an HTTP answer from the server; a refused WebSocket handshake builds its
  // error itself so as to attach the answer.
  static std::unexpected<WebSocketDialError> dialFail(std::string text) {
    return std::unexpected(WebSocketDialError{Error(std::move(text)), std::nullopt});
  }

  // Runs the steps in the order the layers need: TCP, proxy tunnel, TLS, WebSocket. Cleaning up
  // after a failure is left to dial().
  asio::awaitable<WebSocketDialResult> dialSteps(Endpoint ep, std::optional<ProxyURL> proxy,
                                                 const WebSocketDialOptions& options) {
    error_code ec;
    // With a proxy, just the proxy's name is looked up here; the target's name travels in the
    // CONNECT request and is left for the proxy to resolve.
    const std::string& connectHost = proxy ? proxy->host : ep.host;
    std::uint16_t connectPort = proxy ? proxy->port : ep.port;
    // Brackets keep an IPv6 address apart from the port, as in "[::1]:443".
    std::string where = (connectHost.find(':') != std::string::npos ? "[" + connectHost + "]" : connectHost) + ":" +
                        std::to_string(connectPort);

    auto endpoints = co_await resolver_.async_resolve(connectHost, std::to_string(connectPort),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    // A step can succeed while its completion is still queued behind closeNow(), leaving ec clear
    // although the dial was ended. Without this test async_connect would open the socket again
    // after the close. The same test follows each later step.
    if (!ec && closed_) ec = asio::error::operation_aborted;
    if (ec) co_return dialFail("dial tcp " + where + ": lookup " + connectHost + ": " + ec.message());
    co_await asio::async_connect(socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && closed_) ec = asio::error::operation_aborted;
    if (ec) co_return dialFail("dial tcp " + where + ": " + ec.message());
    // Turns off the delay for small packets. A failure does not end the dial: the next step
    // overwrites ec.
    socket().set_option(tcp::no_delay(true), ec);

    if (proxy) {
      if (auto r = co_await connectTunnel(ep, *proxy); !r) co_return std::unexpected(std::move(r.error()));
    }

    if constexpr (kSecure) {
      auto& stream = ws_.next_layer();
      error_code addrEc;
      // Used as a test: addrEc is set when the host is a name. Server name indication carries DNS
      // names, not IP addresses, so it is skipped for a literal address.
      asio::ip::make_address(ep.host, addrEc);
      if (addrEc && !SSL_set_tlsext_host_name(stream.native_handle(), ep.host.c_str())) {
        co_return dialFail("tls: cannot set server name");
      }
      // Ties the certificate to the target host, not to the proxy. Without it, any certificate
      // with a valid chain would be accepted, whatever name it was issued for.
      stream.set_verify_callback(ssl::host_name_verification(ep.host));
      co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && closed_) ec = asio::error::operation_aborted;
      if (ec) co_return dialFail("tls handshake: " + ec.message());
    }

    // A larger incoming message makes the read fail instead of growing its buffer further.
    ws_.read_message_max(options.readMessageMax);
    // Beast's own handshake and idle time-outs and its keep-alive pings are off; the timers of
    // this class set the limits instead.
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    HeaderFields headers = options.headers;
    // The decorator is stored in the stream and called during the handshake, so it holds its own
    // copy of the headers. It removes any User-Agent first, so that one from the caller survives,
    // and uses insert so that repeated names are sent as separate lines.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      for (const auto& h : headers) req.insert(h.name, h.value);
    }));
    websocket::response_type res;
    co_await ws_.async_handshake(res, ep.hostPort, ep.target, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && closed_) ec = asio::error::operation_aborted;
    if (ec) {
      // The server did answer, but not with a valid upgrade. Its status and headers go to the
      // caller, who can tell a 401 from a 503, for instance.
      if (ec == websocket::condition::handshake_failed) {
        co_return std::unexpected(WebSocketDialError{Error("websocket: bad handshake"), toAnswer(res)});
      }
      co_return dialFail("websocket handshake: " + ec.message());
    }
    answer_ = toAnswer(res);
    // The handshake's header lines (the access key among them) are not needed again: the
    // decorator holding them goes, half a KiB less for each open stream.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    co_return std::shared_ptr<WebSocketConn>();
  }

  // Asks the proxy for a raw connection to the target. After a 2xx answer the same socket carries
  // the target's bytes, and TLS or the WebSocket handshake starts on it as if it were direct.
  asio::awaitable<DialStep> connectTunnel(const Endpoint& ep, const ProxyURL& proxy) {
    std::string authority =
        (ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host) + ":" + std::to_string(ep.port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
    error_code ec;
    co_await http::async_write(socket(), req, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && closed_) ec = asio::error::operation_aborted;
    if (ec) co_return dialFail("proxyconnect: " + ec.message());
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(socket(), buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && closed_) ec = asio::error::operation_aborted;
    if (ec) co_return dialFail("proxyconnect: " + ec.message());
    const auto& res = parser.get();
    if (res.result_int() / 100 != 2) {
      co_return dialFail("proxyconnect: proxy refused the tunnel: " + std::to_string(res.result_int()) + " " +
                         std::string(res.reason()));
    }
    // The next layer reads from the socket, so bytes already in buf would be lost to it. None are
    // expected: in TLS and in WebSocket the client speaks first.
    if (buf.size() != 0) co_return dialFail("proxyconnect: proxy sent data before the tunnel was used");
    co_return DialStep{};
  }

  asio::any_io_executor ex_;
  // Must stay declared before ws_, whose initialiser takes the context from this member.
  std::shared_ptr<ssl::context> tls_;
  websocket::stream<NextLayer> ws_;
  tcp::resolver resolver_;
  std::shared_ptr<OpTimer> dialTimer_;
  // Reads and writes have a timer each so that one of either kind can be under way with its own
  // limit.
  std::shared_ptr<OpTimer> readTimer_;
  std::shared_ptr<OpTimer> writeTimer_;
  HandshakeAnswer answer_;
  // Atomic because closed() may be asked from other threads while the executor closes the
  // connection.
  std::atomic<bool> closed_{false};
  // True from construction until dialSteps has returned; it decides whether the dial timer may
  // still close the socket.
  bool dialing_ = true;
};

template <class NextLayer>
asio::awaitable<WebSocketDialResult> dialWith(asio::any_io_executor ex, Context ctx, Endpoint ep,
                                              std::optional<ProxyURL> proxy, WebSocketDialOptions options) {
  // Parameters are taken by value because this coroutine is spawned on another executor. Its frame
  // holds options, which dial() takes by reference, until the dial has ended.
  std::shared_ptr<ssl::context> tls;
  if constexpr (Conn<NextLayer>::kSecure) tls = tlsContext(options.extraRootCAs);
  auto conn = std::make_shared<Conn<NextLayer>>(ex, std::move(tls));
  co_return co_await conn->dial(std::move(ctx), std::move(ep), std::move(proxy), options);
}

// NO_PROXY matching, after Go's golang.org/x/net/http/httpproxy.
bool bypassProxy(std::string_view noProxy, std::string_view host, std::uint16_t port) {
  std::string h = lower(host);
  // Local hosts go direct before the list is looked at, so this holds with an empty NO_PROXY too.
  if (h == "localhost") return true;
  error_code ec;
  auto ip = asio::ip::make_address(h, ec);
  bool isIP = !ec;
  if (isIP && ip.is_loopback()) return true;
  if (noProxy.empty()) return false;
  for (auto part : std::views::split(noProxy, ',')) {
    std::string entry = lower(trim(std::string_view(part.begin(), part.end())));
    // Empty entries, as in "a,,b", are skipped, and so are malformed ones further down: a bad
    // entry does not stop the rest from being tried.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR range
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      // Host names are not resolved here, so a range can match just a host written as an IP
      // address.
      if (!isIP) continue;
      error_code nec;
      auto net = asio::ip::make_address(entry.substr(0, slash), nec);
      if (nec) continue;
      int bits = -1;
      try {
        bits = std::stoi(entry.substr(slash + 1));
      } catch (...) {
        continue;
      }
      auto bytesOf = [](const asio::ip::address& a) {
        std::vector<unsigned char> b;
        if (a.is_v4()) {
          auto v = a.to_v4().to_bytes();
          b.assign(v.begin(), v.end());
        } else {
          auto v = a.to_v6().to_bytes();
          b.assign(v.begin(), v.end());
        }
        return b;
      };
      auto nb = bytesOf(net);
      auto hb = bytesOf(ip);
      // An IPv4 address has 4 bytes and an IPv6 address 16, so mixed families do not match. The
      // bounds on bits, 0 to 32 or 0 to 128, also keep the index below inside the arrays.
      if (nb.size() != hb.size() || bits < 0 || bits > static_cast<int>(nb.size() * 8)) continue;
      bool match = true;
      for (int i = 0; i < bits && match; ++i) {
        int byte = i / 8;
        int mask = 0x80 >> (i % 8);
        match = (nb[static_cast<std::size_t>(byte)] & mask) == (hb[static_cast<std::size_t>(byte)] & mask);
      }
      if (match) return true;
      continue;
    }
    // host[:port], [ipv6]:port or a bare IPv6 address
    std::string entryHost = entry;
    std::string entryPort;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      entryHost = entry.substr(1, close - 1);
      // "[::1]:8443" gives host "::1" and port "8443".
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      // Reached with exactly one colon in the entry. "fe80::1" has several and stays whole, as an
      // address without a port.
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    // An entry without a port applies to every port.
    if (!entryPort.empty() && entryPort != std::to_string(port)) continue;
    error_code eec;
    auto entryIP = asio::ip::make_address(entryHost, eec);
    if (!eec) {
      // Addresses are compared as values, so different spellings of the same IPv6 address match.
      if (isIP && entryIP == ip) return true;
      continue;
    }
    if (isIP) continue;
    std::string domain = entryHost;
    // "*.example.com" becomes ".example.com" and matches subdomains alone. Plain "example.com" is
    // given a dot too, but also matches the host itself. The dot keeps "badexample.com" from
    // matching.
    if (domain.starts_with("*.")) domain.erase(0, 1);
    bool matchExact = domain.front() != '.';
    if (matchExact) domain.insert(0, ".");
    if (h.ends_with(domain) || (matchExact && h == std::string_view(domain).substr(1))) return true;
  }
  return false;
}

}  // namespace

// Names are compared without regard to ASCII case. An absent header and one with an empty value
// both give an empty string.
std::string HandshakeAnswer::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

// Returns the proxy's address as written in the environment, or an empty string for a direct
// connection. The text is not checked here; dialWebSocket hands it to parseProxyURL.
std::string proxyFromEnvironment(std::string_view scheme, std::string_view host, std::uint16_t port,
                                 const std::function<std::string(const char*)>& getenv) {
  auto any = [&](const char* upper, const char* lowerName) {
    // The upper-case name wins, but an empty value counts as unset and falls through to the
    // lower-case one.
    auto v = getenv(upper);
    return v.empty() ? getenv(lowerName) : v;
  };
  bool secure = scheme == "wss" || scheme == "https";
  std::string proxy = secure ? any("HTTPS_PROXY", "https_proxy") : any("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  if (bypassProxy(any("NO_PROXY", "no_proxy"), host, port)) return {};
  return proxy;
}

asio::awaitable<WebSocketDialResult> dialWebSocket(asio::any_io_executor ex, Context ctx, std::string url,
                                                   WebSocketDialOptions options) {
  // An ended context is reported before any parsing or network work.
  if (auto e = ctx.err(); !e) co_return std::unexpected(WebSocketDialError{e.error(), std::nullopt});
  auto ep = parseWebSocketURL(url);
  if (!ep) co_return std::unexpected(WebSocketDialError{ep.error(), std::nullopt});
  // Header values are copied into the request as they are: a CR or LF would end the field and
  // start another one of the sender's choosing, so any control character refuses the dial.
  for (const auto& h : options.headers) {
    auto bad = [](std::string_view s) {
      return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      });
    };
    // The name may not hold a space, tab or colon either, since a colon would end it early. A tab
    // inside a value is refused too, being a control character.
    if (h.name.empty() || bad(h.name) || h.name.find_first_of(" \t:") != std::string::npos || bad(h.value)) {
      co_return std::unexpected(
          WebSocketDialError{Error("websocket: invalid header field " + quote(h.name)), std::nullopt});
    }
  }
  std::string proxyText;
  // A proxy that is set but empty forces a direct connection; the environment is consulted just
  // when the option is absent.
  if (options.proxy) {
    proxyText = *options.proxy;
  } else {
    proxyText = proxyFromEnvironment(ep->secure ? "wss" : "ws", ep->host, ep->port, [](const char* name) {
      // getenv returns null for an unset variable, and a std::string must not be built from null.
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    });
  }
  std::optional<ProxyURL> proxy;
  if (!proxyText.empty()) {
    auto p = parseProxyURL(proxyText);
    if (!p) co_return std::unexpected(WebSocketDialError{p.error(), std::nullopt});
    proxy = std::move(*p);
  }
  // Every step runs on the connection's executor.
  if (ep->secure) {
    // The caller waits in its own coroutine while the dial runs on ex, and resumes on its own
    // executor with the result.
    co_return co_await asio::co_spawn(
        ex,
        dialWith<ssl::stream<tcp::socket>>(ex, std::move(ctx), std::move(*ep), std::move(proxy), std::move(options)),
        asio::use_awaitable);
  }
  co_return co_await asio::co_spawn(
      ex, dialWith<tcp::socket>(ex, std::move(ctx), std::move(*ep), std::move(proxy), std::move(options)),
      asio::use_awaitable);
}

}  // namespace vask::net
