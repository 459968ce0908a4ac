#include "sauc/sequence.hpp"

#include <string>

namespace vask::sauc {

namespace {
std::string d(std::int64_t v) {
  return std::to_string(v);
}
}  // namespace

Result<SequenceMapper::Mapped> SequenceMapper::map(std::int64_t clientSeq) {
  // |INT64_MIN| does not fit; such numbers are far outside anything a device may send.
  if (clientSeq == INT64_MIN) clientSeq = INT64_MIN + 1;
  std::int64_t abs = clientSeq < 0 ? -clientSeq : clientSeq;
  if (abs == 0) return fail("invalid sequence: clientSeq=0");

  Mapped m;
  if (!seqOffsetDetermined_) {
    if (abs == 1) {
      seqOffset_ = 1;
    } else {
      // 2: the device already counts like the service. Other numbers are taken the same way
      // (the caller warns); the first-chunk check below then refuses them.
      seqOffset_ = 0;
    }
    seqOffsetDetermined_ = true;
  }

  std::int64_t mappedAbs = abs + seqOffset_;
  if (mappedAbs <= 0) {
    return fail("invalid mapped sequence: clientSeq=" + d(clientSeq) + " offset=" + d(seqOffset_) +
                " mappedAbs=" + d(mappedAbs));
  }
  if (hasLastSentSeq_) {
    if (mappedAbs != lastSentAbsSeq_ + 1) {
      return fail("sequence out of order: expectedAbs=" + d(lastSentAbsSeq_ + 1) + " gotAbs=" + d(mappedAbs) +
                  " (clientSeq=" + d(clientSeq) + " offset=" + d(seqOffset_) + ")");
    }
  } else {
    if (mappedAbs != 2) {
      return fail("invalid first audio sequence: expectedAbs=2 gotAbs=" + d(mappedAbs) + " (clientSeq=" + d(clientSeq) +
                  " offset=" + d(seqOffset_) + ")");
    }
    hasLastSentSeq_ = true;
  }
  m.abs = mappedAbs;
  m.sequence = clientSeq < 0 ? -mappedAbs : mappedAbs;
  return m;
}

}  // namespace vask::sauc
