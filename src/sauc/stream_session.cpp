#include "sauc/stream_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <future>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "net/websocket.hpp"

namespace vask::sauc {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// Extra time a blocked caller grants the event loop beyond an operation's own limit before it
// gives up on it (the loop is stalled or stopped).
constexpr auto kLoopGrace = 5s;

std::string durationText(SteadyClock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// Runs `op` on `ex` and blocks the calling thread until it completes, at most `bound`.
template <class R>
std::optional<R> blockOn(const asio::any_io_executor& ex, asio::awaitable<R> op, SteadyClock::duration bound) {
  auto fut = asio::co_spawn(ex, std::move(op), asio::use_future);
  if (fut.wait_for(bound) != std::future_status::ready) return std::nullopt;
  try {
    return fut.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Error stalled() {
  return Error("i/o did not complete: event loop stalled", ErrorKind::Timeout);
}

}  // namespace

struct StreamSession::Io {
  explicit Io(asio::io_context& io) : strand(asio::make_strand(io)), finalTimer(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer finalTimer;  // strand only

  std::mutex connPtrMu;  // held only to copy or swap `conn`
  std::shared_ptr<net::WebSocketConn> conn;

  // Audio frames accepted by SendAudio and not yet written, in order; one writer task at a time.
  std::mutex queueMu;
  std::deque<std::pair<std::string, std::size_t>> queue;  // frame, audio bytes in it
  std::size_t queuedBytes = 0;                            // audio bytes in the queue
  bool writing = false;
  bool lastQueued = false;  // the device's last chunk was accepted
  bool stopped = false;     // the stream failed or closed: no more audio is taken

  std::shared_ptr<net::WebSocketConn> current() {
    std::lock_guard lk(connPtrMu);
    return conn;
  }
};

Client NewClientFromConfig(const config::ArkSAUCConfig& sauc) {
  Client c;
  c.AppKey = sauc.appId;
  c.AccessKey = sauc.accessToken;
  c.ResourceID = sauc.resourceId;
  c.URL = sauc.url;
  c.AudioMeta = {.format = "pcm", .codec = "", .rate = 16000, .bits = 16, .channel = 1};
  c.RequestMeta = {.modelName = "bigmodel",
                   .enableItn = true,
                   .enablePunc = true,
                   .enableDdc = true,
                   .showUtterances = true,
                   .enableNonstream = false,
                   .corpus = {}};
  return c;
}

std::string StreamResponse::ToJSON() const {
  std::string out;
  json::Writer w(out, false);
  w.beginObject()
      .boolean("success", Success)
      .str("text", Text)
      .str("stream_id", StreamID)
      .boolean("is_intermediate", IsIntermediate)
      .boolean("is_final", IsFinal);
  if (!Error.empty()) w.str("error", Error);
  w.endObject();
  return out;
}

StreamResponse toStreamResponse(const AsrResponse& r, std::string_view streamID) {
  StreamResponse s;
  bool success = isSuccessCode(r.Code);
  s.Success = success;
  s.StreamID = std::string(streamID);
  s.IsFinal = r.IsLastPackage;
  s.IsIntermediate = !r.IsLastPackage && success;
  if (r.PayloadMsg) {
    s.Text = r.PayloadMsg->result.text;
    if (!r.PayloadMsg->error.empty()) {
      s.Success = false;
      s.Error = r.PayloadMsg->error;
    }
  }
  if (!success) {
    s.Success = false;
    s.Error = ErrorMessage(r.Code);
    if (r.PayloadMsg && !r.PayloadMsg->error.empty()) s.Error += ": " + r.PayloadMsg->error;
  }
  return s;
}

StreamSession::StreamSession(asio::io_context& io, std::string uid, std::string streamID, Client client,
                             ResponseCallback onResponse, SessionTimeouts timeouts)
    : UID(std::move(uid)),
      StreamID(std::move(streamID)),
      io_(std::make_unique<Io>(io)),
      client_(std::move(client)),
      onResponse_(std::move(onResponse)),
      timeouts_(timeouts),
      created_(SteadyClock::now()),
      lastAudio_(created_.time_since_epoch().count()) {}

StreamSession::~StreamSession() {
  // A session dropped without Close (its dial failed, or it was never started) holds no
  // connection; anything else was closed by its owner. Close the socket all the same.
  if (auto conn = io_->current()) conn->close();
}

Status StreamSession::connect(const Context& ctx) {
  std::lock_guard lk(connMu_);
  auto r = blockOn(io_->strand, connectAsync(ctx), timeouts_.dial + kLoopGrace);
  if (!r) return fail("websocket dial failed", stalled());
  return std::move(*r);
}

asio::awaitable<Status> StreamSession::connectAsync(Context ctx) {
  net::WebSocketDialOptions opts;
  for (auto& [name, value] : NewAuthHeader(client_.ResourceID, client_.AccessKey, client_.AppKey, StreamID)) {
    opts.headers.push_back({name, value});
  }
  opts.timeout = timeouts_.dial;
  auto r = co_await net::dialWebSocket(io_->strand, std::move(ctx), client_.URL, std::move(opts));
  if (!r) {
    const auto& e = r.error();
    if (e.answer) {
      auto logid = e.answer->header("X-Tt-Logid");
      log::error()
          .str("uid", UID)
          .str("streamID", StreamID)
          .str("status", e.answer->statusText)
          .str("logid", logid)
          .err(e.error)
          .msg("SAUC websocket dial failed");
      co_return fail("websocket dial failed (status=" + e.answer->statusText + ", logid=" + logid + ")", e.error);
    }
    co_return fail("websocket dial failed", e.error);
  }
  auto conn = std::move(*r);
  logID_ = conn->answer().header("X-Tt-Logid");
  log::debug().str("uid", UID).str("streamID", StreamID).str("logid", logID_).msg("SAUC websocket connected");
  {
    std::lock_guard plk(io_->connPtrMu);
    io_->conn = std::move(conn);
  }
  // Closed while dialling (the manager shut down): the new connection goes with the session.
  if (IsClosed()) {
    if (auto c = io_->current()) c->close();
    co_return fail("websocket dial failed: session closed");
  }
  co_return ok();
}

asio::any_io_executor StreamSession::executor() const {
  return io_->strand;
}

Status StreamSession::sendFullRequest() {
  std::lock_guard lk(connMu_);
  auto r = blockOn(io_->strand, sendFullRequestAsync(), timeouts_.write + timeouts_.fullResponse + kLoopGrace);
  if (!r) return fail("write full request", stalled());
  return std::move(*r);
}

asio::awaitable<Status> StreamSession::sendFullRequestAsync() {
  auto conn = io_->current();
  if (!conn) co_return fail("connection not established");
  // The session always tells the service it streams 16-bit mono PCM at 16 kHz.
  AudioMeta audio{.format = "pcm", .codec = "", .rate = 16000, .bits = 16, .channel = 1};
  auto frame = NewFullClientRequest(UID, audio, client_.RequestMeta);
  const auto t = timeouts_;
  if (auto w = co_await conn->write(std::move(frame), t.write); !w) co_return fail("write full request", w.error());
  auto m = co_await conn->read(t.fullResponse);
  if (!m) {
    if (m.error().is(ErrorKind::Timeout)) {
      co_return fail("read full request response: no answer from the service within " + durationText(t.fullResponse),
                     ErrorKind::Timeout);
    }
    co_return fail("read full request response", m.error());
  }
  const auto resp = ParseResponse(*m);
  if (!isSuccessCode(resp.Code)) {
    if (resp.PayloadMsg && !resp.PayloadMsg->error.empty()) {
      co_return fail("full request failed: " + ErrorMessage(resp.Code) + ": " + resp.PayloadMsg->error);
    }
    co_return fail("full request failed: " + ErrorMessage(resp.Code));
  }
  co_return ok();
}

void StreamSession::startReceiveLoop() {
  auto conn = io_->current();
  auto self = shared_from_this();
  auto loop = [](std::shared_ptr<StreamSession> self,
                 std::shared_ptr<net::WebSocketConn> conn) -> asio::awaitable<void> {
    while (conn) {
      auto m = co_await conn->read();
      if (!m) {
        if (self->IsClosed()) break;  // closed on purpose
        // Only a timed-out write closes the connection without closing the session: the writer
        // reports that failure, with its own cause, and closes the session.
        if (conn->closed()) co_return;
        self->logIOError(m.error(), "SAUC stream read error");
        self->failStream(m.error().wrap("read response"));
        co_return;
      }
      auto r = ParseResponse(*m);
      bool last = r.IsLastPackage || !isSuccessCode(r.Code);
      self->deliver(toStreamResponse(r, self->StreamID), last);
      if (last) break;
    }
    self->Close();
  };
  asio::co_spawn(io_->strand, loop(self, conn), asio::detached);
}

void StreamSession::armFinalResultTimer() {
  auto self = shared_from_this();
  asio::post(io_->strand, [self] {
    auto& timer = self->io_->finalTimer;
    timer.expires_after(self->timeouts_.finalResult);
    timer.async_wait([self](boost::system::error_code ec) {
      if (ec || self->IsClosed()) return;
      log::warn()
          .str("uid", self->UID)
          .str("streamID", self->StreamID)
          .str("logid", self->logID_)
          .dur("wait", self->timeouts_.finalResult)
          .msg("SAUC stream session closed: no final result");
      self->failStream(Error("no final result from the service within " + durationText(self->timeouts_.finalResult),
                             ErrorKind::Timeout));
    });
  });
}

Status StreamSession::SendAudio(std::string_view audio, std::int64_t clientSeq) {
  {
    std::shared_lock lk(closeMu_);
    if (closed_) return fail("session closed");
  }
  std::lock_guard lk(connMu_);
  auto conn = io_->current();
  if (!conn) return fail("connection not established");

  {
    // The service reads slower than the device sends (or not at all): refuse the chunk rather
    // than hold more, before the order state sees it, so the device may send it again. Only this
    // call (under connMu_) adds to the queue, so the room found here is still there below.
    std::lock_guard qlk(io_->queueMu);
    if (io_->queuedBytes + audio.size() > timeouts_.maxQueuedAudio) {
      return fail("write audio: " + std::to_string(io_->queuedBytes) + " bytes of audio still waiting to be sent");
    }
  }
  bool deciding = !seq_.offsetDetermined();
  auto mapped = seq_.map(clientSeq);
  std::int64_t abs = clientSeq < 0 ? -clientSeq : clientSeq;
  if (deciding && seq_.offsetDetermined() && abs != 1 && abs != 2) {
    log::warn()
        .str("uid", UID)
        .str("streamID", StreamID)
        .i64("clientSeq", clientSeq)
        .msg("SAUC first audio sequence is not 1 or 2; assume client uses doubao sequence (offset=0)");
  }
  if (!mapped) return std::unexpected(mapped.error());

  auto frame = NewAudioOnlyRequest(mapped->sequence, audio);
  bool startWriter = false;
  {
    std::lock_guard qlk(io_->queueMu);
    // The stream failed or closed meanwhile. Refused here, under the lock the failure takes too,
    // a last chunk is either in before the failure (which then tells the device) or answered.
    if (io_->stopped) return fail("session closed");
    if (mapped->sequence < 0) io_->lastQueued = true;
    io_->queuedBytes += audio.size();
    io_->queue.emplace_back(std::move(frame), audio.size());
    startWriter = !std::exchange(io_->writing, true);
  }
  seq_.commit(mapped->abs);
  lastAudio_.store(SteadyClock::now().time_since_epoch().count());
  if (startWriter) startWriteLoop(conn);
  if (mapped->sequence < 0) armFinalResultTimer();
  return ok();
}

void StreamSession::startWriteLoop(std::shared_ptr<net::WebSocketConn> conn) {
  auto loop = [](std::shared_ptr<StreamSession> self,
                 std::shared_ptr<net::WebSocketConn> conn) -> asio::awaitable<void> {
    for (;;) {
      std::string frame;
      std::size_t size = 0;
      {
        std::lock_guard lk(self->io_->queueMu);
        if (self->io_->queue.empty() || self->io_->stopped) {
          self->io_->queue.clear();
          self->io_->queuedBytes = 0;
          self->io_->writing = false;
          co_return;
        }
        std::tie(frame, size) = std::move(self->io_->queue.front());
        self->io_->queue.pop_front();
      }
      auto w = co_await conn->write(std::move(frame), self->timeouts_.write);
      {
        std::lock_guard lk(self->io_->queueMu);
        self->io_->queuedBytes -= size;
      }
      if (!w) {
        // The stream cannot go on: later chunks are refused with "session closed", and the
        // frames still queued are dropped on the next turn of the loop.
        self->logIOError(w.error(), "SAUC stream audio write failed");
        self->failStream(w.error().wrap("write audio"));
      }
    }
  };
  asio::co_spawn(io_->strand, loop(shared_from_this(), std::move(conn)), asio::detached);
}

void StreamSession::Close() {
  {
    std::unique_lock lk(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  {
    std::lock_guard lk(io_->queueMu);
    io_->stopped = true;
  }
  // A callback running right now finishes first; later ones see `closed_`.
  { std::lock_guard lk(callbackMu_); }
  std::shared_ptr<net::WebSocketConn> conn;
  {
    std::lock_guard lk(io_->connPtrMu);
    conn.swap(io_->conn);
  }
  auto now = SteadyClock::now();
  auto age = now - created_;
  auto idle = now - lastAudio();
  if (conn) {
    conn->close();
    if (auto self = weak_from_this().lock()) {
      asio::post(io_->strand, [self] { self->io_->finalTimer.cancel(); });
    }
  }
  log::debug()
      .str("uid", UID)
      .str("streamID", StreamID)
      .str("logid", logID_)
      .dur("age", age)
      .dur("idle", idle)
      .msg(conn ? "SAUC stream session closed" : "SAUC stream session closed (no conn)");
}

void StreamSession::failStream(const Error& why) {
  bool tell;
  {
    std::lock_guard lk(io_->queueMu);
    io_->stopped = true;
    tell = io_->lastQueued;
  }
  if (tell) {
    StreamResponse r;
    r.Success = false;
    r.StreamID = StreamID;
    r.Error = why.text();
    deliver(r, true);
  }
  Close();
}

void StreamSession::deliver(const StreamResponse& r, bool last) {
  std::lock_guard lk(callbackMu_);
  if (lastDelivered_ || IsClosed()) return;
  if (last) lastDelivered_ = true;
  if (!onResponse_) return;
  try {
    onResponse_(r);
  } catch (const std::exception& e) {
    log::error().err(e.what()).str("uid", UID).str("streamID", StreamID).msg("SAUC stream callback failed");
  }
}

void StreamSession::logIOError(const Error& e, std::string_view msg) const {
  if (IsClosed()) return;  // the connection was closed on purpose
  log::error().err(e).str("uid", UID).str("streamID", StreamID).str("logid", logID_).msg(msg);
}

bool StreamSession::IsClosed() const {
  std::shared_lock lk(closeMu_);
  return closed_;
}

}  // namespace vask::sauc
