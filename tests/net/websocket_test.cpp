// The WebSocket dial: proxy choice, CONNECT tunnels, TLS verification, time limits.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "net/runtime.hpp"
#include "net/websocket.hpp"
#include "support/fake_sauc.hpp"

namespace vask::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// --- proxy choice ---

TEST(ProxyFromEnvironment, Table) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::string scheme;
    std::string host;
    std::uint16_t port;
    std::string want;
  } cases[] = {
      {"no proxy set", {}, "wss", "sauc.example.com", 443, ""},
      {"ws uses HTTP_PROXY", {{"HTTP_PROXY", "http://p:3128"}}, "ws", "a.example.com", 80, "http://p:3128"},
      {"lower-case name", {{"http_proxy", "p:3128"}}, "ws", "a.example.com", 80, "p:3128"},
      {"upper case wins", {{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:1"}}, "ws", "a.example.com", 80, "upper:1"},
      {"wss uses HTTPS_PROXY", {{"HTTPS_PROXY", "s:1"}, {"HTTP_PROXY", "h:1"}}, "wss", "a.example.com", 443, "s:1"},
      {"wss ignores HTTP_PROXY", {{"HTTP_PROXY", "h:1"}}, "wss", "a.example.com", 443, ""},
      {"localhost is never proxied", {{"HTTPS_PROXY", "s:1"}}, "wss", "localhost", 443, ""},
      {"loopback is never proxied", {{"HTTPS_PROXY", "s:1"}}, "wss", "127.0.0.1", 443, ""},
      {"IPv6 loopback is never proxied", {{"HTTPS_PROXY", "s:1"}}, "wss", "::1", 443, ""},
      {"NO_PROXY *", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "*"}}, "wss", "a.example.com", 443, ""},
      {"domain matches itself", {{"HTTPS_PROXY", "s:1"}, {"no_proxy", "example.com"}}, "wss", "example.com", 443, ""},
      {"domain matches subdomains",
       {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "x.org, example.com"}},
       "wss",
       "a.example.com",
       443,
       ""},
      {"domain does not match a longer name",
       {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "example.com"}},
       "wss",
       "notexample.com",
       443,
       "s:1"},
      {"leading dot: subdomains only",
       {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", ".example.com"}},
       "wss",
       "example.com",
       443,
       "s:1"},
      {"leading dot matches a subdomain",
       {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", ".example.com"}},
       "wss",
       "a.example.com",
       443,
       ""},
      {"wildcard dot", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "*.example.com"}}, "wss", "a.example.com", 443, ""},
      {"case does not matter",
       {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "Example.COM"}},
       "wss",
       "API.example.com",
       443,
       ""},
      {"entry with the port", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "example.com:443"}}, "wss", "example.com", 443, ""},
      {"entry with another port",
       {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "example.com:8443"}},
       "wss",
       "example.com",
       443,
       "s:1"},
      {"CIDR range", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "wss", "10.1.2.3", 443, ""},
      {"outside the CIDR range", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "wss", "11.0.0.1", 443, "s:1"},
      {"IP entry", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "192.168.1.5"}}, "wss", "192.168.1.5", 443, ""},
      {"IPv6 entry", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "[2001:db8::1]:443"}}, "wss", "2001:db8::1", 443, ""},
      {"a name never matches an IP entry",
       {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "192.168.1.5"}},
       "wss",
       "example.com",
       443,
       "s:1"},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(proxyFromEnvironment(c.scheme, c.host, c.port, get), c.want) << c.name;
  }
}

// --- helpers ---

template <class T>
T run(Runtime& rt, asio::awaitable<T> op) {
  return asio::co_spawn(rt.io(), std::move(op), asio::use_future).get();
}

WebSocketDialResult dial(Runtime& rt, std::string url, WebSocketDialOptions opts, Context ctx = Context::background()) {
  auto strand = asio::make_strand(rt.io());
  return run(rt, dialWebSocket(strand, ctx, std::move(url), std::move(opts)));
}

Result<std::string> readOne(Runtime&, const std::shared_ptr<WebSocketConn>& c,
                            std::chrono::steady_clock::duration timeout = {}) {
  return asio::co_spawn(c->executor(), c->read(timeout), asio::use_future).get();
}

Status writeOne(Runtime&, const std::shared_ptr<WebSocketConn>& c, std::string m) {
  return asio::co_spawn(c->executor(), c->write(std::move(m), 5s), asio::use_future).get();
}

WebSocketDialOptions saucOptions(const std::string& id) {
  WebSocketDialOptions o;
  o.headers = {{"X-Api-Resource-Id", "r"}, {"X-Api-Access-Key", "k"}, {"X-Api-App-Key", "a"}, {"X-Api-Connect-Id", id}};
  o.proxy = "";
  return o;
}

// A CONNECT proxy on loopback that records the requests and pipes the tunnel.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string refuse = "") : refuse_(std::move(refuse)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConnectProxy() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      error_code ec;
      auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }
  static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[8192];
    for (;;) {
      error_code ec;
      auto n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    error_code ec;
    asio::streambuf buf;
    auto n = co_await asio::async_read_until(*client, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    {
      std::lock_guard lk(mu_);
      requests_.push_back(head);
    }
    if (!refuse_.empty()) {
      std::string answer = "HTTP/1.1 " + refuse_ + "\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    auto line = head.substr(0, head.find("\r\n"));
    auto target = line.substr(8, line.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
    auto colon = target.rfind(':');
    auto upstream = std::make_shared<tcp::socket>(io_);
    tcp::endpoint ep(asio::ip::make_address(target.substr(0, colon)),
                     static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    co_await upstream->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(ok), asio::redirect_error(asio::use_awaitable, ec));
    asio::co_spawn(io_, pipe(client, upstream), asio::detached);
    asio::co_spawn(io_, pipe(upstream, client), asio::detached);
  }

  std::string refuse_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class WebSocketDialTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
  test::FakeSauc fake;
};

TEST_F(WebSocketDialTest, DirectDialSendsHeadersAndKeepsTheAnswer) {
  auto c = dial(rt, fake.url() + "?x=1", saucOptions("dial-1"));
  ASSERT_TRUE(c.has_value()) << c.error().error.text();
  EXPECT_EQ((*c)->answer().status, 101u);
  EXPECT_EQ((*c)->answer().statusText, "101 Switching Protocols");
  EXPECT_EQ((*c)->answer().header("x-tt-logid"), "logid-dial-1");
  auto rec = fake.stream("dial-1");
  EXPECT_EQ(rec.target, "/api/v3/sauc/bigmodel?x=1");
  EXPECT_EQ(rec.headers["host"], "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(rec.headers.count("user-agent"), 0u);
  (*c)->close();
  EXPECT_TRUE(fake.waitFor("dial-1", [](const test::FakeSauc::Stream& s) { return s.ended; }));
  EXPECT_FALSE(readOne(rt, *c).has_value());
}

TEST_F(WebSocketDialTest, TunnelsThroughAConnectProxy) {
  ConnectProxy proxy;
  auto opts = saucOptions("via-proxy");
  opts.proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  auto c = dial(rt, fake.url(), opts);
  ASSERT_TRUE(c.has_value()) << c.error().error.text();
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto authority = "127.0.0.1:" + std::to_string(fake.port());
  EXPECT_TRUE(reqs[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << reqs[0];  // user:p@ss
  EXPECT_EQ(fake.stream("via-proxy").headers["x-api-connect-id"], "via-proxy");
  // The tunnel carries the messages.
  ASSERT_TRUE(writeOne(rt, *c, std::string("\x11\x11\x11\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)).has_value());
}

TEST_F(WebSocketDialTest, ProxyRefusal) {
  ConnectProxy proxy("407 Proxy Authentication Required");
  auto opts = saucOptions("refused-by-proxy");
  opts.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  auto c = dial(rt, fake.url(), opts);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().error.text(), "proxyconnect: proxy refused the tunnel: 407 Proxy Authentication Required");
  EXPECT_FALSE(c.error().answer.has_value());

  opts.proxy = "socks5://127.0.0.1:1080";
  c = dial(rt, fake.url(), opts);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().error.text(), "proxy scheme \"socks5\" is not supported");
}

TEST_F(WebSocketDialTest, RefusedUpgradeKeepsTheAnswer) {
  fake.script("refused", {.mode = test::FakeSauc::Mode::RefuseHandshake, .refuseStatus = 403});
  auto c = dial(rt, fake.url(), saucOptions("refused"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().error.text(), "websocket: bad handshake");
  ASSERT_TRUE(c.error().answer.has_value());
  EXPECT_EQ(c.error().answer->status, 403u);
  EXPECT_EQ(c.error().answer->statusText, "403 Forbidden");
  EXPECT_EQ(c.error().answer->header("X-Tt-Logid"), "logid-refused");
}

TEST_F(WebSocketDialTest, TimeLimits) {
  // The dial limit, while the upgrade stays unanswered.
  fake.script("held", {.mode = test::FakeSauc::Mode::HoldHandshake});
  auto opts = saucOptions("held");
  opts.timeout = 200ms;
  auto c = dial(rt, fake.url(), opts);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().error.text(), "i/o timeout (no connection and handshake within 200ms)");
  EXPECT_TRUE(c.error().error.is(ErrorKind::Timeout));

  // A deadline of the caller's that comes first.
  auto [ctx, cancel] = Context::background().withTimeout(100ms);
  c = dial(rt, fake.url(), saucOptions("held"), ctx);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().error.text(), "context deadline exceeded");
  cancel();

  // A read limit closes the connection.
  fake.script("silent", {.mode = test::FakeSauc::Mode::Silent});
  auto s = dial(rt, fake.url(), saucOptions("silent"));
  ASSERT_TRUE(s.has_value());
  auto r = readOne(rt, *s, 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "i/o timeout");
  EXPECT_TRUE((*s)->closed());
  EXPECT_TRUE(fake.waitFor("silent", [](const test::FakeSauc::Stream& st) { return st.ended; }));
}

TEST_F(WebSocketDialTest, MalformedURLs) {
  for (std::string url : {"http://127.0.0.1/x", "ws://", "not a url", "wss://user@host/x", "ws://127.0.0.1:0/x"}) {
    auto c = dial(rt, url, saucOptions("bad-url"));
    ASSERT_FALSE(c.has_value()) << url;
    EXPECT_TRUE(c.error().error.text().starts_with("malformed ws or wss URL")) << c.error().error.text();
  }
}

// A control character in a header would split the upgrade request: nothing is sent.
TEST_F(WebSocketDialTest, HeaderFieldsWithControlCharactersAreRefused) {
  for (std::string value :
       std::initializer_list<std::string>{"x\r\nX-In: 1", "x\n", "tab\t", std::string("nul\0", 4)}) {
    auto opts = saucOptions("hdr");
    opts.headers.push_back({"X-Extra", value});
    auto c = dial(rt, fake.url(), opts);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().error.text(), "websocket: invalid header field \"X-Extra\"");
  }
  auto opts = saucOptions("hdr");
  opts.headers.push_back({"X-Bad:Name", "v"});
  EXPECT_FALSE(dial(rt, fake.url(), opts).has_value());
  EXPECT_EQ(fake.stream("hdr").connections, 0);
}

// --- TLS ---

struct Certificate {
  std::string certPEM;
  std::string keyPEM;
};

// A self-signed certificate for the given subjectAltName ("DNS:localhost,IP:127.0.0.1").
Certificate makeCertificate(const char* san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vask test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto toString = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* c = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, x);
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  Certificate out{toString(c), toString(k)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// A TLS WebSocket echo server that records the server name each client asked for.
class TLSEchoServer {
 public:
  explicit TLSEchoServer(const Certificate& cert) : tls_(ssl::context::tls_server) {
    tls_.use_certificate_chain(asio::buffer(cert.certPEM));
    tls_.use_private_key(asio::buffer(cert.keyPEM), ssl::context::pem);
    SSL_CTX_set_tlsext_servername_arg(tls_.native_handle(), this);
    SSL_CTX_set_tlsext_servername_callback(
        tls_.native_handle(), +[](SSL* s, int*, void* arg) -> int {
          auto* self = static_cast<TLSEchoServer*>(arg);
          const char* n = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
          std::lock_guard lk(self->mu_);
          self->names_.push_back(n ? n : "");
          return SSL_TLSEXT_ERR_OK;
        });
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TLSEchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> serverNames() {
    std::lock_guard lk(mu_);
    return names_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      error_code ec;
      auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(s), tls_);
    error_code ec;
    co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    for (;;) {
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ws.binary(true);
      co_await ws.async_write(buf.data(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  ssl::context tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

TEST(WebSocketTLS, VerifiesTheServer) {
  Runtime rt{2, 1};
  auto good = makeCertificate("DNS:localhost,IP:127.0.0.1");
  auto other = makeCertificate("DNS:other.example");
  TLSEchoServer server(good);
  TLSEchoServer wrongName(other);
  auto port = std::to_string(server.port());

  WebSocketDialOptions trusting;
  trusting.proxy = "";
  trusting.extraRootCAs = good.certPEM;
  trusting.readMessageMax = 1024;

  // Trusted and matching: by name (with SNI) and by IP address (without).
  auto c = dial(rt, "wss://localhost:" + port + "/echo", trusting);
  ASSERT_TRUE(c.has_value()) << c.error().error.text();
  ASSERT_TRUE(writeOne(rt, *c, "ping").has_value());
  EXPECT_EQ(readOne(rt, *c), "ping");
  // Messages above the read limit fail the read.
  ASSERT_TRUE(writeOne(rt, *c, std::string(2000, 'x')).has_value());
  EXPECT_FALSE(readOne(rt, *c).has_value());
  auto byIP = dial(rt, "wss://127.0.0.1:" + port + "/echo", trusting);
  ASSERT_TRUE(byIP.has_value()) << byIP.error().error.text();
  EXPECT_EQ(server.serverNames(), (std::vector<std::string>{"localhost", ""}));

  // The system store alone does not know the test CA.
  WebSocketDialOptions systemOnly;
  systemOnly.proxy = "";
  auto untrusted = dial(rt, "wss://localhost:" + port + "/echo", systemOnly);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().error.text().starts_with("tls handshake: ")) << untrusted.error().error.text();

  // A trusted certificate for another name is refused.
  WebSocketDialOptions trustingOther = trusting;
  trustingOther.extraRootCAs = other.certPEM;
  auto mismatch = dial(rt, "wss://localhost:" + std::to_string(wrongName.port()) + "/echo", trustingOther);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().error.text().starts_with("tls handshake: ")) << mismatch.error().error.text();
}

}  // namespace
}  // namespace vask::net
