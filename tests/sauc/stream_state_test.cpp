// The state of a stream session, driven step by step with a clock the test moves.
#include "sauc/stream_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vask::sauc {
namespace {

using namespace std::chrono_literals;

// Each step of a table names one of these; run() maps it to one StreamState call, except Advance,
// which moves the test's clock. Ops whose call reports nothing leave the step's result empty, so
// their want stays empty too.
enum class Op {
  Open,         // the start is under way: audio is taken (held)
  Ready,        // the service answered the full request
  Audio,        // arg: the device's number; want: the service sequence, or the refusal ("warn " first
                // when the caller is to warn about an unusual first number)
  Redelivered,  // the same for a chunk the broker marked DUP; "dup" when it is ignored
  Held,         // want: the chunks taken before the stream was ready
  Written,      // arg: bytes
  Stop,         // want: whether the device must be told
  Close,        // want: whether this call closed it
  Deliver,      // want: whether an ordinary record may go out
  DeliverLast,  // want: whether the last record may go out
  Advance,      // arg: milliseconds
  Overdue,      // want: whether the final result is overdue
  Queued,       // want: the queued audio bytes
};

struct Step {
  // Left implicit so that the tables can write steps as plain brace lists. The arguments are
  // positional, so a step that expects text but has no number still passes 0, as in {Op::Queued,
  // 0, "200"}.
  Step(Op op, std::int64_t arg = 0, std::string want = "", std::size_t bytes = 100)
      : op(op), arg(arg), want(std::move(want)), bytes(bytes) {}
  Op op;
  std::int64_t arg;
  std::string want;
  std::size_t bytes;  // of an Audio step
};

std::string boolText(bool b) {
  return b ? "true" : "false";
}

// Plays one table against a fresh StreamState, so tables share nothing and can be reordered. The
// checks are EXPECTs: after a mismatch the remaining steps still run, and later failures may just
// follow from the first one.
void run(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  StreamState::Limits limits;
  // Room for exactly three chunks of the default 100 bytes. The tables' refusals and their texts
  // depend on this number.
  limits.maxQueuedAudio = 300;
  limits.finalResult = 60s;
  // Starting well away from the clock's zero keeps a default TimePoint distinct from the times the
  // steps use.
  const auto start = StreamState::TimePoint{} + 1000h;
  auto now = start;
  StreamState st(limits, start);
  int n = 0;
  for (const auto& s : steps) {
    // Steps are numbered from 0, and ops without a result count as well.
    SCOPED_TRACE("step " + std::to_string(n++));
    std::string got;
    switch (s.op) {
      case Op::Open: st.open(); break;
      case Op::Ready: st.ready(); break;
      case Op::Held: got = std::to_string(st.heldChunks()); break;
      case Op::Audio:
      case Op::Redelivered: {
        // These three are copies taken before the call, because the checks below compare the state
        // on both sides of it.
        const SequenceMapper before = st.sequence();
        const auto queued = st.queuedBytes();
        const auto lastAudio = st.lastAudio();
        bool unusual = false;
        auto r = st.acceptAudio(s.bytes, s.arg, now, unusual, s.op == Op::Redelivered);
        // The error is tested first, since r can be dereferenced only when it holds a value. The
        // warn prefix is independent of the outcome and can stand before a refusal too.
        got = std::string(unusual ? "warn " : "") + (!r             ? r.error().text()
                                                     : r->duplicate ? "dup"
                                                                    : std::to_string(r->sequence));
        const auto& m = st.sequence();
        if (r && !r->duplicate) {
          // A negative service sequence marks the last chunk, so the flag and the sign must agree.
          EXPECT_EQ(r->last, r->sequence < 0);
          EXPECT_EQ(st.lastAudio(), now);
          EXPECT_EQ(st.queuedBytes(), queued + s.bytes);
          // The mapper keeps the magnitude: after a last chunk sent as -5 it must report 5.
          EXPECT_EQ(m.lastSentAbs(), r->sequence < 0 ? -r->sequence : r->sequence);
        } else {
          // A refused or duplicate chunk changes nothing but the offset decision.
          EXPECT_EQ(m.lastSentAbs(), before.lastSentAbs());
          EXPECT_EQ(m.started(), before.started());
          // A refused first chunk may settle the offset, so it is compared only if it was known
          // before. Once settled, a refusal or duplicate must not move it.
          if (before.offsetDetermined()) {
            EXPECT_EQ(m.offset(), before.offset());
          }
          EXPECT_EQ(st.queuedBytes(), queued);
          EXPECT_EQ(st.lastAudio(), lastAudio);
        }
        break;
      }
      case Op::Written: st.written(static_cast<std::size_t>(s.arg)); break;
      case Op::Stop: got = boolText(st.stop()); break;
      case Op::Close: got = boolText(st.close()); break;
      case Op::Deliver: got = boolText(st.claimDelivery(false)); break;
      case Op::DeliverLast: got = boolText(st.claimDelivery(true)); break;
      case Op::Advance: now += std::chrono::milliseconds(s.arg); break;
      case Op::Overdue: got = boolText(st.finalResultOverdue(now)); break;
      case Op::Queued: got = std::to_string(st.queuedBytes()); break;
    }
    // Runs for every op. For one without a result it compares two empty strings, so giving such a
    // step a want makes it fail.
    EXPECT_EQ(got, s.want);
  }
}

TEST(SaucStreamState, Transitions) {
  // The offset becomes 1 because device number 1 maps to service number 2. With 200 bytes queued,
  // 101 more are refused, but 200 on top of 100 fit, as exactly 300 is allowed. Chunk 3 is refused
  // and then taken as 4, so a full queue uses up no number. The wait runs from the last chunk:
  // 59,999 ms is not overdue, 60,000 ms is, and delivering the last record ends it.
  run("in order; the queue limit; the last chunk starts the wait for the final result",
      {
          {Op::Audio, 1, "connection not established"},
          {Op::Open},
          {Op::Audio, 1, "2"},
          {Op::Audio, 2, "3"},
          {Op::Queued, 0, "200"},
          {Op::Audio, 3, "write audio: 200 bytes of audio still waiting to be sent", 101},
          {Op::Written, 100},
          {Op::Audio, 3, "4", 200},
          {Op::Queued, 0, "300"},
          {Op::Audio, -4, "write audio: 300 bytes of audio still waiting to be sent", 1},
          {Op::Written, 300},
          {Op::Overdue, 0, "false"},
          {Op::Audio, -4, "-5"},
          {Op::Audio, -4, "sequence out of order: expectedAbs=6 gotAbs=5 (clientSeq=-4 offset=1)"},
          {Op::Advance, 59'999},
          {Op::Deliver, 0, "true"},
          {Op::Overdue, 0, "false"},
          {Op::Advance, 1},
          {Op::Overdue, 0, "true"},
          {Op::DeliverLast, 0, "true"},
          {Op::Overdue, 0, "false"},
          {Op::Deliver, 0, "false"},
          {Op::DeliverLast, 0, "false"},
          {Op::Close, 0, "true"},
          {Op::Close, 0, "false"},
      });
  // The refused 5 still settles the offset at 0. That is why the following 1 is refused as 1,
  // where a fresh stream would have mapped it to 2, and why 2 goes through unchanged.
  run("a device that counts like the service; refusals leave the order as it was",
      {
          {Op::Open},
          {Op::Audio, 5, "warn invalid first audio sequence: expectedAbs=2 gotAbs=5 (clientSeq=5 offset=0)"},
          {Op::Audio, 1, "invalid first audio sequence: expectedAbs=2 gotAbs=1 (clientSeq=1 offset=0)"},
          {Op::Audio, 2, "2"},
          {Op::Audio, 3, "3"},
          {Op::Audio, 5, "sequence out of order: expectedAbs=4 gotAbs=5 (clientSeq=5 offset=0)"},
          {Op::Audio, 3, "sequence out of order: expectedAbs=4 gotAbs=3 (clientSeq=3 offset=0)"},
          {Op::Audio, 0, "invalid sequence: clientSeq=0"},
          {Op::Audio, -4, "-4"},
      });
  // Stopping blocks audio but not delivery: an ordinary record may still go out until Close.
  run("a stream that stops before its last chunk refuses audio and tells nobody", {
                                                                                      {Op::Open},
                                                                                      {Op::Audio, 1, "2"},
                                                                                      {Op::Stop, 0, "false"},
                                                                                      {Op::Audio, 2, "session closed"},
                                                                                      {Op::Deliver, 0, "true"},
                                                                                      {Op::Close, 0, "true"},
                                                                                      {Op::Deliver, 0, "false"},
                                                                                      {Op::Audio, 2, "session closed"},
                                                                                  });
  // A single chunk can be both first and last: -1 gets offset 1 by its magnitude and becomes -2.
  // Once the last record is claimed, 61 seconds of waiting no longer count as overdue.
  run("a stream that stops after its last chunk tells the device once", {
                                                                            {Op::Open},
                                                                            {Op::Audio, -1, "-2"},
                                                                            {Op::Stop, 0, "true"},
                                                                            {Op::DeliverLast, 0, "true"},
                                                                            {Op::DeliverLast, 0, "false"},
                                                                            {Op::Advance, 61'000},
                                                                            {Op::Overdue, 0, "false"},
                                                                        });
  // Close comes before Open here, so the refusal must read "session closed" and not "connection
  // not established", and a later Open must not revive the session.
  run("closing ends the wait and refuses audio even before the connection is up", {
                                                                                      {Op::Close, 0, "true"},
                                                                                      {Op::Audio, 1, "session closed"},
                                                                                      {Op::Open},
                                                                                      {Op::Audio, -1, "session closed"},
                                                                                      {Op::Overdue, 0, "false"},
                                                                                  });
  // Held chunks count against the queue limit: 100 + 200 fill it, so the next one is refused. The
  // count covers accepted chunks only and stays at 2 after Ready, when -3 is taken.
  run("chunks taken while the stream connects are held, numbered as they come",
      {
          {Op::Open},
          {Op::Audio, 1, "2"},
          {Op::Audio, 3, "sequence out of order: expectedAbs=3 gotAbs=4 (clientSeq=3 offset=1)"},
          {Op::Audio, 2, "3", 200},
          {Op::Audio, 3, "write audio: 300 bytes of audio still waiting to be sent"},
          {Op::Held, 0, "2"},
          {Op::Ready},
          {Op::Written, 300},
          {Op::Audio, -3, "-4"},
          {Op::Held, 0, "2"},
      });
  // The redelivery mark alone does not discard a chunk: the first 1 is new and becomes 2. With 3
  // as the last number sent, redelivered 1, 2 and -2 map to 2, 3 and 3 and are ignored, whatever
  // their sign, while 4 maps to 5 and leaves a gap. The final 300 bytes are the three accepted
  // chunks, so duplicates add nothing to the queue.
  run("a redelivered chunk already taken is ignored; one not yet taken is checked as usual",
      {
          {Op::Open},
          {Op::Redelivered, 1, "2"},
          {Op::Audio, 2, "3"},
          {Op::Redelivered, 1, "dup"},
          {Op::Redelivered, 2, "dup"},
          {Op::Redelivered, -2, "dup"},
          {Op::Audio, 2, "sequence out of order: expectedAbs=4 gotAbs=3 (clientSeq=2 offset=1)"},
          {Op::Redelivered, 4, "sequence out of order: expectedAbs=4 gotAbs=5 (clientSeq=4 offset=1)"},
          {Op::Redelivered, -3, "-4"},
          {Op::Queued, 0, "300"},
      });
  // A first number of -2 already matches the expected 2, so the offset is 0 and the result stays
  // -2. No record is delivered here, so it is Close alone that ends the overdue state.
  run("an overdue final result is no longer overdue once the session closed", {
                                                                                  {Op::Open},
                                                                                  {Op::Audio, -2, "-2"},
                                                                                  {Op::Advance, 60'000},
                                                                                  {Op::Overdue, 0, "true"},
                                                                                  {Op::Close, 0, "true"},
                                                                                  {Op::Overdue, 0, "false"},
                                                                              });
}

}  // namespace
}  // namespace vask::sauc
