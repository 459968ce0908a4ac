// The mapping of a device's audio chunk numbers onto the service's sequence numbers.
//
// The service numbers the frames of one connection 1 (the full client request), 2, 3, ... and
// negates the number of the last audio frame. A device numbers its chunks either 1, 2, 3, ...
// (offset 1) or already 2, 3, 4, ... (offset 0), negating its last one; the first chunk decides
// which. Chunks must then arrive strictly in order. Not thread-safe: it is part of the stream's
// StreamState, which the session guards with its state lock.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace vask::sauc {

class SequenceMapper {
 public:
  struct Mapped {
    std::int64_t sequence = 0;  // the signed service sequence to write
    std::int64_t abs = 0;       // its absolute value
  };

  // Checks `clientSeq` and maps it. Errors, which change nothing but the offset decision:
  // "invalid sequence: clientSeq=0",
  // "invalid mapped sequence: clientSeq=%d offset=%d mappedAbs=%d",
  // "sequence out of order: expectedAbs=%d gotAbs=%d (clientSeq=%d offset=%d)",
  // "invalid first audio sequence: expectedAbs=2 gotAbs=%d (clientSeq=%d offset=%d)".
  // The first accepted chunk marks the stream as started before it is written.
  Result<Mapped> map(std::int64_t clientSeq);

  // Records a successfully written frame.
  void commit(std::int64_t mappedAbs) { lastSentAbsSeq_ = mappedAbs; }

  std::int64_t offset() const { return seqOffset_; }
  bool offsetDetermined() const { return seqOffsetDetermined_; }
  bool started() const { return hasLastSentSeq_; }
  std::int64_t lastSentAbs() const { return lastSentAbsSeq_; }

 private:
  std::int64_t seqOffset_ = 0;
  bool seqOffsetDetermined_ = false;
  std::int64_t lastSentAbsSeq_ = 0;
  bool hasLastSentSeq_ = false;
};

}  // namespace vask::sauc
