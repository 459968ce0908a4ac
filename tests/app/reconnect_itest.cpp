// The MQTT reconnect task against the development broker, with the back-off recorded instead of
// slept.
#include "app/reconnect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "mqtt/instance.hpp"
#include "net/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_broker.hpp"

namespace vask::app {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TestBroker;

// An instance gets this configuration once, so a restarted broker has to come back at the same
// address, with the same account, for the loop to reach it.
config::MQTTConfig configFor(const TestBroker& b) {
  config::MQTTConfig c;
  c.address = b.address();
  c.username = b.options().username;
  c.password = b.options().password;
  c.keepAlive = 30;
  c.dialTimeout = 5s;
  return c;
}

// The broker restarts take their time here.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  // The qualified name is needed: a plain call would find this wrapper again and recurse.
  return test::eventually(pred, limit);
}

std::vector<std::string> fieldValues(const std::vector<std::string>& records, const char* key) {
  std::vector<std::string> out;
  for (auto& r : records) out.push_back(test::field(r, key));
  return out;
}

// Runs the loop on its own thread; the sleep records the back-off and calls `onSleep` with the
// number of sleeps so far.
class LoopRunner {
 public:
  // The loop is filled in completely before the thread starts. Its callbacks capture this, so the
  // runner must outlive the thread, which the join in stop() ensures.
  LoopRunner(std::shared_ptr<mqtt::Instance> inst, std::function<Status()> resubscribe,
             std::function<void(int)> onSleep = {}) {
    auto [ctx, cancel] = Context::background().withCancel();
    cancel_ = cancel;
    ReconnectLoop loop;
    loop.ctx = ctx;
    loop.instance = std::move(inst);
    loop.resubscribe = std::move(resubscribe);
    // There is no real Subscriber here; the tests only need to know how often the loop asks to
    // close it.
    loop.closeSubscriber = [this] { ++closes; };
    // Returns without waiting, so a back-off of 30 s costs the test no time.
    loop.sleep = [this, onSleep](std::chrono::nanoseconds d) {
      int n;
      {
        std::lock_guard lk(mu);
        sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        n = static_cast<int>(sleeps.size());
      }
      // Called after the lock is released, so a slow callback, such as one that starts the broker,
      // does not block recorded().
      if (onSleep) onSleep(n);
    };
    thread_ = std::thread([loop] { runReconnectLoop(loop); });
  }
  ~LoopRunner() { stop(); }
  // May be called more than once: a test stops the runner itself and the destructor does so again.
  // The joinable() check matters, since joining a finished std::thread twice throws.
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy made under the lock, because the loop's thread may still be appending.
  std::vector<long> recorded() {
    std::lock_guard lk(mu);
    return sleeps;
  }

  // Incremented on the loop's thread and read from the test's.
  std::atomic<int> closes{0};

 private:
  std::mutex mu;
  std::vector<long> sleeps;
  CancelFn cancel_;
  std::thread thread_;
};

class ReconnectTest : public ::testing::Test {
 protected:
  // Belongs to the fixture so that it outlives the instances, brokers and runners that the test
  // bodies create.
  net::Runtime runtime{2, 2};
};

TEST_F(ReconnectTest, BrokerRestartBacksOffThenRestoresOnce) {
  LogCapture logs;
  TestBroker broker;
  auto inst = mqtt::Instance::New(configFor(broker), runtime);
  {
    // Connected before the loop exists, so the loop has to notice a drop rather than make the
    // first connection.
    auto [ctx, release] = Context::background().withTimeout(15s);
    ASSERT_TRUE(inst->Connect(ctx).has_value()) << broker.log();
    release();
  }
  // Declared before the runner, whose thread uses it by reference: locals are destroyed in reverse
  // order, so the thread is joined first.
  std::atomic<int> resubscribes{0};
  // The broker comes back during the seventh sleep: six failed attempts show the whole sequence.
  LoopRunner runner(
      inst, [&] { return ++resubscribes, ok(); },
      [&](int n) {
        // This runs on the loop's thread inside the sleep, so the eighth attempt is made only
        // after start() has returned.
        if (n == 7) broker.start();
      });
  broker.kill();

  ASSERT_TRUE(eventually([&] { return logs.count("MQTT reconnected and subscriptions restored") == 1; }))
      << broker.log();
  EXPECT_TRUE(inst->Client());
  EXPECT_FALSE(inst->Disconnected().done());
  EXPECT_EQ(resubscribes.load(), 1);
  EXPECT_EQ(logs.count("MQTT disconnected, start reconnect loop"), 1u);
  auto failures = logs.withMessage("MQTT reconnect failed");
  ASSERT_EQ(failures.size(), 7u);
  // Milliseconds, doubling from 1000. Twice 16000 would be 32000, which the cap turns into 30000,
  // and it stays there.
  EXPECT_EQ(fieldValues(failures, "backoff"),
            (std::vector<std::string>{"1000", "2000", "4000", "8000", "16000", "30000", "30000"}));
  EXPECT_EQ(test::stringField(failures[0], "level"), "warn");
  // A dying broker's port may still complete a handshake: the first attempt fails in the dial or in
  // the CONNECT exchange.
  auto firstError = test::stringField(failures[0], "error");
  EXPECT_TRUE(firstError.starts_with("mqtt5: dial " + broker.address() + " failed: ") ||
              firstError.starts_with("mqtt5: connect failed"))
      << failures[0];
  EXPECT_EQ(runner.recorded(), (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  // Seven failed attempts and the one that succeeded make eight.
  EXPECT_EQ(runner.closes.load(), 8) << "the current Subscriber is closed before every attempt";

  // A second drop starts again at 1 second.
  logs.clear();
  broker.kill();
  // The runner has recorded seven sleeps already, so its callback will not start the broker again;
  // the test does that below. Since the sleeps return at once, several failures may pile up before
  // this check sees them, hence "at least one".
  ASSERT_TRUE(eventually([&] { return logs.count("MQTT reconnect failed") >= 1; })) << [&] {
    std::string s;
    for (auto& l : logs.lines()) s += l + "\n";
    return s + broker.log();
  }();
  broker.start();
  ASSERT_TRUE(eventually([&] { return logs.count("MQTT reconnected and subscriptions restored") == 1; }));
  // Only the first record is compared, as the number of failures depends on timing. 1000 shows
  // that the earlier success reset the back-off from 30000.
  EXPECT_EQ(test::field(logs.withMessage("MQTT reconnect failed")[0], "backoff"), "1000");
  runner.stop();
}

TEST_F(ReconnectTest, FailedResubscriptionDropsTheConnectionAndRetries) {
  LogCapture logs;
  TestBroker broker;
  auto inst = mqtt::Instance::New(configFor(broker), runtime);
  {
    auto [ctx, release] = Context::background().withTimeout(15s);
    ASSERT_TRUE(inst->Connect(ctx).has_value()) << broker.log();
    release();
  }
  std::atomic<int> calls{0};
  // The first two calls fail and the third succeeds, which gives two error records and three
  // calls.
  LoopRunner runner(inst, [&]() -> Status {
    if (++calls < 3) return fail("mqtt5: subscribe refused (suback rc=0x87 not authorized)");
    return ok();
  });
  // The broker itself keeps running, so each reconnect succeeds and only the resubscription can
  // fail.
  inst->markDisconnectedWithReason(0);  // as the client's error callback would

  ASSERT_TRUE(eventually([&] { return logs.count("MQTT reconnected and subscriptions restored") == 1; }));
  EXPECT_EQ(calls.load(), 3);
  auto resub = logs.withMessage("MQTT re-subscribe failed after reconnect, will retry");
  ASSERT_EQ(resub.size(), 2u);
  EXPECT_EQ(test::stringField(resub[0], "level"), "error");
  EXPECT_EQ(test::stringField(resub[0], "error"), "mqtt5: subscribe refused (suback rc=0x87 not authorized)");
  EXPECT_EQ(logs.count("MQTT reconnect failed"), 0u);
  // The first refusal is followed by 1 s and the second by 2 s. A reconnect alone does not reset
  // the back-off; were it to do so, this would read 1, 1.
  EXPECT_EQ(runner.recorded(), (std::vector<long>{1, 2})) << "the back-off goes on across resubscribe failures";
  EXPECT_TRUE(inst->Client()) << "connected at the end";
}

TEST_F(ReconnectTest, NeverConnectedInstanceIsConnectedAtOnce) {
  LogCapture logs;
  TestBroker broker;
  auto inst = mqtt::Instance::New(configFor(broker), runtime);
  LoopRunner runner(inst, [] { return ok(); });
  ASSERT_TRUE(eventually([&] { return logs.count("MQTT reconnected and subscriptions restored") == 1; }));
  // No sleep at all: the first attempt comes before any back-off and without waiting for a
  // disconnection.
  EXPECT_TRUE(runner.recorded().empty());
}

TEST_F(ReconnectTest, CancellationEndsTheTask) {
  // While waiting for a disconnection, and while backing off against a broker that is gone.
  TestBroker broker;
  auto inst = mqtt::Instance::New(configFor(broker), runtime);
  {
    auto [ctx, release] = Context::background().withTimeout(15s);
    ASSERT_TRUE(inst->Connect(ctx).has_value());
    release();
  }
  {
    LoopRunner waiting(inst, [] { return ok(); });
    // Gives the loop time to reach its wait. The broker is up and the instance connected, so only
    // the cancellation can end it.
    std::this_thread::sleep_for(50ms);
  }  // stop() joins: the wait ended

  broker.kill();
  // The drop has to be registered before the loop starts, so that it goes straight to its
  // attempts.
  ASSERT_TRUE(inst->Disconnected().waitFor(10s));
  auto [ctx, cancel] = Context::background().withCancel();
  std::atomic<int> attempts{0};
  ReconnectLoop loop;
  loop.ctx = ctx;
  loop.instance = inst;
  loop.sleep = [&](std::chrono::nanoseconds) {
    // Cancels from inside the third sleep. A loop that went on regardless would sleep a fourth
    // time and fail the count below.
    if (++attempts == 3) cancel();
  };
  runReconnectLoop(loop);  // returns on this thread once cancelled
  EXPECT_EQ(attempts.load(), 3);
}

}  // namespace
}  // namespace vask::app
