// The publish router, fed through its receive callback: matching, limits, drops, faults, Close.
#include "mqtt/publish_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace vask::mqtt {
namespace {

using namespace std::chrono_literals;

// A gate that blocking handlers wait on, and a count of handlers that entered.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Both counts only grow, so the wait methods take totals since the gate was made: a test that
  // ran 32 handlers and sends 32 more waits for 64.
  int entered = 0;
  int finished = 0;

  // Counts the entry before blocking, so a test can tell that a handler is inside and holding its
  // worker. Once release() has run, open stays true and later handlers go straight through.
  void pass() {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    // Waiting gives up the mutex, which lets several handlers stand at the gate together and lets
    // release() get in.
    cv.wait(lk, [&] { return open; });
    ++finished;
    cv.notify_all();
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Returns false after ten seconds instead of hanging, so callers wrap it in ASSERT_TRUE.
  bool waitEntered(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return entered >= n; });
  }
  // The count rises inside pass(), before the handler runs whatever follows that call. A test that
  // reads a counter changed after pass() needs a further wait or a Close.
  bool waitFinished(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return finished >= n; });
  }
};

PublishPacket packet(std::string_view topic, std::string_view payload = "p") {
  PublishPacket p;
  p.topic = topic;
  p.payload = payload;
  return p;
}

// Whole seconds of the system clock. The in-flight limit test samples it on both sides of its loop
// to learn whether the loop crossed into another second, which decides how many warnings are
// acceptable.
std::int64_t wallSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(MatchTopic, Table) {
  struct Case {
    const char* topic;
    const char* filter;
    bool match;
  };
  // "#" also matches zero remaining levels, hence "a/b" against "a/b/#" and the empty topic
  // against "#". "+" needs exactly one level, so the empty topic does not match it.
  Case cases[] = {
      {"doubao/sauc/01ARZ3NDEKTSV4RRFFQ69G5FAV/req", "doubao/sauc/+/req", true},
      {"doubao/sauc//req", "doubao/sauc/+/req", false},  // empty level ignored: three levels
      {"a/b", "a/b/#", true},
      {"a", "#", true},
      {"a/b/c", "a/+", false},
      {"a/b/c", "a/#", true},
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/b/c", "a/b", false},
      {"a/b", "a/b/c", false},
      {"a", "+", true},
      {"a/b", "+/+", true},
      {"a/b", "+", false},
      {"/a/b/", "a/b", true},  // leading, trailing and doubled "/" are ignored on both sides
      {"a//b", "a/+", true},
      {"a/b", "//a//b//", true},
      {"$SYS/x", "#", true},  // no special treatment of "$"
      {"$SYS/x", "+/x", true},
      {"", "#", true},
      {"", "+", false},
      {"A/b", "a/b", false},   // byte for byte
      {"a/b", "a/#/c", true},  // "#" matches at once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchTopic(c.topic, c.filter), c.match) << c.topic << " vs " << c.filter;
  }
}

TEST(NormalizeSubscriptionFilter, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The "$share" level and the group after it are removed and the remaining levels joined by
  // single slashes, so "$share//prod//a//b" gives "a/b". With no filter left after the group, the
  // input comes back unchanged, and "$shared" is not taken for the prefix.
  Case cases[] = {
      {"$share/prod/doubao/sauc/+/req", "doubao/sauc/+/req"},
      {"$share/prod/pc/login/+/confirm", "pc/login/+/confirm"},
      {"$share/prod", "$share/prod"},
      {"$share/prod/", "$share/prod/"},
      {"$share//prod//a//b", "a/b"},
      {"doubao/sauc/+/req", "doubao/sauc/+/req"},
      {"$shared/prod/a", "$shared/prod/a"},
      {"$share/g/#", "#"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSubscriptionFilter(c.in), c.out) << c.in;
}

TEST(EncodeResultError, EscapesHTMLAndKeepsMemberOrder) {
  EXPECT_EQ(encodeResultError(Error("a<b")), R"({"success":false,"text":"","error":"a\u003cb"})");
  EXPECT_EQ(encodeResultError(Error(R"(x > "y" & z)")),
            R"({"success":false,"text":"","error":"x \u003e \"y\" \u0026 z"})");
  // With false as the second argument the angle brackets stay as they are. The empty error also
  // drops out of the object, whereas encodeResultError keeps its empty text member.
  EXPECT_EQ(encodeResultMessage({true, "ok <b>", ""}, false), R"({"success":true,"text":"ok <b>"})");
}

TEST(PublishMessage, CopiesThePacketAndFindsTheFirstProperty) {
  std::string topic = "d/1/req", payload = "audio";
  PublishPacket p = packet(topic, payload);
  p.qos = 1;
  p.dup = true;
  p.properties.responseTopic = "d/1/res";
  p.properties.contentType = "application/json";
  p.properties.correlationData = "";
  // Names are compared with case, and a repeated name is legal: looking up "k" gives "1", the
  // first of its two values, while all three pairs stay in the list.
  p.properties.userProperties = {{"k", "1"}, {"K", "x"}, {"k", "2"}};
  auto m = PublishMessage::from(p);
  // The replacements are as long as the originals, so the old characters are overwritten where
  // they stand. A message that merely pointed at the packet's text would now show X's.
  topic.assign("XXXXXXX");
  payload.assign("XXXXX");
  EXPECT_EQ(m.Topic, "d/1/req");
  EXPECT_EQ(m.Payload, "audio");
  EXPECT_EQ(m.QoS, 1);
  EXPECT_TRUE(m.Dup);
  EXPECT_EQ(m.ResponseTopic, "d/1/res");
  EXPECT_EQ(m.ContentType, "application/json");
  EXPECT_FALSE(m.CorrelationData.has_value()) << "empty correlation data counts as none";
  EXPECT_EQ(m.GetUserProperty("k"), "1");
  EXPECT_EQ(m.GetUserProperty("K"), "x");
  EXPECT_FALSE(m.GetUserProperty("missing").has_value());
  EXPECT_EQ(m.UserProperties.size(), 3u);
}

TEST(PublishRouter, OneTaskPerMatchingRoute) {
  // The arguments are the number of workers and the queue's capacity; a capacity of 0 selects the
  // default of 1024.
  auto r = PublishRouter::detached(2, 0);
  std::mutex mu;
  std::vector<std::string> seen;
  std::condition_variable cv;
  auto [base, cancel] = Context::background().withCancel();
  auto record = [&](std::string name) {
    // The name is captured by copy because the parameter is gone once record returns; the test's
    // own locals are captured by reference.
    return [&, name](const Context& ctx, const PublishMessage& m) {
      std::lock_guard lk(mu);
      // The suffix shows which context arrived: only the "a/+" route was registered with the one
      // cancelled below, so only its entry ends in ":done".
      seen.push_back(name + ":" + m.Topic + (ctx.done() ? ":done" : ""));
      cv.notify_all();
    };
  };
  ASSERT_TRUE(r->Register(base, "a/+", record("plus"), 32).has_value());
  ASSERT_TRUE(r->Register(Context::background(), "a/#", record("hash"), 0).has_value());
  ASSERT_TRUE(r->Register(Context::background(), "b", record("b"), 32).has_value());
  cancel();  // the route's base context is what the handler gets
  EXPECT_TRUE(r->receive(packet("a/x")));
  EXPECT_FALSE(r->receive(packet("c")));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return seen.size() == 2; }));
  // Two workers run the two tasks, so either may be recorded first; sorting makes the comparison
  // independent of that.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"hash:a/x", "plus:a/x:done"}));
}

// The close record carries the router's drops by reason, warned or not.
void expectCloseRecord(const test::LogCapture& logs, std::uint64_t inflight, std::uint64_t queueFull) {
  auto closed = logs.withMessage("mqtt5: publish router closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(test::stringField(closed[0], "level"), "info");
  EXPECT_EQ(test::field(closed[0], "dropped_route_inflight_limit"), std::to_string(inflight)) << closed[0];
  EXPECT_EQ(test::field(closed[0], "dropped_router_queue_full"), std::to_string(queueFull)) << closed[0];
}

TEST(PublishRouter, RouteInflightLimitDropsWithOneWarningPerSecond) {
  test::LogCapture logs;
  // These totals are shared by the whole process and other tests add to them, so only the
  // difference from this snapshot says anything about this router.
  const auto totalBefore = PublishRouter::totalDrops();
  auto r = PublishRouter::detached(8, 0);
  Gate gate;
  std::atomic<int> handled{0};
  ASSERT_TRUE(r->Register(
                   Context::background(), "doubao/sauc/+/req",
                   [&](const Context&, const PublishMessage&) {
                     gate.pass();
                     ++handled;
                   },
                   32)
                  .has_value());
  auto before = wallSecond();
  // Of 40 messages, the limit of 32 admits the first 32: eight end up blocked in the workers and
  // 24 stay queued. The last eight are dropped, since no slot can come back while the gate is
  // shut.
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(r->receive(packet("doubao/sauc/u1/req"))) << "dropped still counts as handled";
  auto after = wallSecond();
  ASSERT_TRUE(gate.waitEntered(8));
  auto drops = logs.withMessage("mqtt5: publish message dropped");
  // Warnings are limited per second of wall time. If both samples agree, the loop stayed within
  // one second and exactly one warning is due; otherwise the drops may straddle a boundary and a
  // second one is allowed.
  if (before == after) {
    ASSERT_EQ(drops.size(), 1u);
  } else {
    ASSERT_GE(drops.size(), 1u);
    ASSERT_LE(drops.size(), 2u);
  }
  EXPECT_EQ(test::stringField(drops[0], "reason"), "route inflight limit reached");
  EXPECT_EQ(test::stringField(drops[0], "filter"), "doubao/sauc/+/req");
  EXPECT_EQ(test::stringField(drops[0], "level"), "warn");

  gate.release();
  ASSERT_TRUE(gate.waitFinished(32));
  // waitFinished returns as soon as pass() has counted the last handler, but ++handled and the
  // return of the slot come after that. The pause gives them time before the check and the next
  // batch.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handled.load(), 32) << "32 queued or running, 8 dropped";

  // The slots came back: another 32 are taken.
  for (int i = 0; i < 32; ++i) r->receive(packet("doubao/sauc/u1/req"));
  // The total is cumulative, 32 from the first batch and 32 from this one. The gate is still open,
  // so these handlers do not block.
  ASSERT_TRUE(gate.waitFinished(64));
  EXPECT_TRUE(r->Close(Context::background()).has_value());
  // No pause is needed here, because Close has already waited for the running handlers to return.
  EXPECT_EQ(handled.load(), 64);
  // Eight drops, one warning: every drop is counted, here and in the process-wide totals.
  expectCloseRecord(logs, 8, 0);
  // The warning limit affects logging only: all eight drops are in the total although at most two
  // were logged.
  EXPECT_EQ(PublishRouter::totalDrops().routeInflightLimit - totalBefore.routeInflightLimit, 8u);
  EXPECT_EQ(PublishRouter::totalDrops().queueFull, totalBefore.queueFull);
  EXPECT_TRUE(r->Close(Context::background()).has_value());
  EXPECT_EQ(logs.count("mqtt5: publish router closed"), 1u) << "a second Close writes nothing";
}

TEST(PublishRouter, QueueFullDropsAndGivesTheSlotBack) {
  test::LogCapture logs;
  auto r = PublishRouter::detached(8, 0);  // defaults: 8 workers, 1024 queued
  Gate gate;
  std::atomic<int> unlimited{0}, limited{0};
  ASSERT_TRUE(r->Register(
                   Context::background(), "flood",
                   [&](const Context&, const PublishMessage&) {
                     gate.pass();
                     ++unlimited;
                   },
                   0)
                  .has_value());
  ASSERT_TRUE(r->Register(
                   Context::background(), "limited", [&](const Context&, const PublishMessage&) { ++limited; }, 32)
                  .has_value());
  for (int i = 0; i < 8; ++i) r->receive(packet("flood"));
  // Waiting here makes the arithmetic exact. With one task held by each of the eight workers, the
  // queue is empty and the next 1024 fill it completely; without the wait, some of the first eight
  // could still be occupying places.
  ASSERT_TRUE(gate.waitEntered(8));  // every worker is blocked
  for (int i = 0; i < 1024; ++i) r->receive(packet("flood"));
  // queuedTasks() is static, so unlike drops() it is not read from a particular router.
  EXPECT_EQ(PublishRouter::queuedTasks(), 1024);
  logs.clear();
  r->receive(packet("flood"));                                 // the 1025th queued task does not fit
  // Each of the 40 takes a slot, finds the queue full and returns the slot. If slots leaked, the
  // first 32 would use them up and the other eight would be counted as in-flight drops, giving 8
  // and 33 instead of the 0 and 41 checked at the end.
  for (int i = 0; i < 40; ++i) r->receive(packet("limited"));  // nor do these: their slots come back
  auto drops = logs.withMessage("mqtt5: publish message dropped");
  ASSERT_FALSE(drops.empty());
  EXPECT_EQ(test::stringField(drops[0], "reason"), "router queue full");
  EXPECT_EQ(test::stringField(drops[0], "filter"), "flood");

  gate.release();
  // Once all 1032 admitted tasks have finished, the queue has room again, so the next batch tests
  // the slots alone.
  ASSERT_TRUE(gate.waitFinished(8 + 1024));
  EXPECT_EQ(limited.load(), 0);
  // Clears the earlier warnings, so that the zero checked after Close refers only to the 32
  // messages sent next.
  logs.clear();
  // With its 32 slots free again, the limited route takes 32 at once.
  for (int i = 0; i < 32; ++i) r->receive(packet("limited"));
  // Close may discard some of the 32 while they are still queued. That is why the test looks for
  // the absence of drops and not for the value of limited.
  EXPECT_TRUE(r->Close(Context::background()).has_value());
  EXPECT_EQ(logs.count("mqtt5: publish message dropped"), 0u);
  // 1 + 40 dropped for the full queue (a slot taken and given back is not an in-flight drop).
  expectCloseRecord(logs, 0, 41);
  EXPECT_EQ(r->drops().queueFull, 41u);
}

TEST(PublishRouter, HandlerFaultIsLoggedAndTheWorkerGoesOn) {
  test::LogCapture logs;
  auto r = PublishRouter::detached(1, 0);  // one worker: the same one must go on
  std::atomic<int> after{0};
  ASSERT_TRUE(r->Register(
                   Context::background(), "x/+",
                   [&](const Context&, const PublishMessage& m) {
                     // One fault derives from std::exception and one does not. The first is logged
                     // with its what() text, the second as "unknown exception", and both must be
                     // caught for the single worker to reach the third message.
                     if (m.Payload == "boom") throw std::runtime_error("index out of range");
                     if (m.Payload == "odd") throw 42;
                     ++after;
                   },
                   32)
                  .has_value());
  r->receive(packet("x/1", "boom"));
  r->receive(packet("x/1", "odd"));
  r->receive(packet("x/1", "fine"));
  // Polls for up to five seconds. One worker takes the tasks in order, so once "fine" has been
  // handled both faults are already behind it and in the log.
  for (int i = 0; i < 500 && after.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(after.load(), 1);
  auto panics = logs.withMessage("mqtt5: publish handler panic");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(test::stringField(panics[0], "panic"), "index out of range");
  EXPECT_EQ(test::stringField(panics[0], "filter"), "x/+");
  EXPECT_EQ(test::stringField(panics[0], "level"), "error");
  EXPECT_EQ(test::stringField(panics[1], "panic"), "unknown exception");
}

TEST(PublishRouter, CloseSkipsQueuedTasksAndHonoursItsDeadline) {
  auto r = PublishRouter::detached(1, 0);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(r->Register(
                   Context::background(), "t",
                   [&](const Context&, const PublishMessage&) {
                     ++ran;
                     gate.pass();
                   },
                   0)
                  .has_value());
  // With one worker, the first task runs and stops at the gate while the other four wait in the
  // queue.
  for (int i = 0; i < 5; ++i) r->receive(packet("t"));
  ASSERT_TRUE(gate.waitEntered(1));

  // The gate stays shut past these 100 ms, so Close has to give up waiting and return the deadline
  // error.
  auto [deadline, release] = Context::background().withTimeout(100ms);
  auto st = r->Close(deadline);
  release();
  ASSERT_FALSE(st.has_value()) << "the running handler outlives the deadline";
  EXPECT_TRUE(st.error().is(ErrorKind::Deadline));
  // A timed-out Close still closes the router: the deadline bounds the waiting and does not undo
  // the closing.
  EXPECT_TRUE(r->closed());
  EXPECT_FALSE(r->receive(packet("t"))) << "nothing is taken after Close";
  // The handler is still at the gate and this context has no deadline, so a second Close that
  // waited for it would hang the test.
  EXPECT_TRUE(r->Close(Context::background()).has_value()) << "a second Close returns at once";

  gate.release();
  ASSERT_TRUE(gate.waitFinished(1));
  // The gate is open now, so a queued task that had survived Close would have time to run and
  // raise ran above 1.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ran.load(), 1) << "queued tasks are discarded";
}

TEST(PublishRouter, CloseWithoutDeadlineWaitsForRunningHandlers) {
  auto r = PublishRouter::detached(2, 0);
  Gate gate;
  std::atomic<bool> handlerDone{false};
  ASSERT_TRUE(r->Register(
                   Context::background(), "t",
                   [&](const Context&, const PublishMessage&) {
                     gate.pass();
                     handlerDone = true;
                   },
                   0)
                  .has_value());
  r->receive(packet("t"));
  ASSERT_TRUE(gate.waitEntered(1));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    // Runs on its own thread because this Close blocks until the gate opens, and it is the test
    // thread that opens it.
    EXPECT_TRUE(r->Close(Context::background()).has_value());
    EXPECT_TRUE(handlerDone.load()) << "Close returned before the handler finished";
    closed = true;
  });
  // Gives a Close that failed to wait enough time to return and set the flag.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load());
  gate.release();
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(PublishRouter, AnAsyncHandlerKeepsItsSlotAfterReturningWithoutHoldingAWorker) {
  test::LogCapture logs;
  auto r = PublishRouter::detached(2, 0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RouteSlot> held;  // answers still waiting for their acknowledgement
  int other = 0;
  ASSERT_TRUE(r->RegisterAsync(
                   Context::background(), "req/+",
                   [&](const Context&, std::shared_ptr<const PublishMessage>, RouteSlot slot) {
                     std::lock_guard lk(mu);
                     // Moving the slot out of the handler is what keeps it taken: it now lives as
                     // long as its place in held, not as long as the call.
                     held.push_back(std::move(slot));
                     cv.notify_all();
                   },
                   32)
                  .has_value());
  ASSERT_TRUE(r->Register(
                   Context::background(), "other",
                   [&](const Context&, const PublishMessage&) {
                     std::lock_guard lk(mu);
                     ++other;
                     cv.notify_all();
                   },
                   0)
                  .has_value());
  auto waitFor = [&](auto pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, pred);
  };

  // The handler returns at once, yet its slot stays in held, so 32 messages use up the limit and
  // the 33rd is dropped.
  for (int i = 0; i < 33; ++i) r->receive(packet("req/1"));
  ASSERT_TRUE(waitFor([&] { return held.size() == 32; }));
  EXPECT_EQ(r->drops().routeInflightLimit, 1u) << "the 33rd finds every slot held";
  auto drops = logs.withMessage("mqtt5: publish message dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(test::stringField(drops[0], "reason"), "route inflight limit reached");
  EXPECT_EQ(test::stringField(drops[0], "filter"), "req/+");
  // Both workers are free although 32 slots are held.
  r->receive(packet("other"));
  r->receive(packet("other"));
  // If a held slot also held a worker, both workers would be busy and neither of these messages
  // would be handled.
  ASSERT_TRUE(waitFor([&] { return other == 2; }));

  // Released slots come back: half of them released → 16 more are taken, the 17th is dropped.
  {
    std::lock_guard lk(mu);
    // Shrinking the vector destroys the last 16 slots, and destroying a slot gives it back to the
    // route.
    held.resize(16);
  }
  for (int i = 0; i < 17; ++i) r->receive(packet("req/1"));
  // The 16 kept and the 16 newly taken make 32 again. The 17th message brings the drop count to
  // two.
  ASSERT_TRUE(waitFor([&] { return held.size() == 32; }));
  EXPECT_EQ(r->drops().routeInflightLimit, 2u);

  // Close counts a held slot as a task still running.
  auto [deadline, release] = Context::background().withTimeout(100ms);
  // No handler is running and nothing is queued, so the 32 slots in held are all that Close has to
  // wait for, and they outlast the deadline.
  auto st = r->Close(deadline);
  release();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrorKind::Deadline));
  expectCloseRecord(logs, 2, 0);
  std::lock_guard lk(mu);
  held.clear();  // released after the router closed: harmless
}

// Counts the threads that ran a handler and have ended (their thread_local objects destroyed).
std::atomic<int> gHandlerThreadsEnded{0};
// A thread_local object is destroyed as its thread exits, before a join on that thread returns.
// After a join the global count therefore includes the thread, provided a handler armed the mark
// there.
struct ThreadEndMark {
  bool armed = false;
  ~ThreadEndMark() {
    if (armed) ++gHandlerThreadsEnded;
  }
};
thread_local ThreadEndMark tEndMark;

TEST(PublishRouter, CloseJoinsTheWorkersAndTheDestructorJoinsALateOne) {
  // A route whose handlers mark their worker thread and wait at the gate.
  auto registerMarked = [](PublishRouter& r, Gate& gate) {
    return r
        .Register(
            Context::background(), "t",
            [&gate](const Context&, const PublishMessage&) {
              tEndMark.armed = true;
              gate.pass();
            },
            0)
        .has_value();
  };
  {
    // The counter is global and is not reset between the blocks, so each compares against its own
    // starting value.
    const int before = gHandlerThreadsEnded.load();
    auto r = PublishRouter::detached(3, 0);
    Gate gate;
    ASSERT_TRUE(registerMarked(*r, gate));
    for (int i = 0; i < 3; ++i) r->receive(packet("t"));
    // Three handlers can be inside the gate together only if each has a worker to itself, so three
    // different threads are marked and the count must rise by three.
    ASSERT_TRUE(gate.waitEntered(3));  // one per worker
    gate.release();
    ASSERT_TRUE(r->Close(Context::background()).has_value());
    EXPECT_EQ(gHandlerThreadsEnded.load() - before, 3) << "Close returned before its workers ended";
  }
  {
    const int before = gHandlerThreadsEnded.load();
    auto r = PublishRouter::detached(1, 0);
    Gate gate;
    ASSERT_TRUE(registerMarked(*r, gate));
    r->receive(packet("t"));
    ASSERT_TRUE(gate.waitEntered(1));
    auto [deadline, release] = Context::background().withTimeout(50ms);
    // Close gives up while the handler is still at the gate, which leaves the worker for the
    // destructor to join.
    EXPECT_FALSE(r->Close(deadline).has_value());
    release();
    // The gate has to be opened from another thread because the test thread is about to block in
    // reset(). The short delay lets the destructor begin waiting first.
    std::thread opener([&] {
      std::this_thread::sleep_for(50ms);
      gate.release();
    });
    r.reset();  // waits for the handler still running
    EXPECT_EQ(gHandlerThreadsEnded.load() - before, 1) << "the destructor left a worker running";
    opener.join();
  }
  {
    // The last reference dropped inside a handler: that worker cannot join itself.
    auto last = PublishRouter::detached(2, 0);
    // A plain pointer does not keep the router alive. It is used only up to the receive call,
    // before the handler is allowed to drop last.
    auto* r = last.get();
    std::promise<void> received, dropped;
    // A shared_future can be copied into the lambda and leaves the handler copyable, which a plain
    // future would not.
    auto receivedF = received.get_future().share();
    ASSERT_TRUE(r->Register(
                     Context::background(), "t",
                     [&, receivedF](const Context&, const PublishMessage&) {
                       receivedF.wait();  // `receive` has returned: the router may go
                       last.reset();
                       dropped.set_value();
                     },
                     0)
                    .has_value());
    r->receive(packet("t"));
    received.set_value();
    // The promise is set after last.reset(), so a ready future shows that the reset returned on
    // the worker's own thread. If the router tried to join that thread, the wait would run out
    // instead.
    EXPECT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
  }
}

// An inline route runs on the receiving thread, in arrival order, before receive returns; its
// in-flight limit still drops, the queue's does not (the queue is full of another route's work),
// and a handler may change the routes (the route table is not locked around it).
TEST(PublishRouter, AnInlineRouteRunsOnTheReceivingThreadUnderItsOwnLimit) {
  test::LogCapture logs;
  // One worker and one queue place: the first "w" blocks the worker, the second fills the queue
  // and the third is dropped, which is the single queueFull counted below.
  auto r = PublishRouter::detached(1, 1);
  Gate gate;
  ASSERT_TRUE(r->Register(
                   Context::background(), "w", [&](const Context&, const PublishMessage&) { gate.pass(); }, 0)
                  .has_value());
  r->receive(packet("w"));
  ASSERT_TRUE(gate.waitEntered(1));
  r->receive(packet("w"));  // the queue's one place
  r->receive(packet("w"));
  ASSERT_EQ(r->drops().queueFull, 1u);

  const auto receiver = std::this_thread::get_id();
  std::vector<std::string> seen;
  std::vector<RouteSlot> held;
  // This flag and the vectors need no lock, because the inline handler and the drop callback run
  // on the thread that calls receive.
  bool onOtherThread = false;
  std::function<void()> removeAdded;
  std::vector<std::string> refused;  // told of each drop, after it was counted
  ASSERT_TRUE(r->RegisterAsync(
                   Context::background(), "s",
                   [&](const Context&, std::shared_ptr<const PublishMessage> m, RouteSlot slot) {
                     if (std::this_thread::get_id() != receiver) onOtherThread = true;
                     seen.push_back(m->Payload);
                     held.push_back(std::move(slot));  // an answer still waiting for its PUBACK
                     // Holds the unregister function returned by Register and also serves as a
                     // flag, so that only the first message adds the extra route.
                     if (!removeAdded) {
                       auto added = r->Register(
                           Context::background(), "x", [](const Context&, const PublishMessage&) {}, 0);
                       if (added) removeAdded = *added;
                     }
                   },
                   3, PublishRouter::Order::Inline,
                   [&](const PublishPacket& p) {
                     // Pairs the payload with the drop count seen at that moment. "3/1" means that
                     // message "3" was refused and had already been counted when the callback ran.
                     refused.push_back(std::string(p.payload) + "/" + std::to_string(r->drops().routeInflightLimit));
                   })
                  .has_value());
  // The limit is three and the handler keeps its slots, so "0", "1" and "2" are taken and "3" is
  // refused.
  for (int n = 0; n < 4; ++n) r->receive(packet("s", std::to_string(n)));
  EXPECT_EQ(refused, std::vector<std::string>{"3/1"});
  EXPECT_FALSE(onOtherThread);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"})) << "ran before receive returned, in order";
  EXPECT_TRUE(removeAdded) << "a handler registered a route";
  EXPECT_EQ(r->drops().routeInflightLimit, 1u) << "the fourth found the route's three slots held";
  EXPECT_EQ(r->drops().queueFull, 1u) << "inline work never counts against the queue";

  // release() gives the slot back while the emptied object stays at the front of held, so one
  // message fits again.
  held.front().release();
  r->receive(packet("s", "4"));
  EXPECT_EQ(seen.back(), "4");

  // Close waits for the slots still held, and for the blocked worker.
  auto closing = std::async(std::launch::async, [&] { return r->Close(Context::background()); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  gate.release();
  held.clear();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closing.get().has_value());
}

// One sender cannot take a route's window from the others: beyond its share its messages are
// dropped (counted, and told to the route), while another sender's still find slots.
TEST(PublishRouter, ASendersShareOfTheWindowIsBounded) {
  test::LogCapture logs;
  auto r = PublishRouter::detached(1, 0);
  std::vector<RouteSlot> held;  // answers still waiting for their acknowledgement
  std::vector<std::string> taken, refused;
  // The sender is the part before the first slash, so "flood/req" gives "flood". The result is a
  // view into the topic, not a copy, and an empty view means that no sender is named.
  const SenderOf senderOf = [](std::string_view topic) {
    return topic.starts_with("anon") ? std::string_view() : topic.substr(0, topic.find('/'));
  };
  // The route has eight slots, of which one sender may hold two.
  ASSERT_TRUE(r->RegisterAsync(
                   Context::background(), "+/req",
                   [&](const Context&, std::shared_ptr<const PublishMessage> m, RouteSlot slot) {
                     taken.push_back(m->Topic + ":" + m->Payload);
                     held.push_back(std::move(slot));
                   },
                   8, PublishRouter::Order::Inline,
                   [&](const PublishPacket& p) { refused.push_back(std::string(p.topic)); }, SenderLimit{senderOf, 2})
                  .has_value());
  // Messages 0 and 1 use up the sender's share, so 2, 3 and 4 are refused although six of the
  // route's slots are still free. That is why the drops count as sender drops and none as route
  // drops.
  for (int i = 0; i < 5; ++i) r->receive(packet("flood/req", std::to_string(i)));
  r->receive(packet("calm/req", "a"));
  r->receive(packet("anon/req", "nameless"));  // names no sender: only the route's limit counts
  EXPECT_EQ(taken, (std::vector<std::string>{"flood/req:0", "flood/req:1", "calm/req:a", "anon/req:nameless"}));
  EXPECT_EQ(refused, (std::vector<std::string>{"flood/req", "flood/req", "flood/req"}));
  EXPECT_EQ(r->drops().senderInflightLimit, 3u);
  EXPECT_EQ(r->drops().routeInflightLimit, 0u);
  auto drops = logs.withMessage("mqtt5: publish message dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(test::stringField(drops[0], "reason"), "sender inflight limit reached");

  held.erase(held.begin());  // one of the flooder's answers is acknowledged: its share has room again
  r->receive(packet("flood/req", "5"));
  // One flood slot was left after the erase, under the share of two, so message 5 is taken.
  EXPECT_EQ(taken.back(), "flood/req:5");
  // Has to come before Close: held slots count as running work and the context has no deadline, so
  // Close would otherwise not return.
  held.clear();
  EXPECT_TRUE(r->Close(Context::background()).has_value());
  EXPECT_EQ(test::field(logs.withMessage("mqtt5: publish router closed").at(0), "dropped_sender_inflight_limit"), "3");
}

TEST(PublishRouter, RegistrationRulesAndUnregister) {
  auto r = PublishRouter::detached(1, 0);
  auto noop = [](const Context&, const PublishMessage&) {};
  auto e1 = r->Register(Context::background(), "", noop, 1);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().text(), "mqtt5: filter cannot be empty");
  // The filter is valid here, so the error can only come from the missing handler.
  auto e2 = r->Register(Context::background(), "a", nullptr, 1);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().text(), "mqtt5: handler cannot be nil");

  std::atomic<int> n{0};
  auto unreg = r->Register(
      Context::background(), "a", [&](const Context&, const PublishMessage&) { ++n; }, 0);
  ASSERT_TRUE(unreg.has_value());
  EXPECT_TRUE(r->receive(packet("a")));
  (*unreg)();
  (*unreg)();  // harmless
  // An id that belongs to no route is ignored.
  r->Unregister(12345);
  EXPECT_FALSE(r->receive(packet("a"))) << "no route matches any more";

  ASSERT_TRUE(r->Close(Context::background()).has_value());
  // The empty filter and the null handler would each be refused as well; getting the closed error
  // shows which check runs first.
  auto e3 = r->Register(Context::background(), "", nullptr, 1);
  ASSERT_FALSE(e3.has_value());
  EXPECT_EQ(e3.error().text(), "mqtt5: router is closed") << "tested first";

  // The null client is reported through the returned error, not by throwing.
  auto e4 = PublishRouter::NewPublishRouter(nullptr, 0, 0);
  ASSERT_FALSE(e4.has_value());
  EXPECT_EQ(e4.error().text(), "mqtt5: client cannot be nil");
}

}  // namespace
}  // namespace vask::mqtt
