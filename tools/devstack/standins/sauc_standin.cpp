// vask-sauc-standin: a local stand-in for the SAUC streaming speech recognition service, so the
// server's speech path runs without the cloud. A WebSocket server speaking the service's frames
// (sauc_wire.hpp) that recognises the audio with PocketSphinx (recognizer.hpp).
//
// Per connection:
//   - the upgrade must carry X-Api-Resource-Id, X-Api-Access-Key, X-Api-App-Key and
//     X-Api-Connect-Id (400 otherwise); with --app-key/--access-key/--resource-id their values
//     must match (401). Every answer, refusals included, carries an X-Tt-Logid.
//   - the first frame is the full client request (JSON: pcm audio, 16000 Hz, 16 bits, 1 channel);
//     it is answered with an empty result carrying its sequence.
//   - each audio frame (gzip or plain; sequences 2, 3, 4, ... when numbered) is recognised as it
//     arrives and answered with the partial hypothesis; the last one (negative sequence or the
//     last-package flag) with the final hypothesis, flagged last, after which the connection is
//     closed.
//   - bad input is answered with an error frame and the connection closed: 45000001 for a
//     malformed frame, audio before the full client request, a second full client request or a
//     sequence out of order; 45000151 for another audio format; 45000002 for a stream without
//     audio; 45000081 when no frame arrives within --packet-timeout seconds.
// Decoding runs on a pool of worker threads, never on the I/O thread, one recognizer per stream.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <thread>

#include "common.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/async.hpp"
#include "recognizer.hpp"
#include "sauc/frames.hpp"
#include "sauc_wire.hpp"

namespace vask::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kServicePath = "/api/v3/sauc/bigmodel";
// The service's other streaming endpoints take the same frames.
constexpr std::string_view kServicePaths[] = {"/api/v3/sauc/bigmodel", "/api/v3/sauc/bigmodel_async",
                                              "/api/v3/sauc/bigmodel_nostream"};
// Audio frames carry at most 64 KiB of audio; the limit leaves room for the frame around it.
constexpr std::size_t kMaxMessage = 1u << 20;

constexpr const char* kUsage = R"(usage: vask-sauc-standin [options]

A local stand-in for the SAUC streaming speech recognition service (WebSocket, the service's
binary frames), recognising 16 kHz mono 16-bit PCM with PocketSphinx. Prints its URL
(ws://HOST:PORT/api/v3/sauc/bigmodel) as the one line on standard output, then serves until
SIGTERM or SIGINT. Log records go to standard error.

  --listen HOST:PORT        address to listen on (default 127.0.0.1:0, a free port)
  --app-key VALUE           refuse handshakes whose X-Api-App-Key differs (default: any)
  --access-key VALUE        refuse handshakes whose X-Api-Access-Key differs (default: any)
  --resource-id VALUE       refuse handshakes whose X-Api-Resource-Id differs (default: any)
  --keywords W[,W...]       recognise only these words or phrases (letters, apostrophes and
                            single spaces), in any order and number (other speech comes out
                            as the nearest of them); default: general English
  --grammar FILE            recognise with this JSGF grammar instead
  --model-dir DIR           PocketSphinx en-us model directory
                            (default /usr/share/pocketsphinx/model/en-us)
  --workers N               decoding threads (default: the number of CPUs, at least 2)
  --packet-timeout SECONDS  error 45000081 when no frame arrives for this long (default 10,
                            0: never)
  --debug                   debug-level log records
  --help                    this text
)";

struct Options {
  tcp::endpoint listen;
  std::string appKey;
  std::string accessKey;
  std::string resourceID;
  std::chrono::seconds packetTimeout{10};
};

std::string newLogID() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  std::uint64_t n = salt ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  return std::string(stamp) + hexLower(&n, sizeof n);
}

struct Server {
  asio::io_context& io;
  asio::thread_pool& workers;
  RecognizerPool& recognizers;
  Options opts;
};

// One stream: the WebSocket, its state and the watchdog that ends a stream gone quiet.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& server, websocket::stream<beast::tcp_stream> ws, std::string logID, std::string connectID)
      : server_(server),
        ws_(std::move(ws)),
        deadline_(ws_.get_executor(), asio::steady_timer::time_point::max()),
        logID_(std::move(logID)),
        connectID_(std::move(connectID)) {}

  asio::awaitable<void> run();

 private:
  struct Decoded {
    Status status = ok();
    std::string text;
    std::int64_t samples = 0;
    Clock::duration elapsed{};
  };

  asio::awaitable<void> watchdog();
  asio::awaitable<void> refuse(std::uint32_t code, std::string message);
  asio::awaitable<bool> send(std::string frame);

  Server& server_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer deadline_;
  std::string logID_;
  std::string connectID_;
  bool waiting_ = false;  // a read is pending (the only time the watchdog may act)
  bool failed_ = false;   // an error frame was sent; nothing else may be written
  bool done_ = false;
  std::unique_ptr<Recognizer> recognizer_;  // touched only by the stream's decoding jobs, one at a time
  std::string pendingAudio_;
};

asio::awaitable<bool> Conn::send(std::string frame) {
  auto [ec, n] = co_await ws_.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (ec)
    log::debug().str("connectID", connectID_).str("logid", logID_).err(ec.message()).msg("SAUC stand-in write failed");
  co_return !ec;
}

asio::awaitable<void> Conn::refuse(std::uint32_t code, std::string message) {
  failed_ = true;
  log::warn()
      .str("connectID", connectID_)
      .str("logid", logID_)
      .i64("code", code)
      .err(message)
      .msg("SAUC stand-in stream ended with an error frame");
  if (co_await send(errorFrame(code, message))) {
    error_code ec;  // the client may have gone already
    co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> Conn::watchdog() {
  auto self = shared_from_this();
  for (;;) {
    error_code ec;
    co_await deadline_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (done_ || failed_) co_return;
    if (waiting_ && deadline_.expiry() <= Clock::now()) {
      failed_ = true;
      log::warn()
          .str("connectID", connectID_)
          .str("logid", logID_)
          .i64("code", kCodePacketTimeout)
          .msg("SAUC stand-in stream timed out waiting for a frame");
      co_await send(errorFrame(kCodePacketTimeout, "wait audio packet timeout"));
      // The pending read fails and the stream's loop ends.
      error_code cec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, cec);
      beast::get_lowest_layer(ws_).close();
      co_return;
    }
  }
}

asio::awaitable<void> Conn::run() {
  auto self = shared_from_this();
  if (server_.opts.packetTimeout.count() > 0) asio::co_spawn(ws_.get_executor(), watchdog(), asio::detached);

  bool started = false;
  std::int64_t nextAbs = 0;  // the expected absolute sequence of the next numbered audio frame
  std::int32_t audioFrames = 0;
  Clock::duration decodeTime{};
  std::string uid;

  for (;;) {
    beast::flat_buffer in;
    if (server_.opts.packetTimeout.count() > 0) deadline_.expires_after(server_.opts.packetTimeout);
    waiting_ = true;
    auto [ec, n] = co_await ws_.async_read(in, asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
    deadline_.expires_at(asio::steady_timer::time_point::max());
    if (failed_) break;
    if (ec) {
      log::debug()
          .str("connectID", connectID_)
          .str("logid", logID_)
          .err(ec.message())
          .msg("SAUC stand-in stream closed by the client");
      break;
    }
    if (!ws_.got_binary()) {
      co_await refuse(kCodeInvalidRequest, "text messages are not accepted");
      break;
    }
    auto frame = decodeClientFrame(beast::buffers_to_string(in.data()));
    if (!frame) {
      co_await refuse(kCodeInvalidRequest, "malformed frame: " + frame.error().text());
      break;
    }

    if (frame->type == sauc::kFullClientRequest) {
      if (started) {
        co_await refuse(kCodeInvalidRequest, "a second full client request");
        break;
      }
      if (frame->serialization != sauc::kSerializationJSON) {
        co_await refuse(kCodeInvalidRequest, "the full client request must be JSON");
        break;
      }
      auto req = decodeStreamRequest(frame->payload);
      if (!req) {
        co_await refuse(kCodeInvalidRequest, req.error().text());
        break;
      }
      bool pcm = req->format == "pcm" || req->format == "raw";
      if (!pcm || (!req->codec.empty() && req->codec != "raw") || req->rate != 16000 || req->bits != 16 ||
          req->channel != 1) {
        co_await refuse(kCodeAudioFormat, "audio must be pcm, 16000 Hz, 16 bits, 1 channel");
        break;
      }
      started = true;
      uid = req->uid;
      nextAbs = frame->hasSequence ? std::abs(static_cast<std::int64_t>(frame->sequence)) + 1 : 0;
      log::info().str("connectID", connectID_).str("logid", logID_).str("uid", uid).msg("SAUC stand-in stream started");
      if (!co_await send(resultFrame(frame->hasSequence ? frame->sequence : 1, false, resultJSON("", 0, false)))) break;
      continue;
    }

    if (frame->type != sauc::kAudioOnlyRequest) {
      co_await refuse(kCodeInvalidRequest, "unsupported message type " + std::to_string(frame->type));
      break;
    }
    if (!started) {
      co_await refuse(kCodeInvalidRequest, "audio before the full client request");
      break;
    }
    ++audioFrames;
    std::int32_t sequence = frame->sequence;
    if (frame->hasSequence) {
      std::int64_t abs = std::abs(static_cast<std::int64_t>(frame->sequence));
      if (nextAbs != 0 && abs != nextAbs) {
        co_await refuse(kCodeInvalidRequest, "sequence out of order: expected " + std::to_string(nextAbs) + ", got " +
                                                 std::to_string(frame->sequence));
        break;
      }
      nextAbs = abs + 1;
    } else {
      sequence = frame->last ? -(audioFrames + 1) : audioFrames + 1;
    }

    bool last = frame->last;
    // The audio goes through a member: g++ 12 mis-copies a lambda's string capture inside a
    // coroutine's co_await expression.
    pendingAudio_ = std::move(frame->payload);
    Decoded d = co_await net::offload(server_.workers, [this, last]() -> Decoded {
      Decoded out;
      if (!recognizer_) {
        auto r = server_.recognizers.acquire();
        if (!r) {
          out.status = std::unexpected(r.error());
          return out;
        }
        recognizer_ = std::move(*r);
        // The next stream's recognizer is made now, while this one talks.
        asio::post(server_.workers, [&pool = server_.recognizers] { (void)pool.refill(); });
      }
      auto t0 = Clock::now();
      out.text = recognizer_->feed(pendingAudio_);
      if (last) out.text = recognizer_->finish();
      out.samples = recognizer_->samples();
      out.elapsed = Clock::now() - t0;
      return out;
    });
    if (!d.status) {
      log::error().str("connectID", connectID_).err(d.status.error()).msg("SAUC stand-in recognizer unavailable");
      co_await refuse(kCodeServerBusy, "recognizer unavailable");
      break;
    }
    decodeTime += d.elapsed;
    std::int64_t durationMs = d.samples / 16;
    if (last && d.samples == 0) {
      co_await refuse(kCodeEmptyAudio, "empty audio");
      break;
    }
    if (failed_) break;
    if (!co_await send(resultFrame(sequence, last, resultJSON(d.text, durationMs, last)))) break;
    if (last) {
      // Real-time factor: decoding time over audio duration.
      double decodeMs = std::chrono::duration<double, std::milli>(decodeTime).count();
      log::info()
          .str("connectID", connectID_)
          .str("logid", logID_)
          .str("uid", uid)
          .i64("audioMs", durationMs)
          .f64("decodeMs", decodeMs)
          .f64("rtf", durationMs > 0 ? decodeMs / static_cast<double>(durationMs) : 0.0)
          .msg("SAUC stand-in stream finished");
      error_code cec;
      co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, cec));
      break;
    }
  }

  done_ = true;
  deadline_.cancel();
  if (recognizer_) {
    // A used recognizer is not reused (see recognizer.hpp); freeing the models takes a moment.
    co_await net::offload(server_.workers, [this] { recognizer_.reset(); });
  }
}

struct Refusal {
  http::status status;
  std::string message;
};

// The handshake checks: the four headers present, and equal to the configured values if any.
std::optional<Refusal> checkHandshake(const Options& opts, const http::request<http::string_body>& req) {
  std::string_view target = req.target();
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (std::find(std::begin(kServicePaths), std::end(kServicePaths), target) == std::end(kServicePaths)) {
    return Refusal{http::status::not_found, "unknown path"};
  }
  if (!websocket::is_upgrade(req)) return Refusal{http::status::bad_request, "websocket upgrade expected"};
  for (const char* h : {"X-Api-Resource-Id", "X-Api-Access-Key", "X-Api-App-Key", "X-Api-Connect-Id"}) {
    if (req[h].empty()) return Refusal{http::status::bad_request, std::string("missing header ") + h};
  }
  struct Check {
    const char* header;
    const std::string& want;
  };
  for (const Check& c : {Check{"X-Api-App-Key", opts.appKey}, Check{"X-Api-Access-Key", opts.accessKey},
                         Check{"X-Api-Resource-Id", opts.resourceID}}) {
    if (!c.want.empty() && req[c.header] != c.want) {
      return Refusal{http::status::unauthorized, std::string("invalid ") + c.header};
    }
  }
  return std::nullopt;
}

asio::awaitable<void> serve(Server& server, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  stream.expires_after(std::chrono::seconds(30));
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  auto req = parser.release();
  std::string logID = newLogID();
  std::string connectID(req["X-Api-Connect-Id"]);

  if (auto refusal = checkHandshake(server.opts, req)) {
    log::warn()
        .str("connectID", connectID)
        .str("logid", logID)
        .i64("status", static_cast<int>(refusal->status))
        .err(refusal->message)
        .msg("SAUC stand-in refused a handshake");
    http::response<http::string_body> res{refusal->status, req.version()};
    res.set("X-Tt-Logid", logID);
    res.set(http::field::content_type, "application/json");
    std::string body;
    json::Writer(body, false).beginObject().str("error", refusal->message).endObject();
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    error_code wec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, wec));
    error_code sec;
    stream.socket().shutdown(tcp::socket::shutdown_both, sec);
    co_return;
  }

  stream.expires_never();
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(
      websocket::stream_base::decorator([logID](websocket::response_type& res) { res.set("X-Tt-Logid", logID); }));
  ws.read_message_max(kMaxMessage);
  auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  ws.binary(true);
  log::debug().str("connectID", connectID).str("logid", logID).msg("SAUC stand-in connection accepted");
  auto conn = std::make_shared<Conn>(server, std::move(ws), logID, connectID);
  co_await conn->run();
}

asio::awaitable<void> acceptLoop(Server& server, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      log::warn().err(ec.message()).msg("SAUC stand-in accept failed");
      continue;
    }
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(server.io, serve(server, std::move(socket)), asio::detached);
  }
}

std::vector<std::string> splitKeywords(std::string_view list) {
  std::vector<std::string> out;
  for (auto item : split(list, ',')) out.emplace_back(trimSpace(item));
  return out;
}

int run(int argc, char** argv) {
  CommandLine cl;
  auto parsed = cl.parse(argc, argv,
                         {"listen", "app-key", "access-key", "resource-id", "keywords", "grammar", "model-dir",
                          "workers", "packet-timeout"},
                         {"help", "debug"});
  if (!parsed) {
    std::fprintf(stderr, "vask-sauc-standin: %s\n%s", parsed.error().text().c_str(), kUsage);
    return 2;
  }
  if (cl.has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  logToStderr(cl.has("debug"));
  auto usageError = [](const std::string& text) {
    std::fprintf(stderr, "vask-sauc-standin: %s\n", text.c_str());
    return 2;
  };

  Options opts;
  auto listen = parseListen(cl.get("listen", "127.0.0.1:0"));
  if (!listen) return usageError(listen.error().text());
  opts.listen = *listen;
  opts.appKey = cl.get("app-key");
  opts.accessKey = cl.get("access-key");
  opts.resourceID = cl.get("resource-id");
  try {
    opts.packetTimeout = std::chrono::seconds(std::stoul(cl.get("packet-timeout", "10")));
  } catch (const std::exception&) {
    return usageError("--packet-timeout: want a number of seconds");
  }
  unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  if (cl.has("workers")) {
    try {
      workers = static_cast<unsigned>(std::stoul(cl.get("workers")));
    } catch (const std::exception&) {
      return usageError("--workers: want a number");
    }
    if (workers == 0 || workers > 256) return usageError("--workers: want 1 to 256");
  }

  RecognizerConfig rc;
  if (cl.has("model-dir")) rc.modelDir = cl.get("model-dir");
  if (cl.has("keywords") && cl.has("grammar")) return usageError("--keywords and --grammar exclude each other");
  if (cl.has("keywords")) {
    rc.vocabulary = splitKeywords(cl.get("keywords"));
    auto g = keywordGrammar(rc.vocabulary);
    if (!g) return usageError("--keywords: " + g.error().text());
    rc.grammar = std::move(*g);
  } else if (cl.has("grammar")) {
    std::ifstream f(cl.get("grammar"), std::ios::binary);
    if (!f) return usageError("--grammar: cannot read " + cl.get("grammar"));
    rc.grammar.assign(std::istreambuf_iterator<char>(f), {});
  }

  // The first recognizers are made now: a bad model directory or grammar stops the start.
  RecognizerPool recognizers(rc, std::min(workers, 2u));
  if (auto st = recognizers.refill(); !st) {
    log::error().err(st.error()).msg("SAUC stand-in cannot create a recognizer");
    return 1;
  }

  asio::thread_pool pool(workers);
  asio::io_context io(1);
  Server server{io, pool, recognizers, opts};
  tcp::acceptor acceptor(io);
  if (auto st = listenOn(acceptor, opts.listen); !st) {
    log::error().str("listen", cl.get("listen", "127.0.0.1:0")).err(st.error()).msg("SAUC stand-in cannot listen");
    return 1;
  }
  auto local = acceptor.local_endpoint();
  std::string url = "ws://" + urlHost(local) + ":" + std::to_string(local.port()) + std::string(kServicePath);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  stopOnSignal(signals, acceptor, io, "SAUC stand-in stopping");
  asio::co_spawn(io, acceptLoop(server, acceptor), asio::detached);
  log::info()
      .str("url", url)
      .u64("workers", workers)
      .str("vocabulary", rc.grammar.empty() ? "general" : "grammar")
      .msg("SAUC stand-in listening");
  announce(url);
  io.run();
  // Decoding jobs still running finish before the streams (and their recognizers) go away.
  pool.join();
  return 0;
}

}  // namespace
}  // namespace vask::standin

// PocketSphinx's grammar compiler keeps a few bytes it never frees; LeakSanitizer (sanitizer
// builds) should not turn that into a failing exit status.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libsphinxbase.so\nleak:libpocketsphinx.so\n";
}
extern "C" __attribute__((used)) const char* __lsan_default_options() {
  return "print_suppressions=0";
}

int main(int argc, char** argv) {
  return vask::standin::run(argc, argv);
}
