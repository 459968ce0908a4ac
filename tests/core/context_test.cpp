#include "core/context.hpp"
#include "core/wait_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vask {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelReachesChildrenAndHooksOnce) {
  auto [parent, cancel] = Context().withCancel();
  auto [child, cancelChild] = parent.withTimeout(1h);
  std::atomic<int> fired{0};
  auto hook = child.onCancel([&] { ++fired; });
  cancel();
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(child.err().error().text(), "context canceled");
  EXPECT_TRUE(child.err().error().is(ErrorKind::Canceled));
  // A context derived from a done one is done at once; its hook runs immediately.
  auto [late, cancelLate] = child.withCancel();
  int lateFired = 0;
  auto h2 = late.onCancel([&] { ++lateFired; });
  EXPECT_TRUE(late.done());
  EXPECT_EQ(lateFired, 1);
}

TEST(Context, DeadlineFiresHooksAndReportsDeadlineKind) {
  auto [ctx, cancel] = Context().withTimeout(30ms);
  std::atomic<bool> fired{false};
  auto hook = ctx.onCancel([&] { fired = true; });
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_EQ(ctx.err().error().text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err().error().is(ErrorKind::Deadline));
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

// The deadline thread sleeps until the earliest deadline it knew of; one that comes later but is
// earlier still, or one that outlives an earlier deadline already gone, must fire all the same.
TEST(Context, DeadlineHooksFireWhateverOrderDeadlinesComeAndGoIn) {
  auto [distant, c1] = Context().withTimeout(1h);
  std::atomic<int> fired{0};
  auto [shorter, c2] = Context().withTimeout(20ms);
  auto h1 = shorter.onCancel([&] { ++fired; });
  auto [gone, c3] = Context().withTimeout(60ms);
  c3();  // its timer entry is removed; the thread may still be sleeping until it
  auto [later, c4] = Context().withTimeout(120ms);
  auto h2 = later.onCancel([&] { ++fired; });
  for (int i = 0; i < 1000 && fired < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired.load(), 2);
  EXPECT_FALSE(distant.done());
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
  auto [parent, c1] = Context().withTimeout(1s);
  auto [child, c2] = parent.withTimeout(1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  auto [shorter, c3] = parent.withTimeout(1ms);
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
}

TEST(Context, UnregisteredHookDoesNotRun) {
  auto [ctx, cancel] = Context().withCancel();
  bool fired = false;
  {
    auto hook = ctx.onCancel([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Context, ConcurrentCancelAndHookRemovalIsSafe) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Context().withCancel();
    std::atomic<int> n{0};
    std::thread t([&, cancel = cancel] { cancel(); });
    {
      auto hook = ctx.onCancel([&] { ++n; });
    }
    t.join();
    EXPECT_LE(n.load(), 1);
  }
}

// Children are linked to their ancestors only once something waits on them: the cancellation of a
// grandparent, before or after the wait began, and a deadline inherited from it still reach the
// waiter's hook, and every context of the chain reports the same cause.
TEST(Context, AncestorsReachWaitersHowEverLateTheWaitBegins) {
  {
    auto [root, cancelRoot] = Context().withCancel();
    auto [mid, c1] = root.withTimeout(1h);
    auto [leaf, c2] = mid.withCancel();
    EXPECT_FALSE(leaf.done());
    std::atomic<int> fired{0};
    auto hook = leaf.onCancel([&] { ++fired; });
    cancelRoot();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(mid.done());
    EXPECT_TRUE(leaf.err().error().is(ErrorKind::Canceled));
  }
  {
    auto [root, cancelRoot] = Context().withCancel();
    auto [leaf, c1] = root.withTimeout(1h).first.withCancel();
    cancelRoot();
    EXPECT_TRUE(leaf.done()) << "a done ancestor is seen without any registration";
    int fired = 0;
    auto hook = leaf.onCancel([&] { ++fired; });
    EXPECT_EQ(fired, 1);
  }
  {
    auto [parent, c1] = Context().withTimeout(20ms);
    auto [child, c2] = parent.withCancel();
    EXPECT_TRUE(child.waitFor(10s));
    EXPECT_TRUE(child.err().error().is(ErrorKind::Deadline));
  }
}

// Hooks run with no lock of the context held: a hook may add hooks, derive children and drop
// other hooks of the same context; and dropping a hook that another thread is running waits
// until it has finished.
TEST(Context, HooksMayUseTheirContextAndDroppingOneWaitsForItsRun) {
  auto [ctx, cancel] = Context().withCancel();
  CancelHook other = ctx.onCancel([] {});
  int inner = 0;
  CancelHook late;
  auto hook = ctx.onCancel([&, c = ctx] {
    late = c.onCancel([&] { ++inner; });  // done already: runs at once
    auto [child, cc] = c.withCancel();
    EXPECT_TRUE(child.done());
    other.reset();
  });
  cancel();
  EXPECT_EQ(inner, 1);

  // What the hook holds goes with its run: the thread that drops the hook may then destroy what
  // those captures refer to (a server's state holding a strand of an io_context about to go).
  struct Capture {
    std::atomic<bool>* gone = nullptr;
    ~Capture() {
      if (!gone) return;
      std::this_thread::sleep_for(20ms);
      *gone = true;
    }
  };
  std::atomic<bool> gone{false};
  auto capture = std::make_shared<Capture>();
  capture->gone = &gone;
  auto [ctx2, cancel2] = Context().withCancel();
  std::atomic<bool> running{false}, finished{false};
  auto slow = ctx2.onCancel([&, held = std::move(capture)] {
    running = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel2] { c(); });
  while (!running) std::this_thread::yield();
  slow.reset();
  EXPECT_TRUE(finished.load()) << "reset returned while the hook was still running";
  EXPECT_TRUE(gone.load()) << "reset returned while the hook's captures were still held";
  t.join();
}

}  // namespace
}  // namespace vask

namespace vask {
namespace {

// The one blocking wait every shut-down path uses: woken by the condition, by the context's end
// (an explicit cancel or a deadline), and never left sleeping when the last `done` races it.
TEST(WaitGroup, WaitEndsWithTheLastDoneOrWithTheContext) {
  using namespace std::chrono_literals;
  WaitGroup idle;
  EXPECT_TRUE(idle.wait(Context::background())) << "nothing in flight: at once";

  WaitGroup wg;
  wg.add();
  wg.add();
  {
    auto [ctx, cancel] = Context::background().withTimeout(50ms);
    EXPECT_FALSE(wg.wait(ctx)) << "the deadline ends the wait while work is in flight";
    cancel();
  }
  {
    auto [ctx, cancel] = Context::background().withCancel();
    std::thread canceller([&] { cancel(); });
    EXPECT_FALSE(wg.wait(ctx)) << "a cancel from another thread wakes the waiter";
    canceller.join();
  }
  for (int round = 0; round < 200; ++round) {
    WaitGroup g;
    for (int i = 0; i < 4; ++i) g.add();
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([&] { g.done(); });
    EXPECT_TRUE(g.wait(Context::background())) << "round " << round;
    for (auto& t : workers) t.join();
  }
  wg.done();
  wg.done();
  EXPECT_TRUE(wg.wait(Context::background()));
}

}  // namespace
}  // namespace vask
