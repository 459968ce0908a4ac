#include "sauc/session_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <vector>

#include "core/log.hpp"

namespace vask::sauc {

SessionManager::SessionManager(boost::asio::io_context& io, SessionManagerConfig config)
    : io_(io), config_(config), cleanup_([this] { cleanupLoop(); }) {}

SessionManager::~SessionManager() {
  Close();
}

std::string SessionManager::sessionKey(std::string_view uid, std::string_view streamID) {
  std::string key;
  key.reserve(uid.size() + 1 + streamID.size());
  key.append(uid).append(":").append(streamID);
  return key;
}

Result<std::shared_ptr<StreamSession>> SessionManager::CreateSession(const Context& ctx, std::string_view uid,
                                                                     std::string_view streamID, const Client& client,
                                                                     StreamSession::ResponseCallback onResponse) {
  auto key = sessionKey(uid, streamID);
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail("session manager closed");
    // Reserve the key: a concurrent start for the same stream is refused instead of opening a
    // second connection whose session would escape the table and expiry.
    if (!sessions_.try_emplace(key, nullptr).second) {
      return fail("session already exists: uid=" + std::string(uid) + " streamID=" + std::string(streamID));
    }
  }
  // Until the session takes its place, every way out (an error return or an exception) gives
  // the key back; otherwise the stream could never start again until a restart.
  struct Reservation {
    SessionManager& m;
    const std::string& key;
    bool kept = false;
    ~Reservation() {
      if (kept) return;
      std::lock_guard lk(m.mu_);
      if (auto it = m.sessions_.find(key); it != m.sessions_.end() && !it->second) m.sessions_.erase(it);
    }
  } reservation{*this, key};

  if (config_.beforeDial) config_.beforeDial();
  auto session = std::make_shared<StreamSession>(io_, std::string(uid), std::string(streamID), client,
                                                 std::move(onResponse), config_.Timeouts);
  if (auto st = session->connect(ctx); !st) return fail("create doubao connection", st.error());
  if (auto st = session->sendFullRequest(); !st) {
    session->Close();
    return fail("send full request", st.error());
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      session->Close();
      return fail("session manager closed");
    }
    sessions_[key] = session;
    reservation.kept = true;
  }
  session->startReceiveLoop();
  return session;
}

Status SessionManager::StartSession(const Context& ctx, std::string_view uid, std::string_view streamID,
                                    const Client& client, StreamSession::ResponseCallback onResponse, StartDone done) {
  auto key = sessionKey(uid, streamID);
  auto session = std::make_shared<StreamSession>(io_, std::string(uid), std::string(streamID), client,
                                                 std::move(onResponse), config_.Timeouts);
  // The start's own signal: ended by `ctx` or by Close.
  auto [startCtx, cancel] = ctx.withCancel();
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      cancel();
      return fail("session manager closed");
    }
    if (!sessions_.try_emplace(key, nullptr).second) {
      cancel();
      return fail("session already exists: uid=" + std::string(uid) + " streamID=" + std::string(streamID));
    }
    id = ++lastStartID_;
    pending_.emplace(id, PendingStart{cancel, session});
  }

  auto start = [](std::shared_ptr<StreamSession> s, Context ctx,
                  std::function<void()> beforeDial) -> boost::asio::awaitable<Status> {
    if (beforeDial) beforeDial();
    if (auto st = co_await s->connectAsync(ctx); !st) co_return fail("create doubao connection", st.error());
    // The start's signal also ends the wait for the service's answer: closing the session ends
    // the read (the hook only posts; the session's strand is free while the read waits).
    Status st;
    {
      auto hook = ctx.onCancel([s] { boost::asio::post(s->executor(), [s] { s->Close(); }); });
      st = co_await s->sendFullRequestAsync();
    }
    if (!st) {
      s->Close();
      if (auto ended = ctx.err(); !ended) co_return fail("send full request", ended.error());
      co_return fail("send full request", st.error());
    }
    co_return ok();
  };
  // The completion runs on the session's strand. Every outcome but success gives the key back;
  // the pending entry goes last, after `done`, so that Close returns only after every `done`.
  auto finish = [this, id, key, session, cancel, done = std::move(done)](std::exception_ptr thrown, Status st) {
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
      std::lock_guard lk(mu_);
      if (result && closed_) {
        session->Close();
        result = fail("session manager closed");
      }
      auto it = sessions_.find(key);
      if (result && it != sessions_.end()) {
        it->second = session;
      } else if (it != sessions_.end() && !it->second) {
        sessions_.erase(it);
      }
    }
    if (result) session->startReceiveLoop();
    cancel();
    if (done) done(std::move(result));
    {
      std::lock_guard lk(mu_);
      pending_.erase(id);
      if (pending_.empty()) pendingCv_.notify_all();
    }
  };
  boost::asio::co_spawn(session->executor(), start(session, startCtx, config_.beforeDial), std::move(finish));
  return ok();
}

std::shared_ptr<StreamSession> SessionManager::GetSession(std::string_view uid, std::string_view streamID) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionKey(uid, streamID));
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionManager::DetachSession(std::string_view uid, std::string_view streamID) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionKey(uid, streamID));
  if (it == sessions_.end() || !it->second) return;
  std::erase_if(detached_, [](const std::weak_ptr<StreamSession>& w) {
    auto s = w.lock();
    return !s || s->IsClosed();
  });
  if (!it->second->IsClosed()) detached_.push_back(it->second);
  sessions_.erase(it);
}

void SessionManager::cleanupExpiredSessions() {
  auto now = SteadyClock::now();
  std::vector<std::string> expired;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, s] : sessions_) {
      if (!s) continue;  // still connecting
      if (now - s->created() > config_.MaxLifetime || now - s->lastAudio() > config_.IdleTimeout) {
        expired.push_back(key);
      }
    }
  }
  for (const auto& key : expired) {
    std::shared_ptr<StreamSession> s;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(key);
      if (it == sessions_.end() || !it->second) continue;  // detached meanwhile
      s = std::move(it->second);
      sessions_.erase(it);
    }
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

void SessionManager::cleanupLoop() {
  std::unique_lock lk(stopMu_);
  for (;;) {
    if (stopCv_.wait_for(lk, config_.CleanupInterval, [this] { return stopping_; })) return;
    lk.unlock();
    cleanupExpiredSessions();
    lk.lock();
  }
}

void SessionManager::Close() {
  {
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();

  // Pending starts: cancel the dial, close what it may have opened, and wait for the completions.
  std::vector<PendingStart> starting;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const auto& [key, p] : pending_) starting.push_back(p);
  }
  for (auto& p : starting) {
    p.cancel();
    p.session->Close();
  }
  {
    std::unique_lock lk(mu_);
    pendingCv_.wait_for(lk, std::chrono::seconds(5), [this] { return pending_.empty(); });
  }

  std::vector<std::shared_ptr<StreamSession>> open;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, s] : sessions_) {
      if (s) open.push_back(s);
    }
    for (const auto& w : detached_) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    detached_.clear();
  }
  for (auto& s : open) s->Close();
}

}  // namespace vask::sauc
