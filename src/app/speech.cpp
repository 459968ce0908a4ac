#include "app/speech.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "app/observability.hpp"
#include "app/topic.hpp"
#include "core/log.hpp"
#include "core/ulid.hpp"
#include "mqtt/client.hpp"
#include "sauc/session_manager.hpp"

namespace vask::app {

namespace asio = boost::asio;

namespace {

// The relay latency of one stream: the first result after each new audio chunk is timed from
// that chunk's arrival (the session's lastAudio). Results run on the session's receive task, one
// at a time; the session is set once it is ready and outlives every call of its callback.
struct RelayClock {
  std::atomic<const sauc::StreamSession*> session{nullptr};
  std::atomic<std::int64_t> measured{0};  // lastAudio of the chunk timed last

  void resultRelayed(metrics::Histogram& h) {
    const auto* s = session.load(std::memory_order_acquire);
    if (!s) return;
    const auto last = s->lastAudio();
    if (last <= s->created()) return;  // no chunk yet
    const auto at = last.time_since_epoch().count();
    if (measured.exchange(at, std::memory_order_relaxed) == at) return;
    h.observe(SteadyClock::now() - last);
  }
};

// The direct answer to a speech message: never a result, always a failure of this message.
std::string answer(std::string_view streamID, std::string_view error) {
  return streamFailure(streamID, error);
}

}  // namespace

std::string streamFailure(std::string_view streamID, std::string_view error) {
  sauc::StreamResponse r;
  r.Success = false;
  r.StreamID = std::string(streamID);
  r.Error = std::string(error);
  return r.ToJSON();
}

bool validStreamID(std::string_view streamID) {
  return looksLikeULID(streamID) &&
         std::none_of(streamID.begin(), streamID.end(), [](char c) { return c <= ' ' || c > '~'; });
}

Result<std::int64_t> parseStreamSequence(std::string_view text) {
  auto digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Built only when the value is refused: a sequence that parses costs no allocation.
  auto refuse = [text](std::string_view why) {
    return fail("invalid sequence \"" + std::string(text) + "\": " + std::string(why));
  };
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return refuse("not a decimal integer");
  }
  // Read as unsigned so that the most negative value is accepted like any other.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > kMax + (negative ? 1 : 0)) {
    return refuse("value out of range");
  }
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// In this order; "drop" is a warn record and no answer, "answer" a StreamResponse with
// success false, empty text, both flags false and the error:
//   1. uid (third topic level, lenient ULID)  drop "SAUC message invalid uid, ignored"
//   2. "stream_id" present                     drop "SAUC message missing stream_id, ignored"
//   3. "stream_id" a lenient ULID              drop "SAUC message invalid stream_id, ignored"
//   4. "type" present                          drop "SAUC message missing type, ignored"
//   5. "sequence" present                      drop "SAUC message missing sequence, ignored"
//   6. "sequence" a decimal integer            answer "missing or invalid sequence"
//   7. |sequence| at most 1,000,000            answer "sequence out of range"
//   8. "audio": payload at most 64 KiB (else answer "audio payload too large"), then forward
//   9. "start": open the stream
//  10. anything else                           drop "SAUC unknown stream message type"
Result<std::optional<std::string>> handleSAUCStreamMessage(const Context& ctx, const mqtt::Message& msg,
                                                           const SpeechDeps& deps) {
  auto& logs = *deps.logs;
  auto uid = extractUUID(msg.Topic);
  if (uid.empty()) {
    logs.invalidUid.warn().str("topic", log::clip(msg.Topic, kLoggedValueLimit)).msg("SAUC message invalid uid, ignored");
    return std::nullopt;
  }
  auto streamIDProp = msg.GetUserProperty("stream_id");
  if (!streamIDProp) {
    logs.missingStreamID.warn().str("uid", uid).msg("SAUC message missing stream_id, ignored");
    return std::nullopt;
  }
  auto streamID = *streamIDProp;
  // The id becomes a header of the speech service's handshake: visible ASCII only.
  if (!validStreamID(streamID)) {
    logs.invalidStreamID.warn()
        .str("uid", uid)
        .str("streamID", log::clip(streamID, kLoggedValueLimit))
        .msg("SAUC message invalid stream_id, ignored");
    return std::nullopt;
  }
  auto type = msg.GetUserProperty("type");
  if (!type) {
    logs.missingType.warn().str("uid", uid).str("streamID", streamID).msg("SAUC message missing type, ignored");
    return std::nullopt;
  }
  auto seqStr = msg.GetUserProperty("sequence");
  if (!seqStr) {
    logs.missingSequence.warn().str("uid", uid).str("streamID", streamID).msg("SAUC message missing sequence, ignored");
    return std::nullopt;
  }
  auto clientSeq = parseStreamSequence(*seqStr);
  if (!clientSeq) {
    logs.invalidSequence.warn()
        .str("uid", uid)
        .str("streamID", streamID)
        .str("seqStr", log::clip(*seqStr, kLoggedValueLimit))
        .err(clientSeq.error())
        .msg("SAUC audio message missing or invalid sequence");
    return answer(streamID, "missing or invalid sequence");
  }
  if (*clientSeq < -kMaxStreamSequence || *clientSeq > kMaxStreamSequence) {
    logs.sequenceRange.warn()
        .str("uid", uid)
        .str("streamID", streamID)
        .i64("clientSeq", *clientSeq)
        .msg("SAUC message sequence out of range");
    return answer(streamID, "sequence out of range");
  }
  if (*type == "audio") {
    if (msg.Payload.size() > kMaxAudioChunkBytes) {
      logs.payloadTooLarge.warn()
          .str("uid", uid)
          .str("streamID", streamID)
          .u64("bytes", msg.Payload.size())
          .msg("SAUC audio payload too large");
      return answer(streamID, "audio payload too large");
    }
    return handleSAUCStreamAudio(uid, streamID, *clientSeq, msg.Payload, deps, msg.Dup);
  }
  if (*type == "start") return handleSAUCStreamStart(ctx, uid, streamID, deps, *seqStr, msg.Dup);
  logs.unknownType.warn()
      .str("uid", uid)
      .str("streamID", streamID)
      .str("type", log::clip(*type, kLoggedValueLimit))
      .msg("SAUC unknown stream message type");
  return std::nullopt;
}

std::optional<std::string> handleSAUCStreamStart(const Context& ctx, std::string_view uid, std::string_view streamID,
                                                 const SpeechDeps& deps, std::string_view sequence, bool redelivered) {
  if (!deps.sessions) return answer(streamID, "session manager not initialized");
  if (!deps.cfg) return answer(streamID, "service config not initialized");
  // The broker delivers a start again when the service's connection dropped before it was
  // acknowledged: the stream it opened goes on.
  if (redelivered) {
    if (auto s = deps.sessions->GetSession(uid, streamID); s && !s->StartFailed()) {
      log::debug().str("uid", uid).str("streamID", streamID).msg("SAUC stream start redelivered, ignored");
      return std::nullopt;
    }
  }

  auto client = sauc::NewClientFromConfig(deps.cfg->ark.doubao.sauc);
  // Results, and the answer to a start that fails, go to the answer topic of this device's
  // speech requests.
  auto resultTopic = getResponseTopic(getDoubaoTopic(ServiceSAUC, DirectionReq, uid));
  auto* m = deps.metrics;
  auto relay = m ? std::make_shared<RelayClock>() : nullptr;
  sauc::StreamSession::ResponseCallback onResponse;
  if (deps.publish) {
    onResponse = [publish = deps.publish, resultTopic, m, relay](const sauc::StreamResponse& r) {
      if (relay) relay->resultRelayed(*m->relayLatency);
      publish(resultTopic, r);
    };
  }
  auto [startCtx, release] = ctx.withTimeout(kStreamStartLimit);
  auto done = [release, reply = deps.answer, resultTopic, uid = std::string(uid), streamID = std::string(streamID),
               sequence = std::string(sequence), m,
               relay](Result<std::shared_ptr<sauc::StreamSession>> session, std::size_t heldChunks) {
    release();
    if (session) {
      if (m) {
        m->started->inc();
        m->streams.add(*session);
        relay->session.store(session->get(), std::memory_order_release);
      }
      log::info().str("uid", uid).str("streamID", streamID).msg("SAUC stream started");
      return;
    }
    if (m) m->failed->inc();
    // The chunks the stream held while it connected are discarded: the failure is its one answer.
    log::error()
        .err(session.error())
        .str("uid", uid)
        .str("streamID", streamID)
        .u64("heldChunks", heldChunks)
        .msg("SAUC stream start failed");
    if (reply) reply(resultTopic, answer(streamID, session.error().text()), sequence);
  };
  auto st = deps.sessions->StartSession(startCtx, uid, streamID, client, std::move(onResponse), done);
  if (!st) {
    release();
    if (m) m->failed->inc();
    deps.logs->startRefused.error()
        .err(st.error())
        .str("uid", uid)
        .str("streamID", streamID)
        .msg("SAUC stream start failed");
    return answer(streamID, st.error().text());
  }
  return std::nullopt;
}

std::optional<std::string> handleSAUCStreamAudio(std::string_view uid, std::string_view streamID,
                                                 std::int64_t clientSeq, std::string_view audio, const SpeechDeps& deps,
                                                 bool redelivered) {
  if (!deps.sessions) return answer(streamID, "session manager not initialized");
  auto session = deps.sessions->GetSession(uid, streamID);
  if (!session) {
    // A redelivery of a chunk whose stream has ended (its last chunk was taken) is no news; nor,
    // while shutting down, is a chunk of a stream whose start was refused for it (the device was
    // told once, in answer to its start).
    if (redelivered || deps.sessions->Draining()) {
      log::debug()
          .str("uid", uid)
          .str("streamID", streamID)
          .i64("clientSeq", clientSeq)
          .msg("SAUC redelivered chunk of an unknown stream, ignored");
      return std::nullopt;
    }
    deps.logs->notFound.warn().str("uid", uid).str("streamID", streamID).msg("SAUC stream session not found");
    return answer(streamID, "session not found");
  }
  if (session->StartFailed()) {
    // The start's failure answer told the device; its chunks in flight are not answered again.
    session->noteIgnoredChunk();
    if (clientSeq < 0) deps.sessions->DetachSession(uid, streamID);
    log::debug()
        .str("uid", uid)
        .str("streamID", streamID)
        .i64("clientSeq", clientSeq)
        .msg("SAUC chunk of a failed start, ignored");
    return std::nullopt;
  }
  if (auto st = session->SendAudio(audio, clientSeq, redelivered); !st) {
    deps.logs->sendFailed.error()
        .err(st.error())
        .str("uid", uid)
        .str("streamID", streamID)
        .msg("SAUC stream audio send failed");
    return answer(streamID, st.error().text());
  }
  if (clientSeq < 0) {
    deps.sessions->DetachSession(uid, streamID);
    log::info()
        .str("uid", uid)
        .str("streamID", streamID)
        .i64("clientSeq", clientSeq)
        .msg("SAUC stream session detached on end");
  }
  return std::nullopt;
}

// --- results ---

namespace {

// One result handed to the MQTT client and not yet reported.
struct PendingPublish {
  SteadyClock::time_point deadline;
  std::atomic<bool> settled{false};  // the first of completion and watchdog reports
  std::string topic;
  std::string streamID;
};

// A stalled broker fails every stream's results at once: `failed` writes one record a second (or
// each, with a period of zero) and counts the rest.
void reportPublishFailure(log::Throttle& failed, const PendingPublish& p, const Error& e) {
  failed.error().err(e).str("topic", p.topic).str("streamID", p.streamID).msg("SAUC stream response publish failed");
}

}  // namespace

// The watchdog: publishes complete in the order they were made (one connection writes in order),
// so the pending list is a FIFO whose front has the earliest deadline. Completed entries are
// dropped from the front as new ones come in; the timer wakes for the front's deadline only.
struct StreamResultPublisher::State : std::enable_shared_from_this<StreamResultPublisher::State> {
  State(asio::io_context& io, Context root, mqtt::PublishSink sink, SteadyClock::duration limit,
        SteadyClock::duration logEvery, bool lastAtQoS1)
      : strand(asio::make_strand(io)),
        timer(strand),
        root(std::move(root)),
        sink(std::move(sink)),
        limit(limit),
        lastAtQoS1(lastAtQoS1),
        failedLog(logEvery) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // strand only
  const Context root;
  const mqtt::PublishSink sink;
  const SteadyClock::duration limit;
  const bool lastAtQoS1;
  log::Throttle failedLog;
  CancelHook onRoot;

  std::mutex mu;
  std::deque<std::shared_ptr<PendingPublish>> pending;
  bool armed = false;
  bool stopped = false;

  // Under mu: forget the completed entries at the front.
  void dropSettledLocked() {
    while (!pending.empty() && pending.front()->settled.load(std::memory_order_acquire)) pending.pop_front();
  }

  void add(std::shared_ptr<PendingPublish> p) {
    bool arm = false;
    {
      std::lock_guard lk(mu);
      dropSettledLocked();
      pending.push_back(std::move(p));
      if (!armed && !stopped) arm = armed = true;
    }
    if (arm) asio::post(strand, [self = shared_from_this()] { self->sweep(); });
  }

  // On the strand: report what ran out of time (all of it once the root signal fired), then wait
  // for the next front's deadline.
  void sweep() {
    std::vector<std::shared_ptr<PendingPublish>> expired;
    std::optional<SteadyClock::time_point> next;
    bool rootDone = root.done();
    {
      std::lock_guard lk(mu);
      auto now = SteadyClock::now();
      while (!pending.empty()) {
        auto& front = pending.front();
        if (front->settled.load(std::memory_order_acquire)) {
          pending.pop_front();
        } else if (rootDone || front->deadline <= now) {
          expired.push_back(std::move(front));
          pending.pop_front();
        } else {
          break;
        }
      }
      if (!pending.empty() && !stopped) {
        next = pending.front()->deadline;
      } else {
        armed = false;
      }
    }
    if (!expired.empty()) {
      Error why = deadlineError();
      if (auto st = root.err(); !st) why = st.error();
      for (auto& p : expired) {
        if (!p->settled.exchange(true)) reportPublishFailure(failedLog, *p, why);
      }
    }
    if (next) {
      timer.expires_at(*next);
      timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // Aborted: re-armed by a newer sweep (which owns the wait now), or stopped.
        if (!ec) self->sweep();
      });
    }
  }
};

StreamResultPublisher::StreamResultPublisher(asio::io_context& io, Context root, mqtt::PublishSink sink,
                                             SteadyClock::duration limit, SteadyClock::duration logEvery,
                                             bool lastAtQoS1)
    : state_(std::make_shared<State>(io, std::move(root), std::move(sink), limit, logEvery, lastAtQoS1)) {
  // The deadline of every publish derives from the application's signal: when it fires, the
  // publishes still pending are reported at once.
  std::weak_ptr<State> weak = state_;
  state_->onRoot = state_->root.onCancel([weak] {
    if (auto s = weak.lock()) asio::post(s->strand, [s] { s->sweep(); });
  });
}

StreamResultPublisher::~StreamResultPublisher() {
  state_->onRoot.reset();
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
  }
  asio::post(state_->strand, [s = state_] { s->timer.cancel(); });
}

void StreamResultPublisher::publishStreamResponse(const std::string& topic, const sauc::StreamResponse& response) {
  const auto& sink = state_->sink;
  if (!sink.ready || !sink.publish || !sink.ready()) return;  // nowhere to go: the result is lost silently

  mqtt::OutgoingPublish out;
  try {
    out.payload = response.ToJSON();
  } catch (const std::exception& e) {
    log::error().err(e.what()).str("streamID", response.StreamID).msg("SAUC stream response encode failed");
    return;
  }
  out.topic = topic;
  // A stream's last record is the one a device waits for: when the broker keeps the session, it
  // goes at QoS 1, so that a drop of the connection before the broker has it holds it for the
  // next one instead of losing it.
  out.qos = state_->lastAtQoS1 && (response.IsFinal || !response.Success) ? 1 : 0;

  auto pending = std::make_shared<PendingPublish>();
  pending->topic = topic;
  pending->streamID = response.StreamID;
  if (auto st = state_->root.err(); !st) {
    reportPublishFailure(state_->failedLog, *pending, st.error());
    return;
  }
  pending->deadline = SteadyClock::now() + state_->limit;
  state_->add(pending);
  // Weak: the client keeps this completion until the publish ends, and the state keeps the client.
  sink.publish(Context::background(), {}, std::move(out), [weak = std::weak_ptr<State>(state_), pending](Status st) {
    if (pending->settled.exchange(true, std::memory_order_acq_rel)) return;  // already reported
    auto state = weak.lock();
    if (!st && state) reportPublishFailure(state->failedLog, *pending, st.error());
  });
}

}  // namespace vask::app
