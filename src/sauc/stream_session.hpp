// One device audio stream relayed to the SAUC service over its own WebSocket.
//
// Life: created by the SessionManager → connected (`connect`) → ready (`sendFullRequest`
// answered with success, receive task started, audio accepted) → closed. `Close` is the only
// way to closed; a closed session never reopens.
//
// Parts: the stream's state without I/O (StreamState: chunk order, queued audio, flags, the
// final-result deadline) behind one lock, and this shell, whose network work (dial, full
// request, the writer of audio frames, the receive task, the final-result timer) runs on the
// session's strand.
//
// Threads:
// - `SendAudio` is called on the thread that reads the broker connection (several threads may call
//   at once for one session). Under the state lock it checks the chunk, numbers its frame (built
//   before the lock) and posts it to the strand, so frames reach the writer in the order their
//   chunks were accepted; it does not wait for the write. The audio path takes the state lock once
//   and the strand's queue once. A failed write is logged, closes the session, and the device's
//   next chunk is refused with "session closed".
// - Audio is taken from the moment the start is under way (`openForAudio`), while the dial and
//   the full request are still running: a device sends its chunks right after "start". Such chunks
//   are held in the writer's queue (within the same byte budget) and written first, in order, once
//   the service has answered the full request (`becomeReady`). A start that fails closes the
//   session and the held chunks go with it.
// - Once the device's last chunk is accepted the device sends nothing more and only waits for
//   results, so a stream that fails after that point (a write or read fails, or no final result
//   comes within the limit) hands one last failure record to `onResponse` before it closes:
//   {"success":false,…,"error":…}, the form of a service error. At most one last record (the
//   final result, a service error or such a failure) is delivered per session.
// - The receive task is a coroutine on the session's strand; it calls `onResponse` there, one
//   record at a time, so the callback must not block (publishing is asynchronous) and must not
//   call `Close`. No record is delivered once `Close` has returned.
// - `Close`, `Terminate` and `IsClosed` may be called from any thread.
// Locks: `mu_` guards the state and the connection pointer and is held only for short steps,
// never across I/O or the callback; `callbackMu_` is held while the callback runs (taken before
// `mu_` when both are needed), so `Close` can wait for a running callback.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "sauc/frames.hpp"
#include "sauc/stream_state.hpp"

namespace boost::asio {
class io_context;
}
namespace vask::net {
class WebSocketConn;
}

namespace vask::sauc {

// The service settings a session is opened with (built per "start" request).
struct Client {
  std::string AppKey;
  std::string AccessKey;
  std::string ResourceID;
  std::string URL;  // the SAUC WebSocket endpoint, ws:// or wss://
  sauc::AudioMeta AudioMeta;
  sauc::RequestMeta RequestMeta;
};

// The settings of every stream: the configured endpoint and credentials (ark.doubao.sauc),
// 16-bit mono PCM at 16 kHz, model "bigmodel" with ITN, punctuation, DDC and utterances on and
// the non-streaming pass off, no corpus.
Client NewClientFromConfig(const config::ArkSAUCConfig& sauc);

// One speech answer or recognition result as the device receives it.
struct StreamResponse {
  bool Success = false;
  std::string Text;
  std::string StreamID;
  bool IsIntermediate = false;
  bool IsFinal = false;
  std::string Error;

  // {"success":..,"text":..,"stream_id":..,"is_intermediate":..,"is_final":..[,"error":..]},
  // compact, "<", ">" and "&" written as they are.
  std::string ToJSON() const;
};

// The result record of one decoded server frame (what the receive task hands to the callback).
StreamResponse toStreamResponse(const AsrResponse& r, std::string_view streamID);

// Time and size limits of a session (the service gives none of its own).
struct SessionTimeouts {
  std::chrono::steady_clock::duration dial = std::chrono::seconds(45);          // dial + handshake
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);         // one frame
  std::chrono::steady_clock::duration fullResponse = std::chrono::seconds(10);  // answer to the full request
  std::chrono::steady_clock::duration finalResult = std::chrono::seconds(60);   // last result after the final chunk
  // Audio accepted but not yet written: 8 s of 16 kHz 16-bit audio, less than the write limit.
  std::size_t maxQueuedAudio = 256 * 1024;
};

class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  using ResponseCallback = std::function<void(const StreamResponse&)>;

  StreamSession(boost::asio::io_context& io, std::string uid, std::string streamID, Client client,
                ResponseCallback onResponse, SessionTimeouts timeouts = {});
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  const std::string UID;
  const std::string StreamID;
  // The service's "X-Tt-Logid" of the connection; set by `connect`, before the session is shared.
  const std::string& LogID() const { return logID_; }

  // Queues one audio chunk numbered `clientSeq` by the device (negative: the last chunk) for
  // writing, in order (held while the stream is still connecting). Errors: "session closed",
  // "connection not established", the order errors of SequenceMapper, and "write audio: %d bytes
  // of audio still waiting to be sent" (the queue limit; the chunk is not taken and may be sent
  // again). A `redelivered` chunk (the broker's DUP flag) at or below the last one taken is
  // ignored: success, nothing written. After the last chunk, the service gets a limited time to
  // send its last result before the session is closed.
  Status SendAudio(std::string_view audio, std::int64_t clientSeq, bool redelivered = false);

  // Closes the network connection at once (no close frame) and logs once; waits for a callback
  // that is running at that moment, so the callback's owner may go away afterwards. Idempotent.
  void Close();
  // Ends the stream with one last failure record carrying `why` (unless its last record already
  // went out), then closes it: the device learns that its stream is over.
  void Terminate(const Error& why);
  bool IsClosed() const;
  // The service answered the full request: audio is written, results are read.
  bool IsReady() const;
  // Chunks taken while the stream was connecting.
  std::size_t HeldChunks() const;
  // The start of this stream failed: the session only marks the stream (see SessionManager).
  bool StartFailed() const { return startFailed_.load(std::memory_order_acquire); }
  // A chunk of a failed start was ignored now: the marker stays while the device goes on sending.
  void noteIgnoredChunk();

  SteadyClock::time_point created() const { return created_; }
  SteadyClock::time_point lastAudio() const;

 private:
  friend class SessionManager;

  // The start (SessionManager::StartSession), on the session's strand, before the session is
  // shared. connectAsync opens the WebSocket with the four handshake headers, bounded by `ctx`
  // and the dial limit. Errors: "websocket dial failed (status=%s, logid=%s): %w" (refused
  // upgrade, logged), "websocket dial failed: %w". sendFullRequestAsync sends the full client
  // request and checks the service's answer. Errors: "connection not established", "write full
  // request: %w", "read full request response: %w", "full request failed: %s[: %s]".
  boost::asio::awaitable<Status> connectAsync(Context ctx);
  boost::asio::awaitable<Status> sendFullRequestAsync();
  // The session's strand.
  boost::asio::any_io_executor executor() const;
  // Audio is taken from now on, held until `becomeReady`.
  void openForAudio();
  // The full request was answered: starts the receive task and the writer of the held audio (on
  // the session's strand; called there or from anywhere).
  void becomeReady();
  // Runs once `Close` has closed the session (the manager's count of live streams); set before the
  // session is shared.
  void setClosedHook(std::function<void()> hook) { closedHook_ = std::move(hook); }
  void markStartFailed() { startFailed_.store(true, std::memory_order_release); }
  // Strand: takes one accepted frame for the writer; `last` arms the final-result timer.
  void enqueueFrame(std::string frame, std::size_t audioBytes, bool last, SteadyClock::time_point deadline);
  // Strand: starts the receive task.
  void startReceiveLoop();
  // Strand: starts the writer when the stream is ready and frames wait.
  void startWriter();
  // Strand: writes the queued frames until the queue is empty.
  boost::asio::awaitable<void> writeLoop();
  // Logs a failed read or write of the connection at error level, unless the session is closed.
  void logIOError(const Error& e, std::string_view msg) const;
  // Ends a stream that cannot go on: no further audio is taken; when the device's last chunk was
  // already accepted, the device is told with a failure record carrying `why`. Then closes.
  void failStream(const Error& why);
  // Stops the stream and closes it, telling the device with a failure record carrying `why` when
  // its last chunk was accepted, or `always`.
  void endWith(const Error& why, bool always);
  // Hands `r` to the callback unless the session is closed or its last record was delivered;
  // `last` marks the stream's last record (final result or failure).
  void deliver(const StreamResponse& r, bool last);
  std::shared_ptr<net::WebSocketConn> currentConn() const;

  struct Io;
  std::unique_ptr<Io> io_;  // strand, timer and the writer's queue: strand only
  Client client_;
  ResponseCallback onResponse_;
  SessionTimeouts timeouts_;
  std::string logID_;
  const SteadyClock::time_point created_;

  mutable std::mutex mu_;
  StreamState state_;                         // under mu_
  std::shared_ptr<net::WebSocketConn> conn_;  // under mu_

  std::mutex callbackMu_;  // held while onResponse runs
  std::function<void()> closedHook_;
  std::atomic<bool> startFailed_{false};
  bool counted_ = false;  // counts against the manager's stream limits; under the manager's lock
};

}  // namespace vask::sauc
