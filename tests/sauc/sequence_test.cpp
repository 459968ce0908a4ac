// The mapping of device chunk numbers onto service sequence numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sauc/sequence.hpp"

namespace vask::sauc {
namespace {

// One chunk of a scenario: the device's number and either the service sequence it becomes or
// the exact refusal.
struct Step {
  // A negative number marks the last chunk; its magnitude is what takes part in the ordering.
  std::int64_t clientSeq;
  std::int64_t sequence;  // 0 when refused
  std::string error;
};

// One mapper serves all steps of a scenario, so each step's expectation depends on the ones before
// it. A failed ASSERT leaves only this function, and the caller goes on with its next scenario.
void run(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  SequenceMapper m;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.clientSeq);
    auto before = m.lastSentAbs();
    auto r = m.map(s.clientSeq);
    if (s.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->sequence, s.sequence);
      EXPECT_EQ(r->abs, s.sequence < 0 ? -s.sequence : s.sequence);
      // map() alone does not advance lastSentAbs(); without this commit the next step would be
      // checked against an outdated expectation.
      m.commit(r->abs);  // the frame was written
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), s.error);
      EXPECT_EQ(m.lastSentAbs(), before);
    }
  }
}

TEST(SaucSequence, Scenarios) {
  // A first chunk of 1 fixes offset 1, which is added to the magnitude before the sign is
  // restored: -4 gives 4 + 1 = 5, sent as -5.
  run("device counts from 1", {{1, 2, ""}, {2, 3, ""}, {3, 4, ""}, {-4, -5, ""}});
  run("device counts like the service", {{2, 2, ""}, {3, 3, ""}, {-4, -4, ""}});
  run("single chunk", {{-1, -2, ""}});
  run("first chunk 5 fixes offset 0 and is refused; 2 is then accepted",
      {{5, 0, "invalid first audio sequence: expectedAbs=2 gotAbs=5 (clientSeq=5 offset=0)"}, {2, 2, ""}, {3, 3, ""}});
  // The refused 7 has already fixed offset 0, so the later 1 stays 1 instead of becoming 2.
  run("a refused first chunk 1 after offset 0 was fixed",
      {{7, 0, "invalid first audio sequence: expectedAbs=2 gotAbs=7 (clientSeq=7 offset=0)"},
       {1, 0, "invalid first audio sequence: expectedAbs=2 gotAbs=1 (clientSeq=1 offset=0)"},
       {2, 2, ""}});
  run("gaps and repeats are refused without changing the state",
      {{2, 2, ""},
       {3, 3, ""},
       {5, 0, "sequence out of order: expectedAbs=4 gotAbs=5 (clientSeq=5 offset=0)"},
       {3, 0, "sequence out of order: expectedAbs=4 gotAbs=3 (clientSeq=3 offset=0)"},
       {-3, 0, "sequence out of order: expectedAbs=4 gotAbs=3 (clientSeq=-3 offset=0)"},
       {4, 4, ""}});
  // Here 3 + 1 = 4 is compared with the expected 3, while the message still quotes the device's
  // own number.
  run("offset 1 shows in the order errors",
      {{1, 2, ""}, {3, 0, "sequence out of order: expectedAbs=3 gotAbs=4 (clientSeq=3 offset=1)"}, {2, 3, ""}});
  // The leading zero leaves the offset open, so the following 1 can still fix it at 1 and become
  // 2.
  run("zero is refused before anything is decided",
      {{0, 0, "invalid sequence: clientSeq=0"}, {1, 2, ""}, {0, 0, "invalid sequence: clientSeq=0"}, {2, 3, ""}});
}

TEST(SaucSequence, OffsetIsFixedOnceEvenWhenTheFirstChunkIsRefused) {
  SequenceMapper m;
  EXPECT_FALSE(m.offsetDetermined());
  ASSERT_FALSE(m.map(9).has_value());
  EXPECT_TRUE(m.offsetDetermined());
  EXPECT_EQ(m.offset(), 0);
  EXPECT_FALSE(m.started());
  ASSERT_TRUE(m.map(2).has_value());
  EXPECT_TRUE(m.started());  // marked before the write
  // Still 0 because nothing was committed after the accepted map().
  EXPECT_EQ(m.lastSentAbs(), 0);
}

}  // namespace
}  // namespace vask::sauc
