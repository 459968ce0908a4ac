// The state of one stream session without I/O: the order of the device's chunks, the audio
// accepted but not yet written, whether audio is taken and whether the stream is ready to write
// it, whether the stream stopped or closed, whether its last record went out, and the deadline
// for the service's final result.
//
// A stream takes audio from the moment its start is under way (`open`): a device sends its
// chunks right after "start", long before the service has answered the dial and the full
// request. Such chunks are checked and numbered like any other and held, within the same byte
// budget, until the stream is `ready`; they are then written first, in order.
// The StreamSession guards it with its one state lock and drives the network from its strand;
// tests drive it directly with a clock they move themselves. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "sauc/sequence.hpp"

namespace vask::sauc {

class StreamState {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Limits {
    std::size_t maxQueuedAudio = 256 * 1024;                 // audio accepted and not yet written
    Clock::duration finalResult = std::chrono::seconds(60);  // wait for the last result after the last chunk
  };

  // An accepted chunk.
  struct Accepted {
    std::int64_t sequence = 0;  // the signed service sequence of its frame
    bool last = false;          // the device's last chunk: the final-result deadline is set
    bool duplicate = false;     // a redelivery of a chunk already taken: nothing to write
  };

  StreamState(Limits limits, TimePoint created) : limits_(limits), created_(created), lastAudio_(created) {}

  // The stream's start is under way: audio may be accepted (and is held until `ready`).
  void open() { open_ = true; }
  // The service answered the full request: held audio is written from now on.
  void ready() { ready_ = true; }

  // Takes `bytes` of audio numbered `clientSeq` by the device, checked in this order:
  // "session closed" (closed, or the stream stopped), "connection not established" (not open),
  // a redelivery (`redelivered`: the broker's DUP flag) of a chunk at or below the last one
  // taken, which is reported as a duplicate and changes nothing,
  // "write audio: %d bytes of audio still waiting to be sent" (the queue limit), then the order
  // errors of SequenceMapper. A refused chunk changes nothing but the mapper's offset decision,
  // which the first chunk that reaches the order check fixes; `unusualFirst` is set when that
  // chunk was numbered neither 1 nor 2 (the caller warns). An accepted chunk counts as queued
  // and as the stream's latest audio (`now`), and as held while the stream is not ready.
  Result<Accepted> acceptAudio(std::size_t bytes, std::int64_t clientSeq, TimePoint now, bool& unusualFirst,
                               bool redelivered = false);

  // Counts as the stream's latest activity without taking audio.
  void touch(TimePoint now) { lastAudio_ = now; }

  // `bytes` of queued audio were written (or dropped).
  void written(std::size_t bytes) { queuedBytes_ -= bytes < queuedBytes_ ? bytes : queuedBytes_; }

  // The stream cannot go on: no further audio is taken. True when the device's last chunk was
  // already accepted, so the device is waiting and must be told.
  bool stop();
  // Marks the session closed (and stopped); false when it already was.
  bool close();

  // Whether a record may go to the callback now: not after close, and nothing after the
  // stream's last record. Claims the last delivery when `last`.
  bool claimDelivery(bool last);

  // The last chunk was accepted, no last record went out, the session is open, and `now` is at
  // or past the deadline for the service's final result.
  bool finalResultOverdue(TimePoint now) const;

  std::optional<TimePoint> finalResultDeadline() const { return finalDeadline_; }
  bool isOpen() const { return open_; }
  bool isReady() const { return ready_; }
  // Chunks accepted before the stream was ready.
  std::size_t heldChunks() const { return held_; }
  bool stopped() const { return stopped_; }
  bool closed() const { return closed_; }
  bool lastDelivered() const { return lastDelivered_; }
  std::size_t queuedBytes() const { return queuedBytes_; }
  TimePoint created() const { return created_; }
  TimePoint lastAudio() const { return lastAudio_; }
  const SequenceMapper& sequence() const { return seq_; }

 private:
  Limits limits_;
  TimePoint created_;
  TimePoint lastAudio_;
  SequenceMapper seq_;
  std::size_t queuedBytes_ = 0;
  std::size_t held_ = 0;
  std::optional<TimePoint> finalDeadline_;  // set when the last chunk is accepted
  bool open_ = false;
  bool ready_ = false;
  bool stopped_ = false;
  bool closed_ = false;
  bool lastDelivered_ = false;
};

}  // namespace vask::sauc
