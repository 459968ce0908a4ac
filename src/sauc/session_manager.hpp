// The table of open speech streams, keyed by uid and stream id, with an expiry pass.
//
// `StartSession` puts the new session in the table at once and then dials and sends the full
// request on the session's strand, reporting the outcome to a completion. While it connects the
// session is found by GetSession and takes audio, which it holds until the service has answered
// (a device sends its chunks right after "start"); a second "start" for the same stream is
// refused meanwhile. A start that fails leaves a marker for the stream (`StartFailed`), so that
// the device's chunks that follow are not answered one by one: the start's failure answer is the
// stream's one answer. A new start replaces the marker, the device's last chunk removes it, and
// the expiry pass forgets it once it is idle.
//
// Sessions leave the table by `DetachSession` (the device's final chunk) or expiry; one that
// closed by itself stays until it expires. Detached sessions run on until their last result
// (bounded by the session's final-result limit) and are still closed by `Close`, so that no
// session calls back into its owner after shutdown.
//
// Shut-down: `Drain` refuses new starts with "server shutting down" and waits, within its
// deadline, for the streams under way to end by themselves; those still open then end with that
// failure (`StreamSession::Terminate`; a start still connecting fails with it). `Close` ends the
// rest at once.
//
// Threads: every operation may be called from any thread; `StartSession` never blocks, `Drain`
// and `Close` block (at most until their deadline, never on an I/O thread). Completions
// and the pieces they touch hold the manager's shared state, never the manager itself, so a
// completion that runs late finds nothing freed. The expiry pass runs on a timer of `io`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
  // Streams under way (connecting, open, or detached and waiting for their last result) at most,
  // in all and per uid; 0: no limit. A start beyond either is refused with "too many streams".
  std::size_t MaxStreams = 0;
  std::size_t MaxStreamsPerDevice = 0;
  // Runs in StartSession once the key is reserved, before the dial; tests
  // inject failures here.
  std::function<void()> beforeDial;
};

inline constexpr std::string_view kServerShuttingDown = "server shutting down";

class SessionManager {
 public:
  // NewSessionManager: arms the expiry pass. Sessions do their I/O on `io`.
  SessionManager(boost::asio::io_context& io, SessionManagerConfig config = {});
  ~SessionManager();  // Close() with a 5-s deadline
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The outcome of a StartSession: the ready session, or the error ("create doubao connection:
  // %w", "send full request: %w", "session manager closed", "server shutting down", "panic:
  // <what>" when the start threw), with the number of chunks the session held when it failed
  // (they are discarded). Called once, on an I/O thread: it must not block.
  using StartDone = std::function<void(Result<std::shared_ptr<StreamSession>>, std::size_t heldChunks)>;
  // Puts the session in the table and starts the dial and full request under `ctx` without
  // waiting for them; `done` gets the outcome. Immediate errors (then `done` is never called):
  // "session already exists: uid=%s streamID=%s", "too many streams", "session manager closed",
  // "server shutting down".
  Status StartSession(const Context& ctx, std::string_view uid, std::string_view streamID, const Client& client,
                      StreamSession::ResponseCallback onResponse, StartDone done);
  // The session under uid and stream id, closed, connecting or ready; null when there is none.
  // A failed start's marker is a closed session with StartFailed() set.
  std::shared_ptr<StreamSession> GetSession(std::string_view uid, std::string_view streamID) const;
  // Removes the entry without closing the session: it runs on until its last result, out of
  // reach of GetSession and expiry.
  void DetachSession(std::string_view uid, std::string_view streamID);
  // Refuses new starts with "server shutting down" and waits until every stream under way
  // (connecting, in the table, or detached and waiting for its last result) has ended, or
  // `deadline` ends; then ends those still open with that failure. Returns how many it ended.
  std::size_t Drain(const Context& deadline);
  // Stops the expiry pass, ends the pending starts (each completes with an error before Close
  // returns, unless `deadline` ends first), then closes every session in the table and every
  // detached session still running (each once). Later starts fail. Idempotent.
  void Close(const Context& deadline);

  // Whether Drain has begun (new starts are refused).
  bool Draining() const;

  // Streams under way: starting, open, or detached and waiting for their last result.
  std::size_t liveStreams() const;
  // Those of one uid.
  std::size_t liveStreams(std::string_view uid) const;

  // One expiry pass (the timer runs it every CleanupInterval).
  void cleanupExpiredSessions();

  static std::string sessionKey(std::string_view uid, std::string_view streamID);

  struct Shared;
  struct Expiry;

 private:
  std::shared_ptr<StreamSession> newSession(std::string_view uid, std::string_view streamID, const Client& client,
                                            StreamSession::ResponseCallback onResponse);

  boost::asio::io_context& io_;
  const SessionManagerConfig config_;
  std::shared_ptr<Shared> shared_;

  std::shared_ptr<Expiry> expiry_;  // the expiry pass's timer, on `io`
};

}  // namespace vask::sauc
