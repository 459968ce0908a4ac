#include "sauc/stream_state.hpp"

#include <cstdint>
#include <string>

namespace vask::sauc {

Result<StreamState::Accepted> StreamState::acceptAudio(std::size_t bytes, std::int64_t clientSeq, TimePoint now,
                                                       bool& unusualFirst, bool redelivered) {
  unusualFirst = false;
  if (closed_ || stopped_) return fail("session closed");
  if (!open_) return fail("connection not established");
  // The broker sends a message again when it cannot tell whether the first delivery arrived (the
  // service's connection dropped before its acknowledgement): one already taken is ignored.
  if (redelivered && seq_.started()) {
    const std::int64_t abs = clientSeq == INT64_MIN ? 0 : clientSeq < 0 ? -clientSeq : clientSeq;
    if (abs > 0 && abs + seq_.offset() <= seq_.lastSentAbs()) return Accepted{.duplicate = true};
  }
  // The service reads slower than the device sends (or not at all): refuse the chunk rather than
  // hold more, before the order check sees it, so the device may send it again.
  if (queuedBytes_ + bytes > limits_.maxQueuedAudio) {
    return fail("write audio: " + std::to_string(queuedBytes_) + " bytes of audio still waiting to be sent");
  }
  const bool deciding = !seq_.offsetDetermined();
  auto mapped = seq_.map(clientSeq);
  if (deciding && seq_.offsetDetermined()) {
    std::int64_t abs = clientSeq < 0 ? -clientSeq : clientSeq;
    unusualFirst = abs != 1 && abs != 2;
  }
  if (!mapped) return std::unexpected(mapped.error());
  seq_.commit(mapped->abs);
  queuedBytes_ += bytes;
  if (!ready_) ++held_;
  lastAudio_ = now;
  Accepted a;
  a.sequence = mapped->sequence;
  a.last = mapped->sequence < 0;
  if (a.last) finalDeadline_ = now + limits_.finalResult;
  return a;
}

bool StreamState::stop() {
  stopped_ = true;
  return finalDeadline_.has_value();
}

bool StreamState::close() {
  stopped_ = true;
  if (closed_) return false;
  closed_ = true;
  return true;
}

bool StreamState::claimDelivery(bool last) {
  if (closed_ || lastDelivered_) return false;
  if (last) lastDelivered_ = true;
  return true;
}

bool StreamState::finalResultOverdue(TimePoint now) const {
  return finalDeadline_ && !closed_ && !lastDelivered_ && now >= *finalDeadline_;
}

}  // namespace vask::sauc
