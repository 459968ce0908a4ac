// The table of open speech streams, keyed by uid and stream id, with an expiry task.
//
// `CreateSession` reserves the key before it connects, so a second "start" for the same stream
// is refused while the first is still connecting; a failed start releases the key. A session
// enters the table for good only after the service answered its full client request. Sessions
// leave the table by `DetachSession` (the device's final chunk) or expiry; one that closed by
// itself stays until it expires. Detached sessions run on until their last result (bounded by
// the session's final-result limit) and are still closed by `Close`, so that no session calls
// back into its owner after shutdown.
//
// `StartSession` does the same without blocking: it reserves the key at once, then dials and
// sends the full request on the session's strand and reports the outcome to a completion. While
// a start is pending its key is reserved (GetSession finds nothing); `Close` ends pending starts
// (their context is cancelled and their connection closed) and waits for their completions.
//
// Threads: every operation may be called from any thread; `CreateSession` blocks while it dials
// (never an I/O thread). The expiry pass runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "sauc/stream_session.hpp"

namespace vask::sauc {

struct SessionManagerConfig {
  std::chrono::steady_clock::duration IdleTimeout = std::chrono::seconds(60);      // since the last chunk
  std::chrono::steady_clock::duration MaxLifetime = std::chrono::seconds(300);     // since creation
  std::chrono::steady_clock::duration CleanupInterval = std::chrono::seconds(10);  // between expiry passes
  SessionTimeouts Timeouts;                                                        // per-session time limits
  // Runs in CreateSession and StartSession once the key is reserved, before the dial; tests
  // inject failures here.
  std::function<void()> beforeDial;
};

class SessionManager {
 public:
  // NewSessionManager: starts the expiry task. Sessions do their I/O on `io`.
  SessionManager(boost::asio::io_context& io, SessionManagerConfig config = {});
  ~SessionManager();  // Close()
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Opens a stream: dial bounded by `ctx`, full client request, receive task. Errors:
  // "session already exists: uid=%s streamID=%s", "create doubao connection: %w",
  // "send full request: %w", "session manager closed".
  Result<std::shared_ptr<StreamSession>> CreateSession(const Context& ctx, std::string_view uid,
                                                       std::string_view streamID, const Client& client,
                                                       StreamSession::ResponseCallback onResponse);
  // The outcome of a StartSession: the ready session, or the error CreateSession would return
  // ("panic: <what>" when the start threw). Called once, on an I/O thread: it must not block.
  using StartDone = std::function<void(Result<std::shared_ptr<StreamSession>>)>;
  // Reserves the key and starts the dial and full request under `ctx` without waiting for them;
  // `done` gets the outcome. Immediate errors (then `done` is never called): "session already
  // exists: uid=%s streamID=%s", "session manager closed".
  Status StartSession(const Context& ctx, std::string_view uid, std::string_view streamID, const Client& client,
                      StreamSession::ResponseCallback onResponse, StartDone done);
  // The session under uid and stream id, closed or not; null when there is none (or its start is
  // still connecting).
  std::shared_ptr<StreamSession> GetSession(std::string_view uid, std::string_view streamID) const;
  // Removes the entry without closing the session: it runs on until its last result, out of
  // reach of GetSession and expiry.
  void DetachSession(std::string_view uid, std::string_view streamID);
  // Stops the expiry task, ends the pending starts (each completes with an error, before Close
  // returns unless the event loop is stalled for longer than 5 s), then closes every session in
  // the table and every detached session still running (each once). Later starts fail. Idempotent.
  void Close();

  // One expiry pass (the task runs it every CleanupInterval).
  void cleanupExpiredSessions();

  static std::string sessionKey(std::string_view uid, std::string_view streamID);

 private:
  void cleanupLoop();

  boost::asio::io_context& io_;
  const SessionManagerConfig config_;

  mutable std::mutex mu_;
  // A null session marks a key reserved by a start that is still connecting.
  std::unordered_map<std::string, std::shared_ptr<StreamSession>> sessions_;
  std::vector<std::weak_ptr<StreamSession>> detached_;  // still running after DetachSession
  bool closed_ = false;
  // Starts under way (StartSession): how to end each.
  struct PendingStart {
    CancelFn cancel;
    std::shared_ptr<StreamSession> session;
  };
  std::unordered_map<std::uint64_t, PendingStart> pending_;  // by start number
  std::uint64_t lastStartID_ = 0;
  std::condition_variable pendingCv_;  // pending_ became empty; with mu_

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread cleanup_;
};

}  // namespace vask::sauc
