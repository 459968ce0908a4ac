// vask-bot-standin: a local stand-in for the Ark bots chat-completion API, so the server's
// optimize path runs without the cloud. Answers POST /api/v3/bots/chat/completions with one
// choice whose content is rewriteText (rewrite.hpp) of the last user message.
//
//   - "Authorization: Bearer <key>" must carry --api-key (any non-empty key without it): 401;
//   - the body must be {"model": bot id, "messages": [{"role","content"}...]} without streaming:
//     400; with --bot-id another model is 404, as for a bot that does not exist;
//   - other paths 404, other methods 405. Error bodies are {"error":{"code","message","type"}}.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>

#include "common.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "rewrite.hpp"

namespace vask::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Compared with the request target after its query string is cut off, so "?x=1" behind the path
// still matches.
constexpr std::string_view kPath = "/api/v3/bots/chat/completions";

// Goes to standard output for --help, but to standard error after a command-line mistake, which
// keeps standard output free for the URL line.
constexpr const char* kUsage = R"(usage: vask-bot-standin [options]

A local stand-in for the Ark bots chat-completion API. POST /api/v3/bots/chat/completions answers
one choice whose content is the last user message rewritten: white space trimmed and collapsed,
the first letter capitalised, a full stop added unless the text already ends a sentence.
Prints its base URL (http://HOST:PORT) as the one line on standard output, then serves until
SIGTERM or SIGINT. Log records go to standard error.

  --listen HOST:PORT   address to listen on (default 127.0.0.1:0, a free port)
  --api-key KEY        the bearer key requests must carry (default: any non-empty key)
  --bot-id ID          the only bot id ("model") accepted (default: any)
  --debug              debug-level log records
  --help               this text
)";

// Filled once in run and then read by reference in each connection. An empty apiKey or botID
// switches off the comparison with a fixed value.
struct Options {
  tcp::endpoint listen;
  std::string apiKey;
  std::string botID;
};

struct Message {
  std::string role;
  std::string content;
};

// The target json::decode fills from the request body. complete treats an empty model as missing,
// and stream counts as off unless the body sets it.
struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
  bool stream = false;
};

// Status and JSON body without HTTP framing, so complete stays free of I/O and serve adds version,
// headers and keep-alive.
struct Answer {
  http::status status = http::status::ok;
  std::string body;
};

Answer errorAnswer(http::status status, std::string_view code, std::string_view message, std::string_view type) {
  Answer a;
  a.status = status;
  json::Writer w(a.body, false);
  w.beginObject().key("error").beginObject();
  w.str("code", code).str("message", message).str("type", type);
  w.endObject().endObject();
  return a;
}

// Turns one request into one answer, and the order of checks decides which error wins: path,
// method, key, body, model, streaming, then messages. A GET on an unknown path is therefore 404,
// not 405, and a bad key is reported before the body is parsed.
Answer complete(const Options& opts, const http::request<http::string_body>& req) {
  std::string_view target = req.target();
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target != kPath) return errorAnswer(http::status::not_found, "NotFound", "unknown path", "NotFound");
  if (req.method() != http::verb::post) {
    return errorAnswer(http::status::method_not_allowed, "MethodNotAllowed", "use POST", "BadRequest");
  }
  std::string_view auth = req[http::field::authorization];
  // "Bearer " is 7 characters, so a longer header is needed for there to be any key. The scheme is
  // matched without regard to case, but a configured key must match exactly; with none configured,
  // a key of white space alone is refused.
  bool authorised = auth.size() > 7 && equalFoldASCII(auth.substr(0, 7), "Bearer ") &&
                    (opts.apiKey.empty() ? !trimSpace(auth.substr(7)).empty() : auth.substr(7) == opts.apiKey);
  if (!authorised) {
    return errorAnswer(http::status::unauthorized, "AuthenticationError",
                       "the API key in the request is missing or invalid", "Unauthorized");
  }

  ChatRequest chat;
  json::Schema root;
  root.text("model", &chat.model)
      .array("messages",
             [&chat] {
               // The schema holds pointers into this element, and a later emplace_back may move
               // the vector, so an element must be filled before the next one is added.
               auto& m = chat.messages.emplace_back();
               json::Schema s;
               s.text("role", &m.role).text("content", &m.content).allowUnknown();
               return s;
             })
      .boolean("stream", &chat.stream)
      .allowUnknown();
  if (auto e = json::decode(req.body(), root)) {
    return errorAnswer(http::status::bad_request, "InvalidParameter", "the request body is not valid: " + e->message,
                       "BadRequest");
  }
  if (chat.model.empty()) {
    return errorAnswer(http::status::bad_request, "MissingParameter", "the request is missing model", "BadRequest");
  }
  if (!opts.botID.empty() && chat.model != opts.botID) {
    return errorAnswer(http::status::not_found, "InvalidEndpointOrModel.NotFound", "the bot does not exist",
                       "NotFound");
  }
  if (chat.stream) {
    return errorAnswer(http::status::bad_request, "InvalidParameter", "streaming is not offered by the stand-in",
                       "BadRequest");
  }
  // Each match overwrites the pointer, so the last user message wins: for user "a", assistant "b",
  // user "c" the answer rewrites "c". The pointer stays valid because messages no longer changes.
  const Message* user = nullptr;
  for (const auto& m : chat.messages) {
    if (m.role == "user") user = &m;
  }
  if (!user) {
    return errorAnswer(http::status::bad_request, "InvalidParameter", "messages hold no user message", "BadRequest");
  }

  // Shared by all connections for the life of the process. fetch_add returns the old value, so the
  // + 1 makes the first id end in 1.
  static std::atomic<std::uint64_t> counter{0};
  Answer a;
  json::Writer w(a.body, false);
  w.beginObject()
      .str("id", "chatcmpl-standin-" + std::to_string(counter.fetch_add(1) + 1))
      .str("object", "chat.completion")
      .integer(
          "created",
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count())
      .str("model", chat.model);
  w.key("choices").beginArray().beginObject();
  w.str("finish_reason", "stop").integer("index", 0);
  w.key("message").beginObject().str("role", "assistant").str("content", rewriteText(user->content)).endObject();
  w.endObject().endArray();
  w.endObject();
  return a;
}

// Serves one connection, request after request, until the client stops keeping it alive, a read or
// write fails, or a body is too large. The socket is owned here; opts is only referenced and must
// outlive the coroutine.
asio::awaitable<void> serve(const Options& opts, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may take in bytes of the following request, which the
  // next pass needs.
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles a single message, so each pass needs a new one.
    http::request_parser<http::string_body> parser;
    // 1 << 20 is 1048576 bytes, or 1 MiB.
    parser.body_limit(1u << 20);
    // Renewed on each pass, so the 60 seconds cover waiting for a request, reading it and writing
    // its answer. An idle kept-alive connection ends the same way.
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) {
      Answer a = errorAnswer(http::status::payload_too_large, "InvalidParameter", "the request body is too large",
                             "BadRequest");
      // No complete request exists here to copy the version from, hence the fixed 11 for HTTP/1.1.
      http::response<http::string_body> res{a.status, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(a.body);
      // The rest of the body may still be on its way and would be read as the next request, so the
      // connection has to close.
      res.keep_alive(false);
      res.prepare_payload();
      error_code wec;
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, wec));
      break;
    }
    if (ec) break;
    auto req = parser.release();
    Answer a = complete(opts, req);
    // Refusals are logged at Warn and show without --debug. The record holds method, target and
    // status, but neither the key nor the message text.
    log::at(a.status == http::status::ok ? log::Level::Debug : log::Level::Warn, std::source_location::current())
        .str("method", std::string(req.method_string()))
        .str("path", std::string(req.target()))
        .i64("status", static_cast<int>(a.status))
        .msg("bot stand-in request");
    http::response<http::string_body> res{a.status, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    // Derives Content-Length from the body, so it must come after the body is set.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  error_code sec;
  stream.socket().shutdown(tcp::socket::shutdown_both, sec);
}

asio::awaitable<void> acceptLoop(const Options& opts, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed acceptor is the signal to end; other accept errors are logged and the loop goes
      // on.
      if (!acceptor.is_open()) co_return;
      log::warn().err(ec.message()).msg("bot stand-in accept failed");
      continue;
    }
    socket.set_option(tcp::no_delay(true));
    // Detached, so the loop returns to accepting at once and a slow client does not hold up the
    // others.
    asio::co_spawn(acceptor.get_executor(), serve(opts, std::move(socket)), asio::detached);
  }
}

// Exit codes: 2 for a command-line mistake, 1 when the address cannot be listened on, 0 for --help
// and after a normal stop.
int run(int argc, char** argv) {
  CommandLine cl;
  auto parsed = cl.parse(argc, argv, {"listen", "api-key", "bot-id"}, {"help", "debug"});
  if (!parsed) {
    std::fprintf(stderr, "vask-bot-standin: %s\n%s", parsed.error().text().c_str(), kUsage);
    return 2;
  }
  if (cl.has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  logToStderr(cl.has("debug"));
  // Declared before io so that it is destroyed after it: coroutines still suspended when io goes
  // away refer to opts.
  Options opts;
  auto listen = parseListen(cl.get("listen", "127.0.0.1:0"));
  if (!listen) {
    std::fprintf(stderr, "vask-bot-standin: %s\n", listen.error().text().c_str());
    return 2;
  }
  opts.listen = *listen;
  opts.apiKey = cl.get("api-key");
  opts.botID = cl.get("bot-id");

  // One thread runs everything, so coroutines switch only at a co_await and need no locks around
  // opts.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (auto st = listenOn(acceptor, opts.listen); !st) {
    log::error().str("listen", cl.get("listen", "127.0.0.1:0")).err(st.error()).msg("bot stand-in cannot listen");
    return 1;
  }
  // Read back from the socket because a requested port of 0 is replaced by a free one, and the URL
  // must show the real port.
  auto local = acceptor.local_endpoint();
  std::string url = "http://" + urlHost(local) + ":" + std::to_string(local.port());

  asio::signal_set signals(io, SIGINT, SIGTERM);
  stopOnSignal(signals, acceptor, io, "bot stand-in stopping");
  asio::co_spawn(io, acceptLoop(opts, acceptor), asio::detached);
  log::info().str("url", url).boolean("botChecked", !opts.botID.empty()).msg("bot stand-in listening");
  // Comes after listening has succeeded, so a script that waits for this line gets a usable port.
  // The spawned accept loop starts running in io.run below.
  announce(url);
  io.run();
  return 0;
}

}  // namespace
}  // namespace vask::standin

int main(int argc, char** argv) {
  return vask::standin::run(argc, argv);
}
