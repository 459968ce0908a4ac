// The speech relay under load: N devices stream real-time audio through the development broker
// and the real vask-server binary to a fake SAUC service, all on this machine.
//
// Processes (CPU is measured for each over the streaming window):
//   - vask-server: the binary of this build tree, with a generated config/prod.yaml in a temporary
//     directory, against the devstack's broker, PostgreSQL and Redis, ark.doubao.sauc.url
//     pointing at the fake;
//   - the fake SAUC service: a child of this driver (forked before any thread starts), one I/O
//     thread, which answers every audio frame with a result carrying its send time; with
//     --dial-delay it waits that long before it answers a WebSocket upgrade (a speech service a
//     few hundred milliseconds away, TLS included). It counts the frames of a connection that
//     arrive out of order and the chunks that arrive twice;
//   - Mosquitto (the devstack's broker, single-threaded);
//   - this driver: N device connections (one broker account, distinct client ids) and a bare
//     subscriber for the baseline, each on I/O threads of their own.
//
// Each device sends "start", then 6,400-byte chunks (200 ms of 16 kHz 16-bit mono PCM: a tone
// with noise) every 200 ms for the given seconds, the last one numbered negatively; the devices'
// send times are spread evenly over the 200 ms period. Every chunk carries its send time
// (CLOCK_MONOTONIC, shared by all processes) in its first bytes.
//
// How a device starts, two ways:
//   wait for the start (default): every start is sent first (paced, sent again when it left no
//     "SAUC stream started" record), and the audio begins once every stream has started. A
//     device is told nothing when its stream started, so no device can do this: it keeps the
//     start path out of the figures.
//   --realistic: as devices do. Each device sends "start" and its first chunk 200 ms later,
//     without waiting for anything; the starts are spread evenly over --ramp (default 200 ms).
//     With a --dial-delay above 200 ms the first chunks arrive while the stream connects.
//
// Figures:
//   audio            chunks sent; at the fake; refused (error answers to audio chunks); lost
//                    (never at the fake); starts refused (error answers to a "start"); finals
//                    delivered; frames out of order or twice at the fake
//   relay latency    device publish → the frame read by the fake SAUC (broker + service); in
//                    the realistic mode also apart for the chunks sent within the dial delay
//                    (held while the stream connects) and the later ones
//   baseline         device publish → the same message at a bare subscriber of the same broker
//                    (subscribed to the request topics of up to 50 of the devices)
//   result latency   the fake's result frame written → the result at the device (service + broker)
//   CPU              seconds of each process over the streaming window; the service's per
//                    stream-second
//   memory           the service's resident set with N open streams minus its idle resident set,
//                    divided by N
//
//   VASK_PRESET=release tools/devstack/devstack up /tmp/stack && set -a && . /tmp/stack/env && set +a
//   build/release/bench/speech/speech_load [--realistic] [--ramp 200ms] [--dial-delay 0ms]
//                                          [streams=100] [seconds=10] [qos=1]
//   VASK_BENCH_SERVER=/path/to/vask-server measures another build of the server (a baseline).
//   SPEECH_LOAD_KEEP=<file> keeps the service's records (its standard output) of the run.
//   bench/speech/README.md lists the runs and drills with their expected figures.
//
// Start storm: speech_load --storm [starts=1000] [streams=500] [seconds=10, at least 5] [qos=1]
// The base streams start and stream as above; 2 s into the streaming window `starts` further
// devices send their "start", spread evenly over one second, and each streams audio from 1 s after
// its start to the end of the window (its last chunk negated, so it too expects a final result).
// A storm start is sent once: whether starts are lost under load is what the mode measures.
// Figures, in addition to the ones above:
//   storm starts     produced a stream (the service's "SAUC stream started" record), or no stream
//                    and an error answer (sequence 0), or no stream and no answer (lost)
//   audio            per group (base streams, storm streams that started, storm streams whose start
//                    made no stream): chunks sent, at the fake, lost (never at the fake and not
//                    answered "session not found"), answered "session not found" (the consequence
//                    of a start that made no stream, not lost audio), finals delivered
//   latency          relay latency of the base streams' chunks due to be sent inside the storm's
//                    second vs outside it, and of the storm streams; result latency likewise, filed
//                    by the time the fake wrote the result
//   memory           the service's idle and peak resident set (streams open at once vary)
//
// Broker drops: speech_load --broker-drops [--drops 10] [--drop-for 1s] [--drop-every 2s]
//                           [--spread 10s] [--session-expiry 1m] [--dial-delay 0ms]
//                           [streams=200] [seconds=10]
// The service reaches the broker through a TCP proxy in this driver (the devices do not). Realistic
// devices start their streams spread evenly over --spread; from 1 s into the window the proxy
// cuts the service's connection (both sides closed) every --drop-every, --drops times, and
// refuses new connections for --drop-for after each cut (the service's first attempt fails and
// its next one, after its 1-s back-off, gets through). With --session-expiry the service keeps
// its broker session (mqtt5.sessionExpiry, mqtt5.clientId "speech-load-<ulid>"); without it, it
// runs with today's default (no session kept). Figures: chunks sent, at the fake, lost, twice or
// out of order at the fake; streams with their final result, streams cut (no final result or an
// error answer); the error answers by text; how long each drop kept the service away (from the cut
// to its next connection through the proxy); the service's reconnect records.
//
// Drain at shut-down: speech_load --drain [--dial-delay 0ms] [streams=50] [seconds=4]
// Realistic devices start `streams` streams of `seconds` each, spread over 200 ms, plus one long
// stream that goes on 20 s past the signal; SIGTERM goes to the service when the streams have 1.8
// to 2 s of audio left. One more device sends a "start" (and 1 s of audio) 1 s after the signal.
// Figures: the streams' finals, lost chunks and error answers; the long stream's answer and when
// it came (expected: "server shutting down" at the drain budget, 5 s); the late start's answer;
// the service's exit status and the time from the signal to its exit (expected: 0, within 10 s).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "percentiles.hpp"
#include "core/context.hpp"
#include "core/ulid.hpp"
#include "mqtt/client.hpp"
#include "net/runtime.hpp"

extern char** environ;

namespace {

// The server under test: $VASK_BENCH_SERVER when set, else this build tree's.
std::string serverBinary() {
  const char* other = std::getenv("VASK_BENCH_SERVER");
  return other && *other ? other : VASK_SERVER_BINARY;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr std::size_t kChunkBytes = 6400;
constexpr auto kChunkPeriod = 200ms;
constexpr std::size_t kBaselineDevices = 50;
// The drain drill: the signal comes when the streams have this much audio left, and the long
// stream goes on this long after it.
constexpr auto kDrainLeft = 2s;
constexpr auto kDrainLongFor = 20s;
constexpr auto kDrainLateStartAfter = 1s;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
std::int64_t nsOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void putU32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
std::uint32_t getU32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// What the chunk's first 16 bytes carry: send time, stream index, chunk number (1-based).
struct Stamp {
  std::int64_t sentNs;
  std::uint32_t stream;
  std::uint32_t chunk;
};

// --- command line ---

enum class Mode { Load, Storm, BrokerDrops, Drain };

struct Options {
  Mode mode = Mode::Load;
  bool realistic = false;
  Millis ramp = kChunkPeriod;  // realistic starts spread over this
  Millis dialDelay{0};         // the fake's wait before it answers an upgrade
  int stormStarts = 0;
  int streams = 100;
  int seconds = 10;
  int qos = 1;
  // broker drops
  int drops = 10;
  Millis dropFor = 1s;
  Millis dropEvery = 2s;
  Millis spread = 10s;
  Millis sessionExpiry{0};
};

// 500ms, 2s, 1m.
Millis parseDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) throw std::invalid_argument("duration without a number: " + std::string(text));
  long value = std::stol(std::string(text.substr(0, digits)));
  auto unit = text.substr(digits);
  if (unit == "ms") return Millis(value);
  if (unit == "s") return Millis(value * 1000);
  if (unit == "m") return Millis(value * 60000);
  throw std::invalid_argument("duration unit ms, s or m: " + std::string(text));
}

const char* kUsage =
    "usage: speech_load [--realistic] [--ramp 200ms] [--dial-delay 0ms] [streams=100] [seconds=10] [qos=1]\n"
    "       speech_load --storm [starts=1000] [streams=500] [seconds=10 (at least 5)] [qos=1]\n"
    "       speech_load --broker-drops [--drops 10] [--drop-for 1s] [--drop-every 2s] [--spread 10s]\n"
    "                   [--session-expiry 1m] [--dial-delay 0ms] [streams=200] [seconds=10]\n"
    "       speech_load --drain [--dial-delay 0ms] [streams=50] [seconds=4 (at least 3)]\n";

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  std::vector<int> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw std::invalid_argument("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--storm") {
      o.mode = Mode::Storm;
    } else if (a == "--broker-drops") {
      o.mode = Mode::BrokerDrops;
    } else if (a == "--drain") {
      o.mode = Mode::Drain;
    } else if (a == "--realistic") {
      o.realistic = true;
    } else if (a == "--ramp") {
      o.ramp = parseDuration(value());
    } else if (a == "--dial-delay") {
      o.dialDelay = parseDuration(value());
    } else if (a == "--drops") {
      o.drops = std::stoi(std::string(value()));
    } else if (a == "--drop-for") {
      o.dropFor = parseDuration(value());
    } else if (a == "--drop-every") {
      o.dropEvery = parseDuration(value());
    } else if (a == "--spread") {
      o.spread = parseDuration(value());
    } else if (a == "--session-expiry") {
      o.sessionExpiry = parseDuration(value());
    } else if (!a.empty() && a[0] != '-') {
      positional.push_back(std::stoi(std::string(a)));
    } else {
      return std::nullopt;
    }
  }
  auto arg = [&](std::size_t k, int fallback) { return positional.size() > k ? positional[k] : fallback; };
  switch (o.mode) {
    case Mode::Load: o.streams = arg(0, 100), o.seconds = arg(1, 10), o.qos = arg(2, 1); break;
    case Mode::Storm:
      o.stormStarts = arg(0, 1000), o.streams = arg(1, 500), o.seconds = arg(2, 10), o.qos = arg(3, 1);
      if (o.stormStarts < 1 || o.seconds < 5 || o.realistic) return std::nullopt;
      break;
    case Mode::BrokerDrops:
      o.streams = arg(0, 200), o.seconds = arg(1, 10);
      o.realistic = true;
      if (o.drops < 1 || o.dropFor.count() < 1 || o.dropEvery <= o.dropFor) return std::nullopt;
      break;
    case Mode::Drain:
      o.streams = arg(0, 50), o.seconds = arg(1, 4);
      o.realistic = true;
      if (o.seconds < 3) return std::nullopt;
      break;
  }
  if (o.streams < 1 || o.seconds < 1 || (o.qos != 0 && o.qos != 1) || o.ramp.count() < 0 || o.dialDelay.count() < 0) {
    return std::nullopt;
  }
  return o;
}

// --- shared with the fake (one anonymous shared mapping, made before the fork) ---

struct Shared {
  std::atomic<int> port{0};
  std::atomic<int> fullRequests{0};
  std::atomic<int> ended{0};
  std::atomic<long> frames{0};
  std::atomic<long> badFrames{0};
  std::atomic<long> outOfOrder{0};  // a frame whose chunk number is not above its connection's last
  std::atomic<long> twice{0};       // a chunk that reached the fake before
  int dialDelayMs = 0;
  int streams = 0;
  int chunks = 0;
  // relay latency (ns) of chunk c (1-based) of stream s at [s * chunks + c - 1]; 0 = not seen
  std::int64_t* relay() { return reinterpret_cast<std::int64_t*>(this + 1); }
  std::int64_t relayOf(std::uint32_t stream, int chunk) {
    return relay()[std::size_t(stream) * std::size_t(chunks) + std::size_t(chunk) - 1];
  }
  static std::size_t bytes(int streams, int chunks) {
    return sizeof(Shared) + sizeof(std::int64_t) * std::size_t(streams) * std::size_t(chunks);
  }
};

// --- the fake SAUC service (child process, one thread) ---

class Gzip {
 public:
  Gzip() {
    deflateInit2(&d_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&i_, 31);
  }
  std::string compress(std::string_view in) {
    deflateReset(&d_);
    std::string out(deflateBound(&d_, uLong(in.size())), '\0');
    d_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    d_.avail_in = uInt(in.size());
    d_.next_out = reinterpret_cast<Bytef*>(out.data());
    d_.avail_out = uInt(out.size());
    deflate(&d_, Z_FINISH);
    out.resize(d_.total_out);
    return out;
  }
  // The first `want` bytes of the decompressed data.
  bool head(std::string_view in, unsigned char* out, std::size_t want) {
    inflateReset(&i_);
    i_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    i_.avail_in = uInt(in.size());
    i_.next_out = out;
    i_.avail_out = uInt(want);
    int rc = inflate(&i_, Z_SYNC_FLUSH);
    return (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) && i_.avail_out == 0;
  }

 private:
  z_stream d_{};
  z_stream i_{};
};

std::string resultFrame(Gzip& z, std::int32_t sequence, bool last, const std::string& text) {
  auto payload = z.compress(R"({"audio_info":{"duration":200},"result":{"text":")" + text + R"("}})");
  std::string f{0x11, static_cast<char>(last ? 0x93 : 0x91), 0x11, 0x00};
  putU32(f, static_cast<std::uint32_t>(sequence));
  putU32(f, static_cast<std::uint32_t>(payload.size()));
  return f + payload;
}

asio::awaitable<void> fakeServe(tcp::socket sock, Shared* sh, Gzip* z) {
  boost::system::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(sock, buf, req, tok);
  if (ec) co_return;
  if (sh->dialDelayMs > 0) {
    // A speech service far away: the upgrade's answer comes this long after the request.
    asio::steady_timer wait(co_await asio::this_coro::executor, Millis(sh->dialDelayMs));
    co_await wait.async_wait(tok);
  }
  std::string logid = "logid-" + std::string(req["X-Api-Connect-Id"]);
  websocket::stream<tcp::socket> ws(std::move(sock));
  ws.set_option(
      websocket::stream_base::decorator([logid](websocket::response_type& r) { r.set("X-Tt-Logid", logid); }));
  co_await ws.async_accept(req, tok);
  if (ec) co_return;
  ws.binary(true);
  beast::flat_buffer in;
  std::uint32_t lastChunk = 0;  // of this connection's stream
  for (;;) {
    in.clear();
    co_await ws.async_read(in, tok);
    if (ec) break;
    auto* b = static_cast<const unsigned char*>(in.data().data());
    auto n = in.size();
    if (n < 12) {
      sh->badFrames++;
      continue;
    }
    unsigned type = b[1] >> 4;
    auto seq = static_cast<std::int32_t>(getU32(b + 4));
    std::string answer;
    if (type == 1) {
      sh->fullRequests++;
      answer = resultFrame(*z, seq, false, "");
    } else if (type == 2) {
      unsigned char head[sizeof(Stamp)];
      std::string_view gz(reinterpret_cast<const char*>(b + 12), n - 12);
      if (!z->head(gz, head, sizeof head)) {
        sh->badFrames++;
        continue;
      }
      Stamp st;
      std::memcpy(&st, head, sizeof st);
      auto at = nowNs();
      if (st.chunk <= lastChunk) sh->outOfOrder++;
      lastChunk = st.chunk;
      if (st.stream < std::uint32_t(sh->streams) && st.chunk >= 1 && st.chunk <= std::uint32_t(sh->chunks)) {
        auto& cell = sh->relay()[std::size_t(st.stream) * std::size_t(sh->chunks) + st.chunk - 1];
        if (cell > 0) {
          sh->twice++;
        } else {
          cell = std::max<std::int64_t>(1, at - st.sentNs);
        }
      }
      sh->frames++;
      // The result names its chunk, so that the driver can tell which results reached the device.
      answer = resultFrame(
          *z, seq, seq < 0,
          "t=" + std::to_string(nowNs()) + " s=" + std::to_string(st.stream) + " c=" + std::to_string(st.chunk));
    }
    if (!answer.empty()) {
      co_await ws.async_write(asio::buffer(answer), tok);
      if (ec) break;
    }
  }
  sh->ended++;
}

[[noreturn]] void runFake(Shared* sh) {
  asio::io_context io(1);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.listen(4096);
  Gzip z;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await acc.async_accept(asio::use_awaitable);
          s.set_option(tcp::no_delay(true));
          asio::co_spawn(io, fakeServe(std::move(s), sh, &z), asio::detached);
        }
      },
      asio::detached);
  sh->port = acc.local_endpoint().port();
  io.run();
  std::_Exit(0);
}

// --- a TCP proxy between the service and the broker, which can drop the connection ---

// Forwards every connection to the broker; cut() closes both sides of every connection it
// carries and refuses new ones (accepted and closed at once) for a while. One thread of its own.
class DropProxy {
 public:
  explicit DropProxy(const std::string& target) {
    auto colon = target.rfind(':');
    host_ = target.substr(0, colon);
    port_ = target.substr(colon + 1);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DropProxy() {
    io_.stop();
    thread_.join();
  }
  DropProxy(const DropProxy&) = delete;
  DropProxy& operator=(const DropProxy&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Returns how many connections it closed.
  int cut(Clock::duration refuseFor) {
    return asio::post(io_, asio::use_future([this, refuseFor] {
                        auto now = Clock::now();
                        cuts_.push_back(now);
                        refuseUntil_ = now + refuseFor;
                        int n = 0;
                        boost::system::error_code ec;
                        for (auto& p : pairs_) {
                          n += p->a.is_open() || p->b.is_open();
                          p->a.close(ec);
                          p->b.close(ec);
                        }
                        pairs_.clear();
                        return n;
                      }))
        .get();
  }

  struct Book {
    std::vector<Clock::time_point> cuts;
    std::vector<double> awaySeconds;  // per cut: until the next connection forwarded (-1: none)
    int refused = 0;
    int forwarded = 0;
  };
  Book book() {
    return asio::post(io_, asio::use_future([this] {
                        Book b;
                        b.refused = refused_;
                        b.forwarded = int(forwarded_.size());
                        b.cuts = cuts_;
                        for (auto c : cuts_) {
                          auto next = std::ranges::find_if(forwarded_, [c](auto t) { return t > c; });
                          b.awaySeconds.push_back(next == forwarded_.end() ? -1.0 : seconds(*next - c));
                        }
                        return b;
                      }))
        .get();
  }

 private:
  struct Pair {
    tcp::socket a, b;
  };

  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
      auto n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    from.close(ec);
    to.close(ec);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket in = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (Clock::now() < refuseUntil_) {
        ++refused_;
        in.close(ec);
        continue;
      }
      tcp::socket out(io_);
      tcp::resolver resolver(io_);
      auto eps = co_await resolver.async_resolve(host_, port_, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await asio::async_connect(out, eps, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      forwarded_.push_back(Clock::now());
      in.set_option(tcp::no_delay(true), ec);
      out.set_option(tcp::no_delay(true), ec);
      auto pair = std::make_shared<Pair>(Pair{std::move(in), std::move(out)});
      pairs_.push_back(pair);
      asio::co_spawn(io_, pump(pair->a, pair->b), [pair](std::exception_ptr) {});
      asio::co_spawn(io_, pump(pair->b, pair->a), [pair](std::exception_ptr) {});
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::string host_, port_;
  std::thread thread_;
  // I/O thread only:
  std::list<std::shared_ptr<Pair>> pairs_;
  Clock::time_point refuseUntil_{};
  std::vector<Clock::time_point> cuts_, forwarded_;
  int refused_ = 0;
};

// --- processes ---

struct CpuMem {
  double cpuSeconds = 0;
  long rssKiB = 0;
};

CpuMem sample(pid_t pid) {
  CpuMem m;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  auto close = s.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(s.substr(close + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    // fields[0] is field 3 (state): utime and stime are fields 14 and 15
    if (fields.size() > 13) {
      m.cpuSeconds = double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) m.rssKiB = std::stol(line.substr(6));
  }
  return m;
}

std::string q(const std::string& s) {
  return "\"" + s + "\"";
}

// How the service is configured beyond the devstack's services and the fake.
struct ServerOptions {
  std::string saucURL;
  std::string mqttAddress;  // empty: $VASK_MQTT_ADDR
  Millis sessionExpiry{0};  // > 0: mqtt5.sessionExpiry and mqtt5.clientId
  std::string clientId;
};

class Server {
 public:
  explicit Server(const ServerOptions& o) {
    char tmpl[] = "/tmp/vask-speech-load-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/config");
    auto mqttAddr = o.mqttAddress.empty() ? env("VASK_MQTT_ADDR") : o.mqttAddress;
    std::ofstream cfg(dir_ + "/config/prod.yaml");
    cfg << "http:\n  address: " << q("127.0.0.1:0") << "\n"
        << "mqtt5:\n  address: " << q(mqttAddr) << "\n  username: " << q(env("VASK_MQTT_USER"))
        << "\n  password: " << q(env("VASK_MQTT_PASSWORD")) << "\n  keepAlive: 30\n  dialTimeout: 5s\n";
    if (o.sessionExpiry.count() > 0) {
      cfg << "  sessionExpiry: " << o.sessionExpiry.count() << "ms\n  clientId: " << q(o.clientId) << "\n";
    }
    cfg << "emqxAPI:\n  address: " << q(env("VASK_EMQX_API_ADDR")) << "\n  username: " << q(env("VASK_EMQX_API_KEY"))
        << "\n  password: " << q(env("VASK_EMQX_API_SECRET")) << "\n  id: " << q(env("VASK_EMQX_AUTHN_ID")) << "\n"
        << "redis:\n  address: " << q(env("VASK_REDIS_ADDR")) << "\n  password: " << q(env("VASK_REDIS_PASSWORD"))
        << "\n  readTimeout: 3s\n  writeTimeout: 3s\n  dialTimeout: 2s\n"
        << "postgresql:\n  address: " << q(env("VASK_PG_HOST") + ":" + env("VASK_PG_PORT"))
        << "\n  db: " << q(env("VASK_PG_DB")) << "\n  user: " << q(env("VASK_PG_USER"))
        << "\n  password: " << q(env("VASK_PG_PASSWORD")) << "\n  migrate: true\n"
        << "ark:\n  apiKey: \"bench\"\n  baseURL: \"http://127.0.0.1:1\"\n  bots:\n    id: \"bench\"\n"
        << "  doubao:\n    sauc:\n      url: " << q(o.saucURL)
        << "\n      resourceId: \"volc.bigasr.sauc.duration\"\n      accessToken: \"bench\"\n      appId: \"bench\"\n";
    cfg.close();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string bin = serverBinary();
    char* argv[] = {bin.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("DEBUG=")) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn " + bin);
    for (int i = 0; i < 300 && output().find("\"HTTP server started\"") == std::string::npos; ++i) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) throw std::runtime_error("vask-server exited:\n" + output());
      std::this_thread::sleep_for(100ms);
    }
    if (output().find("\"HTTP server started\"") == std::string::npos) {
      throw std::runtime_error("vask-server did not start:\n" + output());
    }
  }
  ~Server() {
    if (!exited_) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (auto keep = env("SPEECH_LOAD_KEEP"); !keep.empty()) {
      std::filesystem::copy_file(dir_ + "/stdout.log", keep, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove_all(dir_);
  }
  pid_t pid() const { return pid_; }
  // Blocks until the process has ended; its wait status. Once only.
  int waitExit() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exited_ = true;
    return st;
  }
  std::string output() const {
    std::ifstream f(dir_ + "/stdout.log");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  // The stream ids of the "SAUC stream started" records.
  std::set<std::string> startedStreams() const {
    std::set<std::string> ids;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(R"("message":"SAUC stream started")") == std::string::npos) continue;
      auto at = line.find(R"("streamID":")");
      if (at != std::string::npos) ids.insert(line.substr(at + 12, 26));
    }
    return ids;
  }
  std::size_t count(std::string_view message) const {
    auto out = output();
    auto needle = "\"message\":\"" + std::string(message) + "\"";
    std::size_t n = 0;
    for (auto p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
    return n;
  }
  // The record with this message, whole (the first one); empty when there is none.
  std::string record(std::string_view message) const {
    std::istringstream in(output());
    std::string line;
    auto needle = "\"message\":\"" + std::string(message) + "\"";
    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos) return line;
    }
    return {};
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::atomic<bool> exited_{false};
};

// Lines of the devstack broker's log that say it dropped messages for a client.
long brokerDropLines() {
  auto pidfile = env("VASK_BROKER_PIDFILE");
  if (pidfile.empty()) return 0;
  std::ifstream log(std::filesystem::path(pidfile).parent_path() / "mosquitto.log");
  std::string line;
  long n = 0;
  while (std::getline(log, line)) n += line.find("Outgoing messages are being dropped") != std::string::npos;
  return n;
}

// One account through the broker's account API (all devices log in with it).
void createAccount(const std::string& user, const std::string& password) {
  auto api = env("VASK_EMQX_API_ADDR");
  auto hostPort = api.substr(api.find("://") + 3);
  auto colon = hostPort.rfind(':');
  asio::io_context io;
  tcp::resolver r(io);
  beast::tcp_stream s(io);
  s.connect(r.resolve(hostPort.substr(0, colon), hostPort.substr(colon + 1)));
  http::request<http::string_body> req{http::verb::post,
                                       "/api/v5/authentication/" + env("VASK_EMQX_AUTHN_ID") + "/users", 11};
  req.set(http::field::host, hostPort);
  std::string cred = env("VASK_EMQX_API_KEY") + ":" + env("VASK_EMQX_API_SECRET");
  std::string b64(4 * ((cred.size() + 2) / 3), '\0');
  {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t o = 0, i = 0;
    for (; i + 2 < cred.size(); i += 3) {
      unsigned v = unsigned((unsigned char)cred[i]) << 16 | unsigned((unsigned char)cred[i + 1]) << 8 |
                   (unsigned char)cred[i + 2];
      b64[o++] = t[v >> 18], b64[o++] = t[(v >> 12) & 63], b64[o++] = t[(v >> 6) & 63], b64[o++] = t[v & 63];
    }
    if (i + 1 == cred.size()) {
      unsigned v = unsigned((unsigned char)cred[i]) << 16;
      b64[o++] = t[v >> 18], b64[o++] = t[(v >> 12) & 63], b64[o++] = '=', b64[o++] = '=';
    } else if (i + 2 == cred.size()) {
      unsigned v = unsigned((unsigned char)cred[i]) << 16 | unsigned((unsigned char)cred[i + 1]) << 8;
      b64[o++] = t[v >> 18], b64[o++] = t[(v >> 12) & 63], b64[o++] = t[(v >> 6) & 63], b64[o++] = '=';
    }
  }
  req.set(http::field::authorization, "Basic " + b64);
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"user_id":")" + user + R"(","password":")" + password + R"("})";
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  if (res.result_int() / 100 != 2) throw std::runtime_error("account API answered " + std::to_string(res.result_int()));
}

// --- devices ---

// One device with its one stream. `slot` is the stream's number in the chunk stamps (its row in
// the fake's relay table).
struct Device {
  std::string uid;
  std::string streamID;
  std::string reqTopic;
  std::uint32_t slot = 0;
  bool storm = false;
  std::shared_ptr<vask::mqtt::Client> client;
  std::atomic<int> results{0};
  std::atomic<int> finals{0};
  std::atomic<int> errors{0};                 // every answer with "success":false
  std::atomic<int> startErrors{0};            // of those, the answers to its "start" (sequence 0)
  std::atomic<int> notFound{0};               // of those, "session not found" (audio without a session)
  std::atomic<std::int64_t> firstErrorNs{0};  // when the first error answer arrived
  std::string firstErrorText;                 // its "error" (under Collected::mu)
};

// A result at a device: when the fake wrote it (CLOCK_MONOTONIC), how long it took, and the chunk
// it answers.
struct Result {
  std::int64_t writtenNs;
  std::int64_t latencyNs;
  bool storm;
  std::uint32_t stream;
  std::uint32_t chunk;
};

// What the devices' callbacks collect.
struct Collected {
  std::mutex mu;
  std::vector<Result> results;
  std::string firstError;
  std::string firstStartError;
  std::map<std::string, long> errorTexts;  // error answers by their "error" (numbers as N)
};

// An error text with its numbers written N, so that the answers of every chunk count as one.
std::string shape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool number = std::isdigit(static_cast<unsigned char>(text[i])) ||
                  (text[i] == '-' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])));
    if (!number) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('N');
    while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
  }
  return out;
}

// The "error" member of an answer.
std::string errorText(std::string_view body) {
  constexpr std::string_view key = R"("error":")";
  auto at = body.find(key);
  if (at == std::string_view::npos) return "(no error text)";
  at += key.size();
  auto end = body.find('"', at);
  return std::string(body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

std::shared_ptr<vask::mqtt::Client> connect(vask::net::Runtime& rt, const std::string& clientId,
                                            const std::string& user, const std::string& password) {
  auto c = vask::mqtt::Client::Dial(rt, vask::Context(), env("VASK_MQTT_ADDR"), 5s, {});
  if (!c) throw std::runtime_error("dial: " + c.error().text());
  vask::mqtt::ConnectOptions o;
  o.clientId = clientId;
  o.keepAlive = 60;
  o.username = user;
  o.password = password;
  auto [ctx, release] = vask::Context().withTimeout(10s);
  auto r = (*c)->Connect(ctx, std::move(o));
  release();
  if (r.err) throw std::runtime_error("connect: " + r.err->text());
  return *c;
}

void subscribe(vask::mqtt::Client& c, const std::string& filter) {
  auto [ctx, release] = vask::Context().withTimeout(10s);
  auto st = c.Subscribe(ctx, filter, 1);
  release();
  if (!st) throw std::runtime_error("subscribe: " + st.error().text());
}

// Gives the device its ids, connects it and subscribes it to its response topic, where results
// and error answers are counted.
void openDevice(Device& d, std::uint32_t slot, bool storm, const std::string& clientId, vask::net::Runtime& rt,
                const std::string& user, const std::string& password, Collected& got) {
  d.uid = vask::newID();
  d.streamID = vask::newID();
  d.reqTopic = "doubao/sauc/" + d.uid + "/req";
  d.slot = slot;
  d.storm = storm;
  d.client = connect(rt, clientId, user, password);
  d.client->AddPublishCallback([&d, &got](const vask::mqtt::PublishPacket& p) {
    auto at = nowNs();
    std::string_view body = p.payload;
    if (body.find("\"success\":false") != std::string_view::npos) {
      // Error answers carry the "sequence" of the message they answer.
      bool toStart = std::ranges::any_of(p.properties.userProperties,
                                         [](const auto& u) { return u.key == "sequence" && u.value == "0"; });
      if (toStart) ++d.startErrors;
      if (body.find("\"session not found\"") != std::string_view::npos) ++d.notFound;
      bool first = d.errors++ == 0;
      std::lock_guard lk(got.mu);
      ++got.errorTexts[shape(errorText(body))];
      if (first) {
        d.firstErrorNs = at;
        d.firstErrorText = errorText(body);
        if (got.firstError.empty()) got.firstError = std::string(body);
      }
      if (toStart && got.firstStartError.empty()) got.firstStartError = std::string(body);
      return true;
    }
    ++d.results;
    if (body.find("\"is_final\":true") != std::string_view::npos) ++d.finals;
    if (auto t = body.find("t="); t != std::string_view::npos) {
      auto written = std::strtoll(body.data() + t + 2, nullptr, 10);
      auto number = [&](std::string_view key) {
        auto k = body.find(key, t);
        return k == std::string_view::npos ? 0u
                                           : std::uint32_t(std::strtoul(body.data() + k + key.size(), nullptr, 10));
      };
      std::lock_guard lk(got.mu);
      got.results.push_back({written, at - written, d.storm, number(" s="), number(" c=")});
    }
    return true;
  });
  subscribe(*d.client, "doubao/sauc/" + d.uid + "/res");
}

void openDevices(std::vector<Device>& group, std::uint32_t firstSlot, bool storm, const std::string& prefix,
                 vask::net::Runtime& rt, const std::string& user, const std::string& password, Collected& got) {
  for (std::size_t i = 0; i < group.size(); ++i) {
    openDevice(group[i], firstSlot + std::uint32_t(i), storm, prefix + std::to_string(i), rt, user, password, got);
  }
}

// One message of the streaming window: the device's "start" (seq 0) or its audio chunk |seq|
// (negative for the last).
struct Send {
  Clock::time_point at;
  Device* device;
  int seq;
};

// A stream's audio: `chunks` chunks every period from `first`, the last one negated.
void planAudio(std::vector<Send>& plan, Device& d, Clock::time_point first, int chunks) {
  for (int c = 1; c <= chunks; ++c) plan.push_back({first + (c - 1) * kChunkPeriod, &d, c == chunks ? -c : c});
}

// A device as devices behave: "start" at `start`, its first chunk one period later, no waiting.
void planStream(std::vector<Send>& plan, Device& d, Clock::time_point start, int chunks) {
  plan.push_back({start, &d, 0});
  planAudio(plan, d, start + kChunkPeriod, chunks);
}

std::vector<vask::mqtt::UserProperty> streamProps(const Device& d, const char* type, int seq) {
  return {{"stream_id", d.streamID}, {"type", type}, {"sequence", std::to_string(seq)}};
}

// 200 ms of a 440 Hz tone with noise, little-endian 16-bit samples.
std::string pcmChunk() {
  std::string out;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 300);
  for (std::size_t i = 0; i < kChunkBytes / 2; ++i) {
    auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000.0) + noise(rng));
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return out;
}

// Publishes a planned message: the "start", or the chunk stamped with its send time.
void publish(const Send& s, int qos, const std::string& pcm) {
  auto& d = *s.device;
  vask::mqtt::OutgoingPublish out;
  out.topic = d.reqTopic;
  out.qos = std::uint8_t(qos);
  if (s.seq == 0) {
    out.userProperties = streamProps(d, "start", 0);
  } else {
    out.userProperties = streamProps(d, "audio", s.seq);
    out.payload = pcm;
    Stamp st{nowNs(), d.slot, std::uint32_t(std::abs(s.seq))};
    std::memcpy(out.payload.data(), &st, sizeof st);
  }
  d.client->PublishAsync(std::move(out), {});
}

// Sends the plan (sorted by time) as it falls due; the number of chunks sent.
long sendPlan(const std::vector<Send>& plan, int qos) {
  const std::string pcm = pcmChunk();
  long sent = 0;
  for (const auto& s : plan) {
    std::this_thread::sleep_until(s.at);
    publish(s, qos, pcm);
    sent += s.seq != 0;
  }
  return sent;
}

int finalsOf(const std::vector<Device>& group) {
  int n = 0;
  for (auto& d : group) n += d.finals.load();
  return n;
}

using vask::bench::Percentiles;
using vask::bench::percentiles;

void latencyRow(const char* label, const std::vector<std::int64_t>& v) {
  auto p = percentiles(v);
  std::printf("    %-37s%9zu %8.2f %8.2f %8.2f\n", label, p.n, p.p50, p.p99, p.max);
}

// What a group of streams (base, storm) got through, counted over its planned chunks.
struct Audio {
  int streams = 0;
  long sent = 0;
  long atFake = 0;
  long lost = 0;      // never at the fake and not answered "session not found"
  long notFound = 0;  // answered "session not found"
  int finals = 0;
};

// Per stream (slot): the chunks planned and the ones that never reached the fake.
struct Tally {
  std::vector<long> planned, missing;
  long sent = 0, lost = 0;
};

Tally tally(const std::vector<Send>& plan, Shared* sh, int slots) {
  Tally t{std::vector<long>(std::size_t(slots), 0), std::vector<long>(std::size_t(slots), 0)};
  for (const auto& s : plan) {
    if (s.seq == 0) continue;
    ++t.sent;
    ++t.planned[s.device->slot];
    if (sh->relayOf(s.device->slot, std::abs(s.seq)) <= 0) {
      ++t.lost;
      ++t.missing[s.device->slot];
    }
  }
  return t;
}

// Results whose chunk reached the fake but that never reached the device, with when the fake
// wrote them (the chunk's due time plus its relay latency: within a millisecond or so).
struct LostResults {
  long count = 0;
  long finals = 0;
  std::vector<Clock::time_point> writtenAt;
};

LostResults lostResults(const std::vector<Send>& plan, Shared* sh, Collected& got) {
  std::vector<char> seen(std::size_t(sh->streams) * std::size_t(sh->chunks), 0);
  {
    std::lock_guard lk(got.mu);
    for (const auto& r : got.results) {
      if (r.stream < std::uint32_t(sh->streams) && r.chunk >= 1 && r.chunk <= std::uint32_t(sh->chunks)) {
        seen[std::size_t(r.stream) * std::size_t(sh->chunks) + r.chunk - 1] = 1;
      }
    }
  }
  LostResults lost;
  for (const auto& s : plan) {
    if (s.seq == 0) continue;
    auto relay = sh->relayOf(s.device->slot, std::abs(s.seq));
    if (relay <= 0 || seen[std::size_t(s.device->slot) * std::size_t(sh->chunks) + std::size_t(std::abs(s.seq)) - 1]) {
      continue;
    }
    ++lost.count;
    lost.finals += s.seq < 0;
    lost.writtenAt.push_back(s.at + std::chrono::nanoseconds(relay));
  }
  return lost;
}

void printErrorTexts(Collected& got) {
  std::lock_guard lk(got.mu);
  if (got.errorTexts.empty()) return;
  std::printf("  error answers by text:\n");
  for (const auto& [text, n] : got.errorTexts) std::printf("    %7ld  %s\n", n, text.c_str());
}

// What every mode shares: the fake (its table and pid), the broker's pid, the service's account
// for the devices.
struct Stand {
  Shared* sh = nullptr;
  pid_t fake = 0;
  pid_t broker = 0;
  std::string saucURL;
  std::string user, password;
};

// --- the load (wait for the start or realistic) and the start storm ---

int runLoad(const Options& o, Stand& stand) {
  const bool stormMode = o.mode == Mode::Storm;
  const int streams = o.streams, qos = o.qos, stormStarts = o.stormStarts;
  const int chunks = o.seconds * 1000 / int(kChunkPeriod.count());
  const int slots = streams + stormStarts;
  Shared* sh = stand.sh;
  // The storm: its starts spread evenly over [kStormAt, kStormAt + 1 s) of the streaming window,
  // each stream's audio from 1 s after its start to the window's end.
  constexpr auto kStormAt = 2s;
  constexpr auto kStormSpread = 1s;
  constexpr auto kStormAudioAfter = 1s;

  Server server(ServerOptions{.saucURL = stand.saucURL, .mqttAddress = {}, .sessionExpiry = {}, .clientId = {}});
  // Devices on one I/O thread, the baseline subscriber on another.
  vask::net::Runtime devRt(1, 1), baseRt(1, 1);
  std::vector<Device> devices(static_cast<std::size_t>(streams));
  std::vector<Device> storm(static_cast<std::size_t>(stormStarts));
  Collected got;
  got.results.reserve(std::size_t(slots) * std::size_t(chunks));
  openDevices(devices, 0, false, "bench-dev-", devRt, stand.user, stand.password, got);
  openDevices(storm, std::uint32_t(streams), true, "bench-storm-", devRt, stand.user, stand.password, got);
  std::mutex baseMu;
  std::vector<std::int64_t> baseline;
  auto base = connect(baseRt, "bench-baseline", stand.user, stand.password);
  base->AddPublishCallback([&](const vask::mqtt::PublishPacket& p) {
    auto at = nowNs();
    if (p.payload.size() < sizeof(Stamp)) return true;
    Stamp st;
    std::memcpy(&st, p.payload.data(), sizeof st);
    std::lock_guard lk(baseMu);
    baseline.push_back(at - st.sentNs);
    return true;
  });
  for (std::size_t i = 0; i < std::min<std::size_t>(kBaselineDevices, devices.size()); ++i) {
    subscribe(*base, devices[i].reqTopic);
  }

  // Idle: everything connected, no stream open.
  std::this_thread::sleep_for(3s);
  auto idle = sample(server.pid());

  // Waiting for the start: every start first, paced so that the route's in-flight limit is
  // never the story. A device is not told that its stream started, and a start that the router
  // drops is simply lost: starts that left no record are sent again.
  int resent = 0;
  std::size_t startDrops = 0;
  if (!o.realistic) {
    for (int round = 0; round < 5; ++round) {
      auto started = server.startedStreams();
      for (auto& d : devices) {
        if (started.contains(d.streamID)) continue;
        vask::mqtt::OutgoingPublish out;
        out.topic = d.reqTopic;
        out.qos = std::uint8_t(qos);
        out.userProperties = streamProps(d, "start", 0);
        d.client->PublishAsync(std::move(out), {});
        resent += round > 0;
        std::this_thread::sleep_for(5ms);
      }
      for (int i = 0; i < 100 && server.startedStreams().size() < std::size_t(streams); ++i) {
        std::this_thread::sleep_for(100ms);
      }
      if (server.startedStreams().size() == std::size_t(streams)) break;
    }
    if (auto n = server.startedStreams().size(); n < std::size_t(streams)) {
      throw std::runtime_error("only " + std::to_string(n) + " streams started");
    }
    startDrops = server.count("mqtt5: publish message dropped");
    for (auto& d : devices) d.errors = d.startErrors = d.notFound = 0;  // answers to repeated starts
    std::lock_guard lk(got.mu);
    got.firstError.clear();
    got.firstStartError.clear();
    got.errorTexts.clear();
  }

  // The streaming window's messages in time order: the base streams' starts (realistic) and
  // audio, their send times spread evenly over the period (or the ramp); the storm's starts
  // (never sent again) and audio.
  auto t0 = Clock::now() + 100ms;
  const auto stormBegin = t0 + kStormAt, stormEnd = stormBegin + kStormSpread;
  const auto windowEnd = t0 + std::chrono::seconds(o.seconds);
  std::vector<Send> plan;
  for (int i = 0; i < streams; ++i) {
    auto& d = devices[std::size_t(i)];
    if (o.realistic) {
      planStream(plan, d, t0 + o.ramp * i / streams, chunks);
    } else {
      planAudio(plan, d, t0 + kChunkPeriod * i / streams, chunks);
    }
  }
  for (int j = 0; j < stormStarts; ++j) {
    auto start = stormBegin + std::chrono::nanoseconds(kStormSpread) * j / stormStarts;
    auto first = start + kStormAudioAfter;
    auto n = int((windowEnd - first + kChunkPeriod - 1ns) / kChunkPeriod);
    plan.push_back({start, &storm[std::size_t(j)], 0});
    planAudio(plan, storm[std::size_t(j)], first, n);
  }
  std::ranges::stable_sort(plan, {}, &Send::at);

  // Streaming.
  const pid_t pids[] = {server.pid(), stand.broker, stand.fake, ::getpid()};
  CpuMem before[4];
  std::this_thread::sleep_until(t0);
  for (int k = 0; k < 4; ++k) before[k] = pids[k] > 0 ? sample(pids[k]) : CpuMem{};
  std::atomic<bool> streaming{true};
  std::vector<long> rss;
  std::thread sampler([&] {
    while (streaming) {
      std::this_thread::sleep_for(250ms);
      if (streaming) rss.push_back(sample(server.pid()).rssKiB);
    }
  });
  const long sent = sendPlan(plan, qos);
  // Until every stream has its final result (or it is clearly not coming); in the storm, every
  // storm stream that started.
  const auto started = server.startedStreams();
  const int stormStarted = int(std::ranges::count_if(storm, [&](auto& d) { return started.contains(d.streamID); }));
  auto deadline = Clock::now() + 15s;
  while (finalsOf(devices) + finalsOf(storm) < streams + stormStarted && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto t1 = Clock::now();
  CpuMem after[4];
  for (int k = 0; k < 4; ++k) after[k] = pids[k] > 0 ? sample(pids[k]) : CpuMem{};
  streaming = false;
  sampler.join();
  std::this_thread::sleep_for(500ms);  // stragglers, then the books are closed

  // Figures. A chunk's relay latency is filed by the time it was due to be sent, a result's by
  // the time the fake wrote it: inside the storm's second or outside it. In the realistic mode
  // the chunks sent within the dial delay of their start are filed apart: they wait for the
  // stream to connect.
  auto inStorm = [&](Clock::time_point at) { return at >= stormBegin && at < stormEnd; };
  auto inStormNs = [&](std::int64_t ns) { return inStorm(Clock::time_point(std::chrono::nanoseconds(ns))); };
  const int heldChunks = o.realistic ? int(o.dialDelay / kChunkPeriod) : 0;
  std::vector<std::int64_t> relay, relayBaseStorm, relayBaseCalm, relayStorm, relayHeld, relayAfter;
  const Tally t = tally(plan, sh, slots);
  for (const auto& s : plan) {
    if (s.seq == 0) continue;
    auto v = sh->relayOf(s.device->slot, std::abs(s.seq));
    if (v <= 0) continue;
    relay.push_back(v);
    (s.device->storm ? relayStorm : inStorm(s.at) ? relayBaseStorm : relayBaseCalm).push_back(v);
    (std::abs(s.seq) <= heldChunks ? relayHeld : relayAfter).push_back(v);
  }
  int errors = 0, startErrors = 0, results = 0;
  std::string firstError, firstStartError;
  for (const auto* group : {&devices, &storm}) {
    for (auto& d : *group) {
      errors += d.errors;
      startErrors += d.startErrors;
      results += d.results;
    }
  }
  std::vector<std::int64_t> result, resultBaseStorm, resultBaseCalm, resultStorm;
  {
    std::lock_guard lk(got.mu);
    for (const auto& r : got.results) {
      result.push_back(r.latencyNs);
      (r.storm ? resultStorm : inStormNs(r.writtenNs) ? resultBaseStorm : resultBaseCalm).push_back(r.latencyNs);
    }
    firstError = got.firstError;
    firstStartError = got.firstStartError;
  }
  std::vector<std::int64_t> base50;
  {
    std::lock_guard lk(baseMu);
    base50 = baseline;
  }
  // A group's audio; a chunk answered "session not found" is not lost audio but the
  // consequence of a start that did not produce a stream.
  auto audio = [&](auto&& group) {
    Audio a;
    for (const Device& d : group) {
      ++a.streams;
      a.finals += d.finals;
      a.notFound += d.notFound;
      a.sent += t.planned[d.slot];
      a.atFake += t.planned[d.slot] - t.missing[d.slot];
      a.lost += std::max(0L, t.missing[d.slot] - d.notFound);
    }
    return a;
  };
  auto pr = percentiles(relay), pb = percentiles(base50);
  double window = seconds(t1 - t0);
  double streamSeconds = double(sent) * double(kChunkPeriod.count()) / 1000.0;
  double cpu[4];
  for (int k = 0; k < 4; ++k) cpu[k] = after[k].cpuSeconds - before[k].cpuSeconds;
  long rssPeak = rss.empty() ? 0 : *std::max_element(rss.begin(), rss.end());
  long rssMid = rss.empty() ? 0 : rss[rss.size() / 2];
  const auto drops = server.count("mqtt5: publish message dropped") - startDrops;
  const auto serviceErrors = server.count("SAUC stream audio send failed") + server.count("SAUC stream start failed") +
                             server.count("SAUC stream response publish failed");

  if (!stormMode) {
    std::printf("speech relay load: %d streams x %d s of %zu-byte chunks every %lld ms (device QoS %d)\n", streams,
                o.seconds, kChunkBytes, static_cast<long long>(kChunkPeriod.count()), qos);
    if (o.realistic) {
      std::printf(
          "  realistic devices: \"start\", then chunks from 200 ms on without waiting; starts spread over %lld ms\n",
          static_cast<long long>(o.ramp.count()));
    } else {
      std::printf("  devices wait for the start: every stream started before the audio begins\n");
    }
    std::printf("  fake SAUC answers the WebSocket upgrade after %lld ms\n",
                static_cast<long long>(o.dialDelay.count()));
  } else {
    std::printf(
        "speech relay start storm: %d streams x %d s of %zu-byte chunks every %lld ms, %d more starts spread over "
        "%lld s from %lld s into the window (device QoS %d)\n",
        streams, o.seconds, kChunkBytes, static_cast<long long>(kChunkPeriod.count()), stormStarts,
        static_cast<long long>(kStormSpread.count()), static_cast<long long>(kStormAt.count()), qos);
  }
  std::printf("  processes: vask-server %s, Mosquitto (devstack), fake SAUC (forked), this driver; %ld cores\n",
              serverBinary().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  if (!stormMode) {
    std::printf(
        "  chunks sent %ld, at the fake %ld, refused %d (error answers to audio), lost %ld (never at the fake)\n",
        t.sent, t.sent - t.lost, errors - startErrors, t.lost);
    const auto lostRes = lostResults(plan, sh, got);
    std::printf("  streams %d: starts refused %d, finals %d/%d, results at the devices %d\n", streams, startErrors,
                finalsOf(devices), streams, results);
    std::printf("  results lost (chunk at the fake, its result never at the device) %ld, of them finals %ld\n",
                lostRes.count, lostRes.finals);
    std::printf("  frames at the fake: %ld (out of order %ld, twice %ld); full requests %d\n", sh->frames.load(),
                sh->outOfOrder.load(), sh->twice.load(), sh->fullRequests.load());
    if (!o.realistic) {
      std::printf("  starts sent again %d (dropped-publish warnings while starting: %zu)\n", resent, startDrops);
    }
    std::printf("  error answers %d%s%s; service records: dropped-publish warnings %zu, errors %zu\n", errors,
                firstError.empty() ? "" : ", first: ", firstError.c_str(), drops, serviceErrors);
    printErrorTexts(got);
  } else {
    std::vector<const Device*> stormUp, stormDown;
    int refused = 0;
    for (auto& d : storm) {
      (started.contains(d.streamID) ? stormUp : stormDown).push_back(&d);
      refused += !started.contains(d.streamID) && d.startErrors > 0;
    }
    auto deref = std::views::transform([](const Device* d) -> const Device& { return *d; });
    auto aBase = audio(devices), aUp = audio(stormUp | deref), aDown = audio(stormDown | deref);
    int notFound = 0;
    for (const auto* group : {&devices, &storm}) {
      for (auto& d : *group) notFound += d.notFound;
    }
    std::printf("  base starts sent again %d (dropped-publish warnings while starting: %zu)\n", resent, startDrops);
    std::printf(
        "  storm starts %d (not sent again): produced a stream %d, no stream and an error answer %d, "
        "no stream and no answer (lost) %d\n",
        stormStarts, stormStarted, refused, stormStarts - stormStarted - refused);
    if (!firstStartError.empty()) std::printf("    first answer to a start: %s\n", firstStartError.c_str());
    std::printf("  audio                           streams  chunks sent  at the fake   lost  not found    finals\n");
    auto row = [&](const char* label, const Audio& a, bool expectFinals) {
      std::printf("    %-30s%7d %12ld %12ld %6ld %10ld %5d/%d\n", label, a.streams, a.sent, a.atFake, a.lost,
                  a.notFound, a.finals, expectFinals ? a.streams : 0);
    };
    row("base", aBase, true);
    row("storm, start made a stream", aUp, true);
    row("storm, start without a stream", aDown, false);
    std::printf(
        "    (lost: never at the fake and not answered \"session not found\"; a stream whose start was\n"
        "     lost has all its chunks answered \"session not found\")\n");
    std::printf(
        "  results at the devices %d; error answers %d (to starts %d, \"session not found\" %d, other %d)%s%s\n",
        results, errors, startErrors, notFound, errors - startErrors - notFound,
        firstError.empty() ? "" : ", first: ", firstError.c_str());
    std::printf("  service records while streaming: dropped-publish warnings %zu, errors %zu\n", drops, serviceErrors);
  }
  std::printf("  latency, ms                                     n      p50      p99      max\n");
  latencyRow("baseline: device -> bare subscriber", base50);
  latencyRow("relay: device -> fake SAUC", relay);
  if (!stormMode) {
    std::printf("    added by the relay (relay - baseline)          %8.2f %8.2f\n", pr.p50 - pb.p50, pr.p99 - pb.p99);
  }
  if (o.realistic && heldChunks > 0) {
    std::printf("    chunks 1-%d of a stream (sent within the dial delay, held):\n", heldChunks);
    latencyRow("", relayHeld);
    latencyRow("  later chunks", relayAfter);
  }
  if (stormMode) {
    latencyRow("  base, outside the storm second", relayBaseCalm);
    latencyRow("  base, in the storm second", relayBaseStorm);
    latencyRow("  storm streams", relayStorm);
  }
  latencyRow("result: fake SAUC -> device", result);
  if (stormMode) {
    latencyRow("  base, outside the storm second", resultBaseCalm);
    latencyRow("  base, in the storm second", resultBaseStorm);
    latencyRow("  storm streams", resultStorm);
  }
  std::printf("  CPU seconds over the %.1f s streaming window (%.0f stream-seconds):\n", window, streamSeconds);
  std::printf("    vask-server %.2f (%.2f ms per stream-second), broker %.2f, fake SAUC %.2f, driver %.2f\n", cpu[0],
              1e3 * cpu[0] / streamSeconds, cpu[1], cpu[2], cpu[3]);
  if (!stormMode) {
    std::printf("  vask-server RSS: idle %.1f MiB, with %d open streams %.1f MiB (peak %.1f) -> %.1f KiB per stream\n",
                double(idle.rssKiB) / 1024, streams, double(rssMid) / 1024, double(rssPeak) / 1024,
                double(rssMid - idle.rssKiB) / streams);
  } else {
    std::printf("  vask-server RSS: idle %.1f MiB, peak %.1f MiB (up to %d open streams)\n", double(idle.rssKiB) / 1024,
                double(rssPeak) / 1024, streams + stormStarted);
  }
  for (auto& d : devices) d.client->Disconnect(0);
  for (auto& d : storm) d.client->Disconnect(0);
  base->Disconnect(0);
  return 0;
}

// --- the broker-drop drill ---

int runBrokerDrops(const Options& o, Stand& stand) {
  const int streams = o.streams;
  const int chunks = o.seconds * 1000 / int(kChunkPeriod.count());
  const bool kept = o.sessionExpiry.count() > 0;
  Shared* sh = stand.sh;

  DropProxy proxy(env("VASK_MQTT_ADDR"));
  Server server(ServerOptions{.saucURL = stand.saucURL,
                              .mqttAddress = proxy.address(),
                              .sessionExpiry = o.sessionExpiry,
                              .clientId = kept ? "speech-load-" + vask::newID() : ""});
  vask::net::Runtime devRt(1, 1);
  std::vector<Device> devices(static_cast<std::size_t>(streams));
  Collected got;
  openDevices(devices, 0, false, "bench-drop-", devRt, stand.user, stand.password, got);
  std::this_thread::sleep_for(1s);
  const long brokerDropsBefore = brokerDropLines();

  // Realistic streams spread over the spread; the drops from 1 s into the window.
  auto t0 = Clock::now() + 100ms;
  std::vector<Send> plan;
  for (int i = 0; i < streams; ++i) planStream(plan, devices[std::size_t(i)], t0 + o.spread * i / streams, chunks);
  std::ranges::stable_sort(plan, {}, &Send::at);
  std::vector<int> cutConnections;
  std::thread dropper([&] {
    for (int k = 0; k < o.drops; ++k) {
      std::this_thread::sleep_until(t0 + 1s + o.dropEvery * k);
      cutConnections.push_back(proxy.cut(o.dropFor - 100ms));
    }
  });
  sendPlan(plan, 1);
  dropper.join();
  auto deadline = Clock::now() + 20s;
  while (finalsOf(devices) < streams && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);  // stragglers (answers held during the last drop), then the books

  const Tally t = tally(plan, sh, streams);
  int finals = 0, cut = 0, withErrors = 0, noFinal = 0, results = 0;
  for (auto& d : devices) {
    finals += d.finals > 0;
    noFinal += d.finals == 0;
    withErrors += d.errors > 0;
    cut += d.finals == 0 || d.errors > 0;
    results += d.results;
  }
  auto book = proxy.book();
  std::vector<double> away = book.awaySeconds;
  std::ranges::sort(away);
  int connectionsCut = 0;
  for (int n : cutConnections) connectionsCut += n;

  std::printf("broker drops: %d streams x %d s (realistic devices, starts spread over %.1f s), device QoS 1\n", streams,
              o.seconds, seconds(o.spread));
  std::printf("  service broker session: %s\n",
              kept
                  ? ("kept (mqtt5.sessionExpiry " + std::to_string(o.sessionExpiry.count()) + "ms, a clientId)").c_str()
                  : "not kept (default: Clean Start 1 on every connection)");
  std::printf("  fake SAUC answers the WebSocket upgrade after %lld ms\n", static_cast<long long>(o.dialDelay.count()));
  std::printf("  drops: %d, every %.1f s from 1 s into the window; connections cut %d; refused after a cut %d;\n",
              o.drops, seconds(o.dropEvery), connectionsCut, book.refused);
  std::printf(
      "    service away per drop (cut -> its next connection through the proxy) min %.2f s, median %.2f s, "
      "max %.2f s\n",
      away.empty() ? 0 : away.front(), away.empty() ? 0 : away[away.size() / 2], away.empty() ? 0 : away.back());
  std::printf("    service records: \"MQTT disconnected\" %zu, reconnected %zu, reconnect failed %zu\n",
              server.count("MQTT disconnected, start reconnect loop"),
              server.count("MQTT reconnected and subscriptions restored"), server.count("MQTT reconnect failed"));
  std::printf(
      "  chunks sent %ld, at the fake %ld, lost %ld (never at the fake); at the fake out of order %ld, twice %ld\n",
      t.sent, t.sent - t.lost, t.lost, sh->outOfOrder.load(), sh->twice.load());
  std::printf(
      "  streams %d: final result %d, cut %d (no final result %d, an error answer %d); results at the devices %d\n",
      streams, finals, cut, noFinal, withErrors, results);
  std::printf(
      "  service records: streams started %zu, start failed %zu, dropped-publish warnings %zu, "
      "publishes dropped while disconnected (warnings) %zu\n",
      server.startedStreams().size(), server.count("SAUC stream start failed"),
      server.count("mqtt5: publish message dropped"),
      server.count("mqtt5: publish dropped while disconnected: the queue for the reconnection is full"));
  // A lost result, filed by when the fake wrote it: while the service was away (from a cut to its
  // next connection), or how long before the next cut.
  const auto lostRes = lostResults(plan, sh, got);
  long whileAway = 0, before50ms = 0, before250ms = 0, elsewhere = 0;
  for (auto w : lostRes.writtenAt) {
    bool filed = false;
    for (std::size_t k = 0; k < book.cuts.size() && !filed; ++k) {
      auto c = book.cuts[k];
      auto away = book.awaySeconds[k] < 0 ? seconds(o.dropFor) : book.awaySeconds[k];
      auto back = c + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(away));
      filed = true;
      if (w >= c && w < back) {
        ++whileAway;
      } else if (w < c && w >= c - 50ms) {
        ++before50ms;
      } else if (w < c && w >= c - 250ms) {
        ++before250ms;
      } else {
        filed = false;
      }
    }
    if (!filed) ++elsewhere;
  }
  std::printf(
      "  results lost (chunk at the fake, its result never at the device) %ld, of them finals %ld; written by the "
      "fake while the service was away %ld, up to 50 ms before a cut %ld, 50-250 ms before a cut %ld, "
      "elsewhere %ld\n",
      lostRes.count, lostRes.finals, whileAway, before50ms, before250ms, elsewhere);
  std::printf("  broker log: \"Outgoing messages are being dropped\" lines during the run %ld\n",
              brokerDropLines() - brokerDropsBefore);
  printErrorTexts(got);
  for (auto& d : devices) d.client->Disconnect(0);
  return 0;
}

// --- the drain drill ---

int runDrain(const Options& o, Stand& stand, int longChunks) {
  const int streams = o.streams;
  const int chunks = o.seconds * 1000 / int(kChunkPeriod.count());
  constexpr int kLateChunks = 5;

  Server server(ServerOptions{.saucURL = stand.saucURL, .mqttAddress = {}, .sessionExpiry = {}, .clientId = {}});
  vask::net::Runtime devRt(1, 1);
  std::vector<Device> devices(static_cast<std::size_t>(streams));
  std::vector<Device> extra(2);  // the long stream, the late start
  Collected got;
  openDevices(devices, 0, false, "bench-drain-", devRt, stand.user, stand.password, got);
  openDevices(extra, std::uint32_t(streams), false, "bench-drain-extra-", devRt, stand.user, stand.password, got);
  Device& longer = extra[0];
  Device& late = extra[1];
  std::this_thread::sleep_for(1s);

  // The streams start over 200 ms; the last one's last chunk is kDrainLeft after the signal.
  auto t0 = Clock::now() + 100ms;
  std::vector<Send> plan;
  for (int i = 0; i < streams; ++i) planStream(plan, devices[std::size_t(i)], t0 + kChunkPeriod * i / streams, chunks);
  const auto lastEnd = t0 + kChunkPeriod + kChunkPeriod * chunks;
  const auto signalAt = lastEnd - kDrainLeft;
  planStream(plan, longer, t0, longChunks);
  planStream(plan, late, signalAt + kDrainLateStartAfter, kLateChunks);
  std::ranges::stable_sort(plan, {}, &Send::at);

  std::atomic<std::int64_t> exitNs{0};
  int status = -1;
  std::thread terminator([&] {
    std::this_thread::sleep_until(signalAt);
    ::kill(server.pid(), SIGTERM);
    status = server.waitExit();
    exitNs = nowNs();
  });
  // The plan runs past the service's end: the devices go on sending, as devices do.
  sendPlan(plan, 1);
  terminator.join();
  std::this_thread::sleep_for(500ms);

  const Tally t = tally(plan, stand.sh, streams + 2);
  long lost = 0, sent = 0;
  int finals = 0, withErrors = 0;
  for (auto& d : devices) {
    sent += t.planned[d.slot];
    lost += t.missing[d.slot];
    finals += d.finals > 0;
    withErrors += d.errors > 0;
  }
  const auto sig = nsOf(signalAt);
  auto since = [sig](std::int64_t at) { return double(at - sig) / 1e9; };
  // The first error answer of a device: its text and when it came, relative to the signal.
  auto firstAnswer = [&](const Device& d, const std::string& text) {
    if (d.firstErrorNs == 0) return std::string("none");
    char when[64];
    std::snprintf(when, sizeof when, "%+.2f s", since(d.firstErrorNs));
    return "\"" + text + "\" at " + when;
  };
  std::string longText, lateText;
  {
    std::lock_guard lk(got.mu);
    longText = longer.firstErrorText;
    lateText = late.firstErrorText;
  }
  const bool exited = WIFEXITED(status);
  std::printf(
      "drain at shut-down: SIGTERM to vask-server while %d streams (realistic devices, %d s each) have "
      "1.8-2.0 s of audio left\n",
      streams, o.seconds);
  std::printf("  fake SAUC answers the WebSocket upgrade after %lld ms; shutdownDrain default (5 s)\n",
              static_cast<long long>(o.dialDelay.count()));
  std::printf(
      "  streams %d: final result %d/%d, with an error answer %d; chunks sent %ld, lost %ld (never at the "
      "fake); at the fake out of order %ld, twice %ld\n",
      streams, finals, streams, withErrors, sent, lost, stand.sh->outOfOrder.load(), stand.sh->twice.load());
  std::printf(
      "  the long stream (audio until 20 s after the signal): finals %d, error answers %d, the first %s; "
      "chunks at the fake %ld of %ld\n",
      longer.finals.load(), longer.errors.load(), firstAnswer(longer, longText).c_str(),
      t.planned[longer.slot] - t.missing[longer.slot], t.planned[longer.slot]);
  std::printf("  a start 1 s after the signal (and 1 s of audio): the first answer %s, error answers %d, finals %d\n",
              firstAnswer(late, lateText).c_str(), late.errors.load(), late.finals.load());
  std::printf("    (times relative to the signal)\n");
  std::printf("  vask-server exit: %s %d, %.2f s after the signal\n", exited ? "status" : "signal",
              exited ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : -1), since(exitNs));
  if (auto rec = server.record("drain finished"); !rec.empty()) std::printf("  service record: %s\n", rec.c_str());
  printErrorTexts(got);
  for (auto& d : devices) d.client->Disconnect(0);
  for (auto& d : extra) d.client->Disconnect(0);
  return exited && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> parsed;
  try {
    parsed = parseArgs(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "speech_load: %s\n", e.what());
  }
  if (!parsed) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Options& o = *parsed;
  if (env("VASK_MQTT_ADDR").empty() || env("VASK_PG_HOST").empty()) {
    std::fprintf(stderr, "speech_load: run with the devstack's env (VASK_MQTT_ADDR, VASK_PG_HOST, ...)\n");
    return 2;
  }
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  // The fake's relay table: a row per stream (the storm's after the base streams'; in the drain
  // drill the long stream and the late start after them), as long as the longest stream.
  const int chunks = o.seconds * 1000 / int(kChunkPeriod.count());
  int slots = o.streams + o.stormStarts, rowChunks = chunks;
  int longChunks = 0;
  if (o.mode == Mode::Drain) {
    // From its first chunk, one period after the window opens, to kDrainLongFor after the signal.
    auto untilSignal = kChunkPeriod + kChunkPeriod * chunks - kDrainLeft;
    longChunks = int((untilSignal + kDrainLongFor - kChunkPeriod) / kChunkPeriod) + 1;
    slots += 2;
    rowChunks = std::max(chunks, longChunks);
  }
  // The fake first, before any thread exists.
  auto bytes = Shared::bytes(slots, rowChunks);
  void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw std::runtime_error("mmap");
  Stand stand;
  stand.sh = new (mem) Shared();
  stand.sh->streams = slots;
  stand.sh->chunks = rowChunks;
  stand.sh->dialDelayMs = int(o.dialDelay.count());
  stand.fake = ::fork();
  if (stand.fake == 0) runFake(stand.sh);
  while (stand.sh->port.load() == 0) std::this_thread::sleep_for(10ms);
  stand.saucURL = "ws://127.0.0.1:" + std::to_string(stand.sh->port.load()) + "/api/v3/sauc/bigmodel";
  if (auto pf = env("VASK_BROKER_PIDFILE"); !pf.empty()) std::ifstream(pf) >> stand.broker;

  int status = 0;
  try {
    stand.user = vask::newID();
    stand.password = "bench-" + vask::newID();
    createAccount(stand.user, stand.password);
    switch (o.mode) {
      case Mode::Load:
      case Mode::Storm: status = runLoad(o, stand); break;
      case Mode::BrokerDrops: status = runBrokerDrops(o, stand); break;
      case Mode::Drain: status = runDrain(o, stand, longChunks); break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "speech_load: %s\n", e.what());
    status = 1;
  }
  std::fflush(stdout);
  ::kill(stand.fake, SIGKILL);
  ::waitpid(stand.fake, nullptr, 0);
  return status;
}
