/*
 * Serves scripted WebSocket conversations from coroutines on one background io thread, while test
 * threads configure and observe them under a shared mutex. The constructor opens the port and
 * starts the accept loop, which spawns one coroutine per socket. That coroutine records the
 * upgrade request, copies the stream's script, then decodes client frames and chooses answers by
 * the script's mode. What it observes goes into a per-stream record through one helper that also
 * wakes waiters. Because the script is copied once per connection, it must be set before the
 * client's upgrade request arrives.
 */
#include "support/fake_sauc.hpp"

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstring>
#include <thread>

namespace vask::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The fake's own gzip, independent of the code under test.
std::string gzip(std::string_view data) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib write a gzip wrapper instead of its own zlib header; gunzip
  // uses the same sum to accept gzip only.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized to the worst case, so a single deflate call with Z_FINISH can complete;
  // the resize below trims it to the bytes produced.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Inflates in 8 KiB steps until zlib reports something other than Z_OK. Truncated input ends the
// loop with an error code instead of spinning, since a call that makes no progress does not return
// Z_OK.
std::optional<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[8192];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // Bytes left over after the gzip trailer count as a failure too, so a payload must be exactly
  // one gzip member.
  if (rc != Z_STREAM_END || zs.avail_in != 0) return std::nullopt;
  return out;
}

// Appends big-endian, highest byte first: a sequence of -2, cast to 0xFFFFFFFE, goes out as FF FF
// FF FE.
void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Reads the first four bytes as big-endian, so the caller must have checked the length. The cast
// to unsigned char stops bytes from 0x80 up from being sign-extended into the higher bits.
std::uint32_t getU32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return v;
}

// A full server response: type 9 with the sequence (flags 0b0001, or 0b0011 for the last).
std::string resultFrame(std::int32_t sequence, bool last, const std::string& text) {
  // The text is spliced in verbatim, so it must already be valid inside a JSON string.
  std::string payload = gzip(R"({"audio_info":{"duration":0},"result":{"text":")" + text + R"("}})");
  // The brace list builds the string byte by byte, which keeps the trailing 0x00; a C string
  // literal would end there.
  std::string f{0x11, static_cast<char>(last ? 0x93 : 0x91), 0x11, 0x00};
  putU32(f, static_cast<std::uint32_t>(sequence));
  putU32(f, static_cast<std::uint32_t>(payload.size()));
  return f + payload;
}

// An error frame as the service sends it: JSON serialization, no compression.
std::string errorFrame(std::uint32_t code, const std::string& text) {
  std::string payload = R"({"error":")" + text + R"("})";
  std::string f{0x11, static_cast<char>(0xF0), 0x10, 0x00};
  putU32(f, code);
  putU32(f, static_cast<std::uint32_t>(payload.size()));
  return f + payload;
}

struct ClientFrame {
  std::uint8_t typeFlags = 0;
  std::int32_t sequence = 0;
  std::string payload;  // decompressed
};

// Expects a 12-byte prefix of header, sequence and payload size, four bytes each, followed by the
// gzip payload. On failure it returns nothing and puts the reason in `why`, which the caller
// stores in the stream's errors.
std::optional<ClientFrame> decodeClientFrame(std::string_view f, std::string& why) {
  if (f.size() < 12) {
    why = "short frame";
    return std::nullopt;
  }
  if (static_cast<unsigned char>(f[0]) != 0x11 || static_cast<unsigned char>(f[2]) != 0x11 || f[3] != 0) {
    why = "unexpected header";
    return std::nullopt;
  }
  ClientFrame c;
  c.typeFlags = static_cast<std::uint8_t>(f[1]);
  // The sequence is read from a fixed offset below, which is only right when this flag says the
  // field is present.
  if ((c.typeFlags & 0x01) == 0) {
    why = "no sequence flag";
    return std::nullopt;
  }
  c.sequence = static_cast<std::int32_t>(getU32(f.substr(4)));
  std::uint32_t size = getU32(f.substr(8));
  // The size must cover the rest of the message exactly: a 112-byte frame has to declare 100. The
  // subtraction cannot wrap, because shorter frames were rejected above.
  if (size != f.size() - 12) {
    why = "payload size does not match";
    return std::nullopt;
  }
  auto p = gunzip(f.substr(12));
  if (!p) {
    why = "payload is not gzip";
    return std::nullopt;
  }
  c.payload = std::move(*p);
  return c;
}

}  // namespace

// Shared state of the server. `mu` guards the scripts, defaults, stream records and release flags;
// `holds` has no lock because only code running on the io thread touches it.
struct FakeSauc::Impl {
  // Declared first so that it is destroyed last, after the acceptor and the held timers that refer
  // to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Script> scripts;
  Script defaults;
  std::map<std::string, Stream> streams;
  std::map<std::string, bool> released;
  std::multimap<std::string, std::shared_ptr<asio::steady_timer>> holds;  // io thread only

  // Changes a stream's record under the lock, creating it on first use, then wakes waiters after
  // unlocking. The callback runs with `mu` held, so it must not take that mutex itself.
  template <class F>
  void update(const std::string& id, F f) {
    {
      std::lock_guard lk(mu);
      f(streams[id]);
    }
    cv.notify_all();
  }

  Script scriptFor(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = scripts.find(id);
    return it == scripts.end() ? defaults : it->second;
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      // With redirect_error a failure lands in `ec` instead of being thrown, so a failed accept
      // simply ends the loop.
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(sock, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string id(req["X-Api-Connect-Id"]);
    // A reconnect under the same id raises the count and replaces the headers and target, while
    // frames, errors and answers keep accumulating across connections.
    update(id, [&](Stream& s) {
      ++s.connections;
      s.headers.clear();
      for (const auto& f : req) s.headers[lower(f.name_string())] = std::string(f.value());
      s.target = std::string(req.target());
    });
    Script script = scriptFor(id);

    // This coroutine lambda works through references to `sock` and `id`, so it has to be awaited
    // while this frame is alive and before the socket is moved into the WebSocket stream.
    auto answerHTTP = [&](http::status status, std::string body) -> asio::awaitable<void> {
      http::response<http::string_body> res{status, 11};
      res.set("X-Tt-Logid", logIDFor(id));
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(body);
      res.prepare_payload();
      error_code wec;
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, wec));
      sock.shutdown(tcp::socket::shutdown_both, wec);
      update(id, [](Stream& s) { s.ended = true; });
    };

    // The delay comes before the header check, so answers about missing headers are held back as
    // well.
    if (script.handshakeDelay.count() > 0) {
      asio::steady_timer delay(io, script.handshakeDelay);
      co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    std::string missing;
    for (const char* h : {"X-Api-Resource-Id", "X-Api-Access-Key", "X-Api-App-Key", "X-Api-Connect-Id"}) {
      if (req[h].empty()) missing += std::string(missing.empty() ? "" : ",") + h;
    }
    if (!missing.empty()) {
      co_await answerHTTP(http::status::bad_request, R"({"error":"missing headers: )" + missing + R"("})");
      co_return;
    }
    if (script.mode == Mode::RefuseHandshake) {
      co_await answerHTTP(static_cast<http::status>(script.refuseStatus), R"({"error":"refused by the fake"})");
      co_return;
    }
    if (script.mode == Mode::HoldHandshake) {
      bool go;
      {
        std::lock_guard lk(mu);
        // Reading the flag and storing the timer happen without a suspension between them on the
        // io thread. A release() that sets the flag after this read posts its cancellation behind
        // that work, so the timer is found; an earlier release() is seen here and skips the wait.
        go = released[id];
      }
      if (!go) {
        // The timer never expires in practice; release() wakes it by cancelling. The resulting
        // error in `ec` is ignored and then overwritten by the accept below. The local shared
        // pointer keeps the timer alive after release() erases its entry.
        auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        holds.emplace(id, timer);
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }

    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.set_option(websocket::stream_base::decorator(
        [id](websocket::response_type& res) { res.set("X-Tt-Logid", logIDFor(id)); }));
    // The upgrade request was already read above, so it is passed in rather than read from the
    // socket again.
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.binary(true);

    std::size_t heard = 0;
    int audioFrames = 0;
    for (;;) {
      beast::flat_buffer in;
      co_await ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string bytes = beast::buffers_to_string(in.data());
      std::string why;
      auto frame = decodeClientFrame(bytes, why);
      if (!frame) {
        // An undecodable frame is noted and skipped; the connection stays open and no answer is
        // sent.
        update(id, [&](Stream& s) { s.errors.push_back(why); });
        continue;
      }
      std::optional<std::string> answer;
      // The message type is the high half of the byte: 0x11 gives 1, the full request, and 0x21 or
      // 0x23 gives 2, audio.
      unsigned type = frame->typeFlags >> 4;
      if (type == 1) {
        update(id, [&](Stream& s) {
          s.frameHeaders.push_back(frame->typeFlags);
          s.fullRequestJSON = frame->payload;
        });
        if (script.mode == Mode::FullRequestError) {
          answer = errorFrame(script.errorCode, script.errorText);
        } else if (script.mode != Mode::Silent) {
          answer = resultFrame(frame->sequence, false, "");
        }
      } else if (type == 2) {
        // Added before the answer is built, so the reported total includes the current frame: two
        // frames of 3200 bytes yield "heard 3200 bytes", then "heard 6400 bytes".
        heard += frame->payload.size();
        ++audioFrames;
        bool last = frame->sequence < 0;
        update(id, [&](Stream& s) {
          s.frameHeaders.push_back(frame->typeFlags);
          s.sequences.push_back(frame->sequence);
          s.audio.push_back(frame->payload);
        });
        // With `afterFrames` at 1, the first audio frame is answered normally and the second
        // fails. The condition stays true, so later frames on this connection get the failing
        // answer too.
        bool failNow = audioFrames > script.afterFrames;
        if (script.mode == Mode::Silent || (script.mode == Mode::NoFinal && last)) {
          // no answer
        } else if (script.mode == Mode::ErrorAfterAudio && failNow) {
          answer = errorFrame(script.errorCode, script.errorText);
        } else if (script.mode == Mode::MalformedAfterAudio && failNow) {
          // The flags announce a four-byte sequence, but only one byte of it follows the header.
          answer = std::string{0x11, static_cast<char>(0x91), 0x11, 0x00, 0x00};  // sequence cut short
        } else {
          answer = resultFrame(frame->sequence, last, "heard " + std::to_string(heard) + " bytes");
        }
      } else {
        update(id, [&](Stream& s) { s.errors.push_back("unexpected message type " + std::to_string(type)); });
      }
      if (answer) {
        co_await ws.async_write(asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // Counted only after the write succeeded, so a waiter that sees the new count knows the
        // frame was handed to the socket.
        update(id, [](Stream& s) { ++s.answers; });
      }
    }
    update(id, [](Stream& s) { s.ended = true; });
  }
};

FakeSauc::FakeSauc() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, which is read back once the acceptor is bound.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so run() finds pending work and does not return at once. The
  // socket is already listening, so clients can connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The thread must be joined before `impl_` is destroyed, since the coroutines and posted handlers
// use it through raw pointers.
FakeSauc::~FakeSauc() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeSauc::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/api/v3/sauc/bigmodel";
}

void FakeSauc::script(const std::string& streamID, Script s) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts[streamID] = std::move(s);
}

void FakeSauc::defaults(Script s) {
  std::lock_guard lk(impl_->mu);
  impl_->defaults = std::move(s);
}

// The flag stays set, so later connections of this stream pass the hold without waiting.
void FakeSauc::release(const std::string& streamID) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->released[streamID] = true;
  }
  // Cancellation is posted because the timers belong to the io thread. Several connections may be
  // held under one id, and all of them are let go.
  asio::post(impl_->io, [impl = impl_.get(), streamID] {
    auto [b, e] = impl->holds.equal_range(streamID);
    for (auto it = b; it != e; ++it) it->second->cancel();
    impl->holds.erase(b, e);
  });
}

FakeSauc::Stream FakeSauc::stream(const std::string& streamID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->streams.find(streamID);
  return it == impl_->streams.end() ? Stream{} : it->second;
}

// The predicate runs with the mutex held, so it must not call methods of this object that lock it.
// For a stream not seen yet it receives an empty record. It is checked before any waiting and once
// more at the time-out.
bool FakeSauc::waitFor(const std::string& streamID, const std::function<bool(const Stream&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    auto it = impl_->streams.find(streamID);
    return pred(it == impl_->streams.end() ? Stream{} : it->second);
  });
}

}  // namespace vask::test
