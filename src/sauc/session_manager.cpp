#include "sauc/session_manager.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <vector>

#include "core/log.hpp"

namespace vask::sauc {

namespace asio = boost::asio;

// What the manager's completions and sessions share with it. Lock order: `mu`, then a session's
// own lock (IsClosed); a session's closed hook takes `mu` with no session lock held.
struct SessionManager::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;  // a start completed or a session closed; with mu
  // Every stream under way by key, connecting or ready, and the markers of failed starts.
  std::unordered_map<std::string, std::shared_ptr<StreamSession>> sessions;
  std::vector<std::weak_ptr<StreamSession>> detached;  // still running after DetachSession
  bool closed = false;
  // Why a start is refused now; empty while starts are taken.
  std::string refusal;
  // Streams under way, in all and by uid (sessions with `counted_` set).
  std::size_t counted = 0;
  std::unordered_map<std::string, std::size_t> countedByDevice;
  std::size_t maxStreams = 0;
  std::size_t maxStreamsPerDevice = 0;

  // Under mu: `s` counts against the limits until it closes.
  void countLocked(StreamSession& s) {
    s.counted_ = true;
    ++counted;
    ++countedByDevice[s.UID];
  }
  // Under mu: `s` no longer counts against the limits.
  void uncountLocked(StreamSession& s) {
    if (!s.counted_) return;
    s.counted_ = false;
    --counted;
    if (auto it = countedByDevice.find(s.UID); it != countedByDevice.end() && --it->second == 0) {
      countedByDevice.erase(it);
    }
  }
  // Starts under way: how to end each, and with what text once the manager ended it.
  struct PendingStart {
    CancelFn cancel;
    std::shared_ptr<StreamSession> session;
    std::string endedWith;
  };
  std::unordered_map<std::uint64_t, PendingStart> pending;  // by start number
  std::uint64_t lastStartID = 0;

  // Under mu: the streams under way (each once).
  std::vector<std::shared_ptr<StreamSession>> liveLocked() const {
    std::vector<std::shared_ptr<StreamSession>> out;
    for (const auto& [key, s] : sessions) {
      if (!s->IsClosed()) out.push_back(s);
    }
    for (const auto& w : detached) {
      if (auto s = w.lock(); s && !s->IsClosed()) out.push_back(std::move(s));
    }
    return out;
  }

  // Under mu: ends the pending starts (with `why` as their failure, when not empty); returns what
  // the caller cancels and closes after unlocking.
  std::vector<PendingStart> endPendingLocked(std::string_view why) {
    std::vector<PendingStart> out;
    for (auto& [id, p] : pending) {
      if (p.endedWith.empty() && !why.empty()) p.endedWith = std::string(why);
      out.push_back(p);
    }
    return out;
  }

  // Blocks until `pred` holds (under mu) or `deadline` ends.
  template <class Pred>
  void waitUntil(const Context& deadline, Pred pred) {
    (void)vask::waitUntil(deadline, mu, cv, pred);
  }
};

namespace {

// The last chunks of a failed start are ignored, not answered: its marker lives as long as the
// device goes on sending (its idle time counts from the last of them).
bool expired(const StreamSession& s, SteadyClock::time_point now, const SessionManagerConfig& c) {
  return now - s.created() > c.MaxLifetime || now - s.lastAudio() > c.IdleTimeout;
}

// One expiry pass over the table: a session past its lifetime or idle too long is taken out and
// closed (with its record); a failed start's marker is only forgotten.
void expirePass(SessionManager::Shared& shared, const SessionManagerConfig& config);

void closeAll(const std::vector<std::shared_ptr<StreamSession>>& sessions) {
  for (const auto& s : sessions) s->Close();
}

void armExpiry(const std::shared_ptr<SessionManager::Expiry>& e, const std::shared_ptr<SessionManager::Shared>& shared,
               const SessionManagerConfig& config);

}  // namespace

// The pass runs on a strand of the I/O context, so the timer is never touched from two threads;
// it holds the table, not the manager, so a pass queued when the manager goes finds nothing
// freed, and `stopped` (set by Close) keeps it from running or re-arming after that.
struct SessionManager::Expiry {
  explicit Expiry(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::mutex mu;
  bool stopped = false;  // with mu
};

namespace {

void armExpiry(const std::shared_ptr<SessionManager::Expiry>& e, const std::shared_ptr<SessionManager::Shared>& shared,
               const SessionManagerConfig& config) {
  e->timer.expires_after(config.CleanupInterval);
  e->timer.async_wait([e, shared, config](boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lk(e->mu);
      if (e->stopped) return;
    }
    expirePass(*shared, config);
    armExpiry(e, shared, config);
  });
}

}  // namespace

SessionManager::SessionManager(asio::io_context& io, SessionManagerConfig config)
    : io_(io), config_(config), shared_(std::make_shared<Shared>()) {
  shared_->maxStreams = config_.MaxStreams;
  shared_->maxStreamsPerDevice = config_.MaxStreamsPerDevice;
  expiry_ = std::make_shared<Expiry>(io_);
  armExpiry(expiry_, shared_, config_);
}

SessionManager::~SessionManager() {
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(5));
  Close(ctx);
  cancel();
}

std::string SessionManager::sessionKey(std::string_view uid, std::string_view streamID) {
  std::string key;
  key.reserve(uid.size() + 1 + streamID.size());
  key.append(uid).append(":").append(streamID);
  return key;
}

std::shared_ptr<StreamSession> SessionManager::newSession(std::string_view uid, std::string_view streamID,
                                                          const Client& client,
                                                          StreamSession::ResponseCallback onResponse) {
  auto session = std::make_shared<StreamSession>(io_, std::string(uid), std::string(streamID), client,
                                                 std::move(onResponse), config_.Timeouts);
  std::weak_ptr<Shared> weak = shared_;
  // Runs inside the session's Close, so the session outlives the call.
  session->setClosedHook([weak, raw = session.get()] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      s->uncountLocked(*raw);
      s->cv.notify_all();
    }
  });
  session->openForAudio();
  return session;
}

namespace {

// Under the manager's lock: takes the key for `session`, replacing the marker of a failed start.
Status reserveLocked(SessionManager::Shared& sh, const std::string& key, std::string_view uid,
                     std::string_view streamID, const std::shared_ptr<StreamSession>& session) {
  if (sh.closed) return fail("session manager closed");
  if (!sh.refusal.empty()) return fail(sh.refusal);
  auto it = sh.sessions.find(key);
  // A concurrent start for the same stream is refused instead of opening a second connection
  // whose session would escape the table and expiry.
  if (it != sh.sessions.end() && !it->second->StartFailed()) {
    return fail("session already exists: uid=" + std::string(uid) + " streamID=" + std::string(streamID));
  }
  // Each stream holds a connection, a share of the service's quota and up to 256 KiB of audio:
  // one device, or all of them, get a bounded number.
  auto device = sh.countedByDevice.find(std::string(uid));
  const std::size_t ofDevice = device == sh.countedByDevice.end() ? 0 : device->second;
  if ((sh.maxStreams > 0 && sh.counted >= sh.maxStreams) ||
      (sh.maxStreamsPerDevice > 0 && ofDevice >= sh.maxStreamsPerDevice)) {
    return fail("too many streams");
  }
  if (it != sh.sessions.end()) {
    it->second = session;
  } else {
    sh.sessions.emplace(key, session);
  }
  sh.countLocked(*session);
  return ok();
}
}  // namespace

Status SessionManager::StartSession(const Context& ctx, std::string_view uid, std::string_view streamID,
                                    const Client& client, StreamSession::ResponseCallback onResponse, StartDone done) {
  auto key = sessionKey(uid, streamID);
  auto session = newSession(uid, streamID, client, std::move(onResponse));
  // The start's own signal: ended by `ctx` or by the manager (Drain, Close).
  auto [startCtx, cancel] = ctx.withCancel();
  std::uint64_t id = 0;
  {
    std::lock_guard lk(shared_->mu);
    if (auto st = reserveLocked(*shared_, key, uid, streamID, session); !st) {
      cancel();
      return st;
    }
    id = ++shared_->lastStartID;
    shared_->pending.emplace(id, Shared::PendingStart{cancel, session, {}});
  }

  auto start = [](std::shared_ptr<StreamSession> s, Context ctx,
                  std::function<void()> beforeDial) -> asio::awaitable<Status> {
    if (beforeDial) beforeDial();
    if (auto st = co_await s->connectAsync(ctx); !st) co_return fail("create doubao connection", st.error());
    // The start's signal also ends the wait for the service's answer: closing the session ends
    // the read (the hook only posts; the session's strand is free while the read waits).
    Status st;
    {
      auto hook = ctx.onCancel([s] { asio::post(s->executor(), [s] { s->Close(); }); });
      st = co_await s->sendFullRequestAsync();
    }
    if (!st) {
      if (auto ended = ctx.err(); !ended) co_return fail("send full request", ended.error());
      co_return fail("send full request", st.error());
    }
    co_return ok();
  };
  // The completion runs on the session's strand and holds the shared state, not the manager. A
  // failure leaves the marker of a failed start under the key (when the key is still this
  // session's); the pending entry goes last, after `done`, so that Close returns only after
  // every `done`.
  auto finish = [sh = shared_, id, key, session, cancel, done = std::move(done)](std::exception_ptr thrown, Status st) {
    Result<std::shared_ptr<StreamSession>> result = session;
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        result = fail(std::string("panic: ") + e.what());
      } catch (...) {
        result = fail("panic: unknown fault");
      }
    } else if (!st) {
      result = std::unexpected(st.error());
    }
    {
      std::lock_guard lk(sh->mu);
      auto p = sh->pending.find(id);
      // Ended by the manager: whatever the dial says, the start failed for that reason.
      if (p != sh->pending.end() && !p->second.endedWith.empty()) result = fail(p->second.endedWith);
      if (!result) {
        session->markStartFailed();
        if (auto it = sh->sessions.find(key); it != sh->sessions.end() && it->second == session && sh->closed) {
          sh->sessions.erase(it);
        }
      }
    }
    const std::size_t held = result ? 0 : session->HeldChunks();
    if (result) {
      session->becomeReady();
    } else {
      session->Close();
    }
    cancel();
    if (done) done(std::move(result), held);
    {
      std::lock_guard lk(sh->mu);
      sh->pending.erase(id);
      sh->cv.notify_all();
    }
  };
  asio::co_spawn(session->executor(), start(session, startCtx, config_.beforeDial), std::move(finish));
  return ok();
}

std::shared_ptr<StreamSession> SessionManager::GetSession(std::string_view uid, std::string_view streamID) const {
  std::lock_guard lk(shared_->mu);
  auto it = shared_->sessions.find(sessionKey(uid, streamID));
  return it == shared_->sessions.end() ? nullptr : it->second;
}

void SessionManager::DetachSession(std::string_view uid, std::string_view streamID) {
  std::lock_guard lk(shared_->mu);
  auto& sh = *shared_;
  auto it = sh.sessions.find(sessionKey(uid, streamID));
  if (it == sh.sessions.end()) return;
  std::erase_if(sh.detached, [](const std::weak_ptr<StreamSession>& w) {
    auto s = w.lock();
    return !s || s->IsClosed();
  });
  if (!it->second->IsClosed()) sh.detached.push_back(it->second);
  sh.sessions.erase(it);
}

bool SessionManager::Draining() const {
  std::lock_guard lk(shared_->mu);
  return !shared_->refusal.empty();
}

std::size_t SessionManager::liveStreams() const {
  std::lock_guard lk(shared_->mu);
  return shared_->counted;
}

std::size_t SessionManager::liveStreams(std::string_view uid) const {
  std::lock_guard lk(shared_->mu);
  auto it = shared_->countedByDevice.find(std::string(uid));
  return it == shared_->countedByDevice.end() ? 0 : it->second;
}

void SessionManager::cleanupExpiredSessions() {
  expirePass(*shared_, config_);
}

namespace {

void expirePass(SessionManager::Shared& shared, const SessionManagerConfig& config) {
  auto now = SteadyClock::now();
  std::vector<std::string> due;
  {
    std::lock_guard lk(shared.mu);
    for (const auto& [key, s] : shared.sessions) {
      // A start under way is bounded by its own limit.
      if (!s->IsReady() && !s->StartFailed()) continue;
      if (expired(*s, now, config)) due.push_back(key);
    }
  }
  for (const auto& key : due) {
    std::shared_ptr<StreamSession> s;
    {
      std::lock_guard lk(shared.mu);
      auto it = shared.sessions.find(key);
      if (it == shared.sessions.end() || !expired(*it->second, now, config)) continue;  // detached or replaced
      s = std::move(it->second);
      shared.sessions.erase(it);
    }
    if (s->StartFailed()) continue;  // the marker of a failed start: nothing was ever open
    log::warn()
        .str("uid", s->UID)
        .str("streamID", s->StreamID)
        .str("logid", s->LogID())
        .dur("age", now - s->created())
        .dur("idle", now - s->lastAudio())
        .msg("SAUC stream session expired");
    s->Close();
  }
}

}  // namespace

std::size_t SessionManager::Drain(const Context& deadline) {
  auto& sh = *shared_;
  {
    std::lock_guard lk(sh.mu);
    if (sh.refusal.empty()) sh.refusal = std::string(kServerShuttingDown);
  }
  sh.waitUntil(deadline, [&sh] { return sh.pending.empty() && sh.liveLocked().empty(); });

  // What is still under way ends now: starts fail, open streams get their last record.
  std::vector<Shared::PendingStart> starting;
  std::vector<std::shared_ptr<StreamSession>> open;
  {
    std::lock_guard lk(sh.mu);
    starting = sh.endPendingLocked(kServerShuttingDown);
    open = sh.liveLocked();
  }
  const Error why{std::string(kServerShuttingDown)};
  std::size_t ended = 0;
  for (auto& p : starting) {
    p.cancel();
    p.session->Close();
  }
  for (auto& s : open) {
    if (!s->IsReady()) continue;  // a start: it fails with the reason above
    s->Terminate(why);
    ++ended;
  }
  return ended + starting.size();
}

void SessionManager::Close(const Context& deadline) {
  {
    std::lock_guard lk(expiry_->mu);
    expiry_->stopped = true;
  }
  asio::post(expiry_->strand, [e = expiry_] { e->timer.cancel(); });

  // Pending starts: cancel the dial, close what it may have opened, and wait for the completions.
  auto& sh = *shared_;
  std::vector<Shared::PendingStart> starting;
  {
    std::lock_guard lk(sh.mu);
    sh.closed = true;
    // Their dial or full request fails with the cancellation it meets.
    starting = sh.endPendingLocked({});
  }
  for (auto& p : starting) {
    p.cancel();
    p.session->Close();
  }
  sh.waitUntil(deadline, [&sh] { return sh.pending.empty(); });

  std::vector<std::shared_ptr<StreamSession>> open;
  {
    std::lock_guard lk(sh.mu);
    for (const auto& [key, s] : sh.sessions) open.push_back(s);
    for (const auto& w : sh.detached) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    sh.detached.clear();
  }
  closeAll(open);
}

}  // namespace vask::sauc
