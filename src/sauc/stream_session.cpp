/*
 * Runs one speech stream over a WebSocket, from the dial to the close. The dial and the full
 * request must succeed before becomeReady starts a reading and a writing coroutine, both on the
 * session's strand. Audio enters through SendAudio, is checked and numbered by state_ under mu_,
 * and travels through enqueueFrame into the queue that writeLoop drains. Answers take the opposite
 * path: the receive loop parses a frame, toStreamResponse turns it into a record and deliver hands
 * it to the callback. Failures in either loop or the timer go through endWith, which may send a
 * last record before Close.
 */
#include "sauc/stream_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "net/websocket.hpp"

namespace vask::sauc {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// Whole seconds print as seconds and the rest as milliseconds: 10 s gives "10s", 1.5 s gives
// "1500ms". Parts below a millisecond are cut off.
std::string durationText(SteadyClock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

struct StreamSession::Io {
  // The timer is built on the strand, so its handler runs there too. Members initialise in
  // declaration order, so strand has to stay declared before finalTimer.
  explicit Io(asio::io_context& io) : strand(asio::make_strand(io)), finalTimer(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer finalTimer;
  // Audio frames accepted by SendAudio and not yet written, in order, with the audio bytes in
  // each; one writer task at a time, once the stream is ready.
  std::deque<std::pair<std::string, std::size_t>> queue;
  // Set by startWriter and cleared by writeLoop when it ends, which keeps two writers from running
  // together.
  bool writing = false;
  // The strand's own copy of readiness, so startWriter can test it without taking mu_.
  bool ready = false;
};

namespace {
// Only the two limits the state enforces are copied; the dial, write and answer limits are applied
// at the network calls themselves.
StreamState::Limits limitsOf(const SessionTimeouts& t) {
  StreamState::Limits l;
  l.maxQueuedAudio = t.maxQueuedAudio;
  l.finalResult = t.finalResult;
  return l;
}
}  // namespace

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
  // The "error" key is left out altogether when there is no error text.
  if (!Error.empty()) w.str("error", Error);
  w.endObject();
  return out;
}

// Builds the record in two steps: the payload's text and error first, then the frame's code, which
// has the last word on failure. A success code with a payload error still gives Success=false,
// with that error as the text.
StreamResponse toStreamResponse(const AsrResponse& r, std::string_view streamID) {
  StreamResponse s;
  bool success = isSuccessCode(r.Code);
  s.Success = success;
  s.StreamID = std::string(streamID);
  s.IsFinal = r.IsLastPackage;
  // A failing code on a frame that is not the last leaves both IsIntermediate and IsFinal false.
  s.IsIntermediate = !r.IsLastPackage && success;
  if (r.PayloadMsg) {
    s.Text = r.PayloadMsg->result.text;
    if (!r.PayloadMsg->error.empty()) {
      s.Success = false;
      s.Error = r.PayloadMsg->error;
    }
  }
  // The code's message replaces the payload error set above, which is then appended, giving "<code
  // message>: <payload error>".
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
      state_(limitsOf(timeouts), created_) {}

StreamSession::~StreamSession() {
  // A session dropped without Close (its dial failed, or it was never started) holds no
  // connection; anything else was closed by its owner. Close the socket all the same.
  if (conn_) conn_->close();
}

// Returns a shared copy, so a coroutine can go on using the connection across a suspension even
// after Close has taken conn_ away.
std::shared_ptr<net::WebSocketConn> StreamSession::currentConn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

SteadyClock::time_point StreamSession::lastAudio() const {
  std::lock_guard lk(mu_);
  return state_.lastAudio();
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
    // An answer is present when the server replied over HTTP; its status and log id then go into
    // both the log and the returned error.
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
  bool closed;
  {
    // The closed check and the store of conn_ share one lock. Close therefore either finds conn_
    // and closes it, or has already marked the state closed and is noticed here.
    std::lock_guard lk(mu_);
    closed = state_.closed();
    if (!closed) conn_ = conn;
  }
  // Closed while dialling (the manager shut down): the new connection goes with the session.
  if (closed) {
    conn->close();
    co_return fail("websocket dial failed: session closed");
  }
  co_return ok();
}

asio::any_io_executor StreamSession::executor() const {
  return io_->strand;
}

// Writes the request and reads its answer directly, so it has to finish before the receive loop
// starts; otherwise two readers would compete for the same frame.
asio::awaitable<Status> StreamSession::sendFullRequestAsync() {
  auto conn = currentConn();
  if (!conn) co_return fail("connection not established");
  // The session always tells the service it streams 16-bit mono PCM at 16 kHz.
  AudioMeta audio{.format = "pcm", .codec = "", .rate = 16000, .bits = 16, .channel = 1};
  // Only RequestMeta comes from client_; the audio format is the fixed one above.
  auto frame = NewFullClientRequest(UID, audio, client_.RequestMeta);
  const auto t = timeouts_;
  if (auto w = co_await conn->write(std::move(frame), t.write); !w) co_return fail("write full request", w.error());
  auto m = co_await conn->read(t.fullResponse);
  if (!m) {
    // A timeout gets its own text with the limit in it, "within 10s" by default, and keeps the
    // Timeout kind for callers that test it.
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

void StreamSession::openForAudio() {
  std::lock_guard lk(mu_);
  state_.open();
}

void StreamSession::becomeReady() {
  // dispatch runs the body at once when already on the strand and queues it otherwise, so io_ is
  // touched only there.
  asio::dispatch(io_->strand, [self = shared_from_this()] {
    {
      std::lock_guard lk(self->mu_);
      self->state_.ready();
    }
    self->io_->ready = true;
    self->startReceiveLoop();
    self->startWriter();
  });
}

void StreamSession::startWriter() {
  // The exchange must come last: it sets writing only once the stream is ready and a frame waits.
  // Tested earlier, it could leave writing true with no writer running, and nothing would be sent
  // again.
  if (!io_->ready || io_->queue.empty() || std::exchange(io_->writing, true)) return;
  // The session is passed as a parameter, not captured: parameters live in the coroutine frame,
  // while captures would die with this local lambda. The frame thus keeps the session alive until
  // the loop ends.
  auto loop = [](std::shared_ptr<StreamSession> self) -> asio::awaitable<void> { co_await self->writeLoop(); };
  asio::co_spawn(io_->strand, loop(shared_from_this()), asio::detached);
}

void StreamSession::startReceiveLoop() {
  auto conn = currentConn();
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
        // failStream closes the session itself, so the coroutine returns instead of falling
        // through to Close below.
        self->failStream(m.error().wrap("read response"));
        co_return;
      }
      auto r = ParseResponse(*m);
      // A failing code ends the stream even when the frame is not flagged as the last package. The
      // record has to be delivered before Close, because a closed session delivers nothing.
      bool last = r.IsLastPackage || !isSuccessCode(r.Code);
      self->deliver(toStreamResponse(r, self->StreamID), last);
      if (last) break;
    }
    self->Close();
  };
  asio::co_spawn(io_->strand, loop(self, conn), asio::detached);
}

Status StreamSession::SendAudio(std::string_view audio, std::int64_t clientSeq, bool redelivered) {
  // The frame is built before the lock and numbered under it: the audio is copied and its CRC
  // computed without holding up the stream's other chunks.
  auto frame = NewAudioOnlyRequest(0, audio);
  const auto now = SteadyClock::now();
  bool unusualFirst = false;
  Result<StreamState::Accepted> accepted;
  {
    std::lock_guard lk(mu_);
    accepted = state_.acceptAudio(audio.size(), clientSeq, now, unusualFirst, redelivered);
    // A duplicate counts as success but is not posted, so the service does not get the same audio
    // twice.
    if (accepted && !accepted->duplicate) {
      setAudioSequence(frame, accepted->sequence);
      // Posted under the lock, so the strand sees the frames in the order they were accepted.
      auto deadline = state_.finalResultDeadline().value_or(now);
      asio::post(io_->strand,
                 [self = shared_from_this(), frame = std::move(frame), size = audio.size(), last = accepted->last,
                  deadline]() mutable { self->enqueueFrame(std::move(frame), size, last, deadline); });
    }
  }
  if (unusualFirst) {
    log::warn()
        .str("uid", UID)
        .str("streamID", StreamID)
        .i64("clientSeq", clientSeq)
        .msg("SAUC first audio sequence is not 1 or 2; assume client uses doubao sequence (offset=0)");
  }
  if (!accepted) return std::unexpected(accepted.error());
  return ok();
}

void StreamSession::enqueueFrame(std::string frame, std::size_t audioBytes, bool last,
                                 SteadyClock::time_point deadline) {
  io_->queue.emplace_back(std::move(frame), audioBytes);
  startWriter();
  if (!last) return;
  auto self = shared_from_this();
  // The deadline counts from acceptance, not from the write: a last chunk accepted at t=100 s with
  // a 60 s limit expires at t=160 s, even if its frame is still queued.
  io_->finalTimer.expires_at(deadline);
  io_->finalTimer.async_wait([self](boost::system::error_code ec) {
    // Set when the wait was cancelled, as Close does; the handler then just lets go of its hold on
    // the session.
    if (ec) return;
    {
      std::lock_guard lk(self->mu_);
      // Checked again because the final record may have arrived, or the session closed, while this
      // handler was waiting to run.
      if (!self->state_.finalResultOverdue(SteadyClock::now())) return;
    }
    log::warn()
        .str("uid", self->UID)
        .str("streamID", self->StreamID)
        .str("logid", self->logID_)
        .dur("wait", self->timeouts_.finalResult)
        .msg("SAUC stream session closed: no final result");
    self->failStream(Error("no final result from the service within " + durationText(self->timeouts_.finalResult),
                           ErrorKind::Timeout));
  });
}

// Writes one frame per turn and looks up the connection and stop flag afresh each time, so a stop
// during a write takes effect before the next frame.
asio::awaitable<void> StreamSession::writeLoop() {
  auto& q = io_->queue;
  for (;;) {
    std::shared_ptr<net::WebSocketConn> conn;
    {
      std::lock_guard lk(mu_);
      // The stream failed or closed: the frames still queued are dropped.
      if (!state_.stopped()) conn = conn_;
      if (q.empty() || !conn) {
        // Dropped frames give their bytes back to the queue budget, as written ones do.
        for (const auto& f : q) state_.written(f.second);
        q.clear();
        // No suspension lies between the empty check and this reset, so enqueueFrame cannot add a
        // frame that goes unnoticed by both this writer and startWriter.
        io_->writing = false;
        co_return;
      }
    }
    // The frame is moved out before the write suspends, since enqueueFrame may append to the queue
    // meanwhile.
    auto [frame, size] = std::move(q.front());
    q.pop_front();
    auto w = co_await conn->write(std::move(frame), timeouts_.write);
    {
      std::lock_guard lk(mu_);
      // Released only after the write ends, failed or not, so the frame in flight still counts
      // against maxQueuedAudio.
      state_.written(size);
    }
    if (!w) {
      // The stream cannot go on: later chunks are refused with "session closed", and the frames
      // still queued are dropped on the next turn of the loop.
      logIOError(w.error(), "SAUC stream audio write failed");
      failStream(w.error().wrap("write audio"));
    }
  }
}

void StreamSession::Close() {
  std::shared_ptr<net::WebSocketConn> conn;
  SteadyClock::time_point lastAudio;
  {
    std::lock_guard lk(mu_);
    // Only the first call gets true, so the steps below, the log line and the hook included, run
    // once.
    if (!state_.close()) return;
    conn.swap(conn_);
    lastAudio = state_.lastAudio();
  }
  // A callback running right now finishes first; later ones see the session closed.
  { std::lock_guard lk(callbackMu_); }
  auto now = SteadyClock::now();
  auto age = now - created_;
  auto idle = now - lastAudio;
  if (conn) {
    conn->close();
    // Close may run on any thread, but the timer belongs to the strand, so the cancel is posted.
    // During destruction the lock yields null and the post is skipped.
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
  if (closedHook_) closedHook_();
}

void StreamSession::Terminate(const Error& why) {
  endWith(why, true);
}

bool StreamSession::IsReady() const {
  std::lock_guard lk(mu_);
  return state_.isReady();
}

void StreamSession::noteIgnoredChunk() {
  std::lock_guard lk(mu_);
  state_.touch(SteadyClock::now());
}

std::size_t StreamSession::HeldChunks() const {
  std::lock_guard lk(mu_);
  return state_.heldChunks();
}

void StreamSession::failStream(const Error& why) {
  endWith(why, false);
}

// The single way out for failures. A write error before the last chunk finds no final deadline, so
// stop() returns false and the stream just closes; after the last chunk, or with always set, a
// failure record goes out first.
void StreamSession::endWith(const Error& why, bool always) {
  bool tell;
  {
    std::lock_guard lk(mu_);
    // stop() must stand left of the ||, or always would short-circuit it and the stream would go
    // on taking audio.
    tell = state_.stop() || always;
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
  {
    std::lock_guard slk(mu_);
    // The claim is made before the callback runs, so a last record counts as delivered even if the
    // callback is empty or throws.
    if (!state_.claimDelivery(last)) return;
  }
  if (!onResponse_) return;
  try {
    onResponse_(r);
  } catch (const std::exception& e) {
    log::error().err(e.what()).str("uid", UID).str("streamID", StreamID).msg("SAUC stream callback failed");
  }
}

void StreamSession::logIOError(const Error& e, std::string_view msg) const {
  // IsClosed locks mu_, which is not recursive, so this must not be called with mu_ held.
  if (IsClosed()) return;  // the connection was closed on purpose
  log::error().err(e).str("uid", UID).str("streamID", StreamID).str("logid", logID_).msg(msg);
}

bool StreamSession::IsClosed() const {
  std::lock_guard lk(mu_);
  return state_.closed();
}

}  // namespace vask::sauc
