// Streaming speech recognition over MQTT: a device publishes "start" and numbered "audio" messages
// on doubao/sauc/{uid}/req (user properties "stream_id", "type", "sequence"); the service relays
// the audio to SAUC over one WebSocket per stream and pushes every recognition result to
// doubao/sauc/{uid}/res at QoS 0. Problems with a message are either answered with a
// `StreamResponse` ({"success":false,…,"error":…}, published by the Subscriber at QoS 1 with the
// message's "sequence") or, when the message cannot be tied to a device and stream, dropped with
// a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "mqtt/client.hpp"
#include "mqtt/subscriber.hpp"
#include "sauc/stream_session.hpp"

namespace boost::asio {
class io_context;
}
namespace vask::mqtt {
class Client;
}
namespace vask::sauc {
class SessionManager;
}

namespace vask::app {

struct SpeechMetrics;

inline constexpr std::size_t kMaxAudioChunkBytes = 65536;
inline constexpr std::int64_t kMaxStreamSequence = 1'000'000;  // |sequence| of any speech message
inline constexpr std::chrono::seconds kStreamResultPublishLimit{5};

// A "start" gets this long (from the application's signal) to dial and open its stream.
inline constexpr std::chrono::seconds kStreamStartLimit{30};

// Publishes the answer to a start that failed after its handler returned: (answer topic,
// StreamResponse JSON, the start's "sequence"), the way the Subscriber answers. Called on an I/O
// thread: it must not block.
using StreamStartAnswerSink =
    std::function<void(const std::string& topic, std::string payload, const std::string& sequence)>;

// Where the results of a stream go: (result topic, record). Called on the session's receive task,
// one record at a time per stream, in the order of the service's frames; it must not block.
using StreamResultSink = std::function<void(const std::string& topic, const sauc::StreamResponse& response)>;

// The records the speech handlers write per message, each kind at most once a second with the
// count held back since the last one (field `suppressed`): a device that floods its topic with bad
// messages cannot flood the log, or the thread that reads the broker connection, too.
struct SpeechLogs {
  explicit SpeechLogs(std::chrono::nanoseconds every = std::chrono::seconds(1))
      : invalidUid(every),
        missingStreamID(every),
        invalidStreamID(every),
        missingType(every),
        missingSequence(every),
        invalidSequence(every),
        sequenceRange(every),
        payloadTooLarge(every),
        unknownType(every),
        notFound(every),
        sendFailed(every),
        startRefused(every) {}
  log::Throttle invalidUid, missingStreamID, invalidStreamID, missingType, missingSequence, invalidSequence,
      sequenceRange, payloadTooLarge, unknownType, notFound, sendFailed, startRefused;
};

// Client-supplied text in a record (a topic, a property) is cut to this many bytes.
inline constexpr std::size_t kLoggedValueLimit = 256;

// What the speech handlers work with. Any piece may be missing; the handlers then answer with
// "session manager not initialized" / "service config not initialized" (results: dropped).
struct SpeechDeps {
  sauc::SessionManager* sessions = nullptr;
  const config::Config* cfg = nullptr;
  StreamResultSink publish;
  StreamStartAnswerSink answer;      // missing: late start failures are only logged
  SpeechMetrics* metrics = nullptr;  // missing: nothing is counted
  std::shared_ptr<SpeechLogs> logs = std::make_shared<SpeechLogs>();
};

// The request handler of the speech topic. Never returns an error: every problem is answered
// (a StreamResponse JSON) or dropped with a warn record (no answer). It does not wait on the
// network: "start" only begins the dial, "audio" only queues its frame, so it runs on the
// thread that reads the broker connection.
Result<std::optional<std::string>> handleSAUCStreamMessage(const Context& ctx, const mqtt::Message& msg,
                                                           const SpeechDeps& deps);

// Begins opening the stream and returns at once: the dial and the full request run on the
// session's strand, bounded by kStreamStartLimit from `ctx`. A start refused at once (missing
// pieces, the stream already exists or is starting, the manager closed or draining) is answered
// here; one that fails later is answered through `deps.answer` with `sequence`, and that answer
// is the stream's only one (its chunks, held while it connected or sent after, are not
// answered). No answer on success. Chunks that arrive while the stream connects are held and
// written once it is open. A `redelivered` start (the broker's DUP flag) of a stream that is
// under way is ignored.
std::optional<std::string> handleSAUCStreamStart(const Context& ctx, std::string_view uid, std::string_view streamID,
                                                 const SpeechDeps& deps, std::string_view sequence = {},
                                                 bool redelivered = false);

// Forwards one chunk; the final one (negative clientSeq) detaches the stream from the manager.
// None on success; a StreamResponse answer on failure. A `redelivered` chunk that was already
// taken, or whose stream is gone, is ignored.
std::optional<std::string> handleSAUCStreamAudio(std::string_view uid, std::string_view streamID,
                                                 std::int64_t clientSeq, std::string_view audio, const SpeechDeps& deps,
                                                 bool redelivered = false);

// A stream id the handler takes: a lenient ULID of visible ASCII (it becomes a header of the
// speech service's handshake).
bool validStreamID(std::string_view streamID);

// The direct answer that refuses a speech message: {"success":false,"text":"","stream_id":…,
// "is_intermediate":false,"is_final":false,"error":…}.
std::string streamFailure(std::string_view streamID, std::string_view error);

// "sequence" as a decimal integer with an optional sign; the error names the value.
Result<std::int64_t> parseStreamSequence(std::string_view text);

// Publishes recognition results without waiting: each goes to the MQTT client's order-preserving
// PublishAsync, so the results of one stream leave in the order they were handed in. Results are
// published at QoS 0 (see `lastAtQoS1`), without content type and user properties. A publish
// that has not completed within the limit (5 s; a stalled connection) or when the application's signal fires is logged
// as failed at that moment, and its late completion is ignored.
//
// Threads: `publishStreamResponse` may be called from any thread and never blocks.
class StreamResultPublisher {
 public:
  // `sink` is where results go (the Instance: the current connection, or held for the next one
  // when the broker keeps the session); `root` is the application's cancellation signal.
  // Failures are logged at most once every `logEvery` (with the count held back since the last
  // record); zero logs each. With `lastAtQoS1` (the broker keeps the session), a stream's last
  // record (final result or failure) is published at QoS 1, so that a drop cannot lose it.
  StreamResultPublisher(boost::asio::io_context& io, Context root, mqtt::PublishSink sink,
                        std::chrono::steady_clock::duration limit = kStreamResultPublishLimit,
                        std::chrono::steady_clock::duration logEvery = std::chrono::seconds(1),
                        bool lastAtQoS1 = false);
  ~StreamResultPublisher();
  StreamResultPublisher(const StreamResultPublisher&) = delete;
  StreamResultPublisher& operator=(const StreamResultPublisher&) = delete;

  // When the sink cannot publish now (no connection, and none to hold it for) the record is
  // dropped silently. Errors are logged: "SAUC stream
  // response encode failed" (error, streamID), "SAUC stream response publish failed" (error,
  // topic, streamID).
  void publishStreamResponse(const std::string& topic, const sauc::StreamResponse& response);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vask::app
