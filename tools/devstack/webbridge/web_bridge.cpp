// vask-web-bridge: MQTT over WebSocket for the development broker, and the web console's files.
//
// Debian's Mosquitto is built without WebSocket listeners, so a browser cannot reach the
// development broker directly. This bridge accepts WebSocket connections on /mqtt (subprotocol
// "mqtt", binary messages) and pipes each one to a TCP connection of its own to the broker:
// every binary message from the browser is written to the broker as it is, every read from the
// broker is sent to the browser as one binary message. MQTT itself (CONNECT with the account, the
// packets, keep-alive) passes through untouched; the broker authenticates every client.
// Every other GET or HEAD request is answered from the web folder (--web) and /config.json from
// the settings file (--config, read at every request, so it may be written after the start).
//
// Bounds: at most --max-clients bridged connections at once (503 beyond). Per connection, one
// browser message of at most 1 MiB on its way to the broker and one broker read of at most
// 64 KiB on its way to the browser; nothing more is read from a side before the other side has
// taken what was read. Request headers must arrive within 30 s and take at most 16 KiB; files
// above 32 MiB are not served.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common.hpp"
#include "core/log.hpp"
#include "static_files.hpp"

namespace vask::webbridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr const char* kUsage = R"(usage: vask-web-bridge --broker HOST:PORT [options]

MQTT over WebSocket for a broker that has no WebSocket listener, and a static file server for the
web console. ws://HOST:PORT/mqtt (subprotocol "mqtt") is piped to a TCP connection of its own to
the broker; other GET requests are answered from --web, /config.json from --config. Prints its
base URL (http://HOST:PORT/) as the one line on standard output, then serves until SIGTERM or
SIGINT. Log records go to standard error.

  --broker HOST:PORT   the broker's MQTT listener (an IP address and a port)
  --listen HOST:PORT   address to listen on (default 127.0.0.1:0, a free port)
  --web DIR            folder of the files to serve (default: none, only /mqtt and /config.json)
  --config FILE        the file served as /config.json (default: none)
  --max-clients N      bridged connections at most (default 256)
  --debug              debug-level log records
  --help               this text
)";

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::size_t kBrokerRead = 64 * 1024;
constexpr std::uintmax_t kMaxFile = 32u << 20;

struct Options {
  tcp::endpoint listen;
  tcp::endpoint broker;
  std::filesystem::path web;
  std::filesystem::path config;
  std::size_t maxClients = 256;
};

struct Bridge {
  Options opts;
  std::size_t clients = 0;  // bridged connections open now (the one I/O thread only)
};

using Response = http::response<http::string_body>;

Response textAnswer(http::status status, unsigned version, std::string text) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(text) + "\n";
  res.prepare_payload();
  return res;
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
  error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  if (std::filesystem::file_size(file, ec) > kMaxFile || ec) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Response fileAnswer(const Bridge& bridge, const http::request<http::empty_body>& req, std::string_view path) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = textAnswer(http::status::method_not_allowed, req.version(), "Method Not Allowed");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  std::optional<std::string> body;
  std::string_view type;
  if (path == "/config.json" && !bridge.opts.config.empty()) {
    body = readFile(bridge.opts.config);
    type = "application/json";
  } else if (auto rel = resolveStaticPath(path); rel && !bridge.opts.web.empty()) {
    body = readFile(bridge.opts.web / *rel);
    type = contentTypeFor(*rel);
  }
  if (!body) return textAnswer(http::status::not_found, req.version(), "404 page not found");
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  if (req.method() == http::verb::head) {
    res.content_length(body->size());
  } else {
    res.body() = std::move(*body);
    res.prepare_payload();
  }
  return res;
}

// One bridged connection: the browser's WebSocket and the broker's TCP socket.
struct Session {
  Session(Bridge& b, websocket::stream<beast::tcp_stream> w, tcp::socket s)
      : bridge(b), ws(std::move(w)), broker(std::move(s)) {
    ++bridge.clients;
  }
  ~Session() {
    --bridge.clients;
    log::info().u64("clients", bridge.clients).msg("web bridge: client gone");
  }

  Bridge& bridge;
  websocket::stream<beast::tcp_stream> ws;
  tcp::socket broker;
};

// Browser to broker: one message at a time, written whole before the next is read.
asio::awaitable<void> browserToBroker(std::shared_ptr<Session> s) {
  beast::flat_buffer in;
  for (;;) {
    auto [ec, n] = co_await s->ws.async_read(in, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!s->ws.got_binary()) {
      log::warn().msg("web bridge: text message from the browser, connection closed (MQTT is binary)");
      break;
    }
    auto [wec, wn] = co_await asio::async_write(s->broker, in.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
    in.consume(in.size());
  }
  // The broker's side ends too: its reader then closes the WebSocket.
  error_code ec;
  s->broker.shutdown(tcp::socket::shutdown_both, ec);
  s->broker.close(ec);
}

// Broker to browser: each read goes out as one binary message before the next read.
asio::awaitable<void> brokerToBrowser(std::shared_ptr<Session> s) {
  std::vector<char> buf(kBrokerRead);
  for (;;) {
    auto [ec, n] = co_await s->broker.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] = co_await s->ws.async_write(asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  if (s->ws.is_open()) {
    // The broker ended the connection: say so, then drop the socket (the reader ends with it).
    error_code ec;
    co_await s->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }
  error_code ec;
  beast::get_lowest_layer(s->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(s->ws).close();
}

asio::awaitable<void> bridgeClient(Bridge& bridge, beast::tcp_stream stream, http::request<http::empty_body> req) {
  std::optional<Response> refusal;
  if (!websocket::is_upgrade(req)) {
    refusal = textAnswer(http::status::upgrade_required, req.version(), "WebSocket upgrade expected");
    refusal->set(http::field::upgrade, "websocket");
  } else if (!offersSubprotocol(req[http::field::sec_websocket_protocol], "mqtt")) {
    refusal = textAnswer(http::status::bad_request, req.version(), "subprotocol mqtt required");
  } else if (bridge.clients >= bridge.opts.maxClients) {
    log::warn().u64("max", bridge.opts.maxClients).msg("web bridge: client refused, too many clients");
    refusal = textAnswer(http::status::service_unavailable, req.version(), "too many clients");
  }
  tcp::socket broker(stream.get_executor());
  if (!refusal) {
    beast::tcp_stream dial(stream.get_executor());
    dial.expires_after(5s);
    auto [ec] = co_await dial.async_connect(bridge.opts.broker, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      log::warn().err(ec.message()).msg("web bridge: broker connection failed");
      refusal = textAnswer(http::status::bad_gateway, req.version(), "broker unreachable");
    } else {
      broker = dial.release_socket();
      broker.set_option(tcp::no_delay(true));
    }
  }
  if (refusal) {
    refusal->keep_alive(false);
    error_code ec;
    co_await http::async_write(stream, *refusal, asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }

  stream.expires_never();
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = 10s;                        // the opening and the closing handshake
  t.idle_timeout = websocket::stream_base::none();  // MQTT's keep-alive watches the connection
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "mqtt"); }));
  ws.read_message_max(kMaxMessage);
  auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  ws.binary(true);
  auto s = std::make_shared<Session>(bridge, std::move(ws), std::move(broker));
  log::info().u64("clients", bridge.clients).msg("web bridge: client connected");
  asio::co_spawn(s->ws.get_executor(), brokerToBrowser(s), asio::detached);
  co_await browserToBroker(std::move(s));
}

asio::awaitable<void> serve(Bridge& bridge, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    stream.expires_after(30s);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto req = parser.release();
    std::string_view target = req.target();
    const auto path = target.substr(0, target.find('?'));
    if (path == "/mqtt") {
      co_await bridgeClient(bridge, std::move(stream), std::move(req));
      co_return;
    }
    auto res = fileAnswer(bridge, req, path);
    log::debug()
        .str("method", std::string(req.method_string()))
        .str("path", std::string(path))
        .i64("status", res.result_int())
        .msg("web bridge: request");
    res.keep_alive(req.keep_alive());
    error_code wec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, wec));
    if (wec || !req.keep_alive()) break;
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> acceptLoop(Bridge& bridge, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      log::warn().err(ec.message()).msg("web bridge: accept failed");
      continue;
    }
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(bridge, std::move(socket)), asio::detached);
  }
}

int run(int argc, char** argv) {
  standin::CommandLine cl;
  auto parsed = cl.parse(argc, argv, {"listen", "broker", "web", "config", "max-clients"}, {"help", "debug"});
  if (!parsed) {
    std::fprintf(stderr, "vask-web-bridge: %s\n%s", parsed.error().text().c_str(), kUsage);
    return 2;
  }
  if (cl.has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  standin::logToStderr(cl.has("debug"));
  auto usageError = [](const std::string& text) {
    std::fprintf(stderr, "vask-web-bridge: %s\n", text.c_str());
    return 2;
  };
  if (!cl.has("broker")) return usageError("--broker HOST:PORT is required");
  Bridge bridge;
  auto listen = standin::parseListen(cl.get("listen", "127.0.0.1:0"));
  if (!listen) return usageError(listen.error().text());
  bridge.opts.listen = *listen;
  auto broker = standin::parseListen(cl.get("broker"));
  if (!broker || broker->port() == 0) return usageError("--broker: want an IP address and a port");
  bridge.opts.broker = *broker;
  bridge.opts.web = cl.get("web");
  bridge.opts.config = cl.get("config");
  if (!bridge.opts.web.empty() && !std::filesystem::is_directory(bridge.opts.web)) {
    return usageError("--web: " + bridge.opts.web.string() + " is not a folder");
  }
  if (cl.has("max-clients")) {
    try {
      bridge.opts.maxClients = std::stoul(cl.get("max-clients"));
    } catch (const std::exception&) {
      return usageError("--max-clients: want a number");
    }
    if (bridge.opts.maxClients == 0) return usageError("--max-clients: want at least 1");
  }

  // Declared after `bridge`: sessions still open when the loop stops end with the io_context,
  // while the bridge they count themselves in is still there.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (auto st = standin::listenOn(acceptor, bridge.opts.listen); !st) {
    log::error().str("listen", cl.get("listen", "127.0.0.1:0")).err(st.error()).msg("web bridge: cannot listen");
    return 1;
  }
  auto local = acceptor.local_endpoint();
  const std::string url = "http://" + standin::urlHost(local) + ":" + std::to_string(local.port()) + "/";
  asio::signal_set signals(io, SIGINT, SIGTERM);
  standin::stopOnSignal(signals, acceptor, io, "web bridge: stopping");
  asio::co_spawn(io, acceptLoop(bridge, acceptor), asio::detached);
  log::info().str("url", url).str("broker", cl.get("broker")).msg("web bridge: listening");
  standin::announce(url);
  io.run();
  return 0;
}

}  // namespace
}  // namespace vask::webbridge

int main(int argc, char** argv) {
  return vask::webbridge::run(argc, argv);
}
