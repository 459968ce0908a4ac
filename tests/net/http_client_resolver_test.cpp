// A bot call ended while its host name is still being looked up must not hold the thread that
// ends it: for requestAsync that is an I/O thread, and every other socket on it would wait for
// the DNS answer. This binary replaces getaddrinfo (the executable's definition comes before the
// C library's for every caller, curl's resolver threads included) with one that keeps names
// under ".blocked.test" waiting until the test lets them go.
#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "net/http_client.hpp"

namespace {

struct BlockedLookups {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;  // lookups inside getaddrinfo now
  bool released = false;
};

BlockedLookups& blocked() {
  static BlockedLookups b;
  return b;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node).ends_with(".blocked.test")) {
    auto& b = blocked();
    std::unique_lock lk(b.mu);
    ++b.waiting;
    b.cv.notify_all();
    b.cv.wait(lk, [&] { return b.released; });
    --b.waiting;
    b.cv.notify_all();
    return EAI_NONAME;
  }
  return real(node, service, hints, res);
}

namespace vask::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Generous bounds for events that come at once when the code is right; reaching one is a failure.
constexpr auto kEventLimit = 30s;

std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threadsBefore_ = threadCount();
    ioThread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    release();
    client_.reset();  // its transfers end on the I/O thread, which still runs
    guard_.reset();
    ioThread_.join();
    // curl's lookup threads end once their lookup returns: none may outlive the test.
    auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (threadCount() > threadsBefore_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  static bool lookupWaiting() {
    auto& b = blocked();
    std::unique_lock lk(b.mu);
    return b.cv.wait_for(lk, kEventLimit, [&] { return b.waiting > 0; });
  }
  static bool stillWaiting() {
    std::lock_guard lk(blocked().mu);
    return blocked().waiting > 0;
  }
  static void release() {
    auto& b = blocked();
    std::unique_lock lk(b.mu);
    b.released = true;
    b.cv.notify_all();
    b.cv.wait_for(lk, kEventLimit, [&] { return b.waiting == 0; });
  }
  // Whether a handler posted to the I/O thread now gets to run (the promise outlives a wait
  // that gives up).
  bool ioThreadRuns() {
    auto ran = std::make_shared<std::promise<void>>();
    asio::post(io_, [ran] { ran->set_value(); });
    return ran->get_future().wait_for(kEventLimit) == std::future_status::ready;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread ioThread_;
  std::size_t threadsBefore_ = 0;
  std::unique_ptr<HTTPClient> client_;
};

// The two ways a call ends early: the caller's context (a cancelled optimize request) and the
// client's own time limit (the bot's 15 s), each while the lookup hangs.
TEST_F(ResolverTest, ACallEndedDuringALookupLeavesTheIOThreadRunning) {
  for (bool byContext : {true, false}) {
    SCOPED_TRACE(byContext ? "context cancelled" : "time limit");
    {
      std::lock_guard lk(blocked().mu);
      blocked().released = false;
    }
    client_ =
        std::make_unique<HTTPClient>(byContext ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(50));
    client_->bindExecutor(io_.get_executor());
    auto [ctx, cancel] = Context::background().withCancel();
    auto outcome = std::make_shared<std::promise<std::expected<HTTPResponse, HTTPFailure>>>();
    client_->requestAsync(ctx, "POST", "http://bot.blocked.test/api/v3/bots/chat/completions", {}, "{}",
                          [outcome](auto r) { outcome->set_value(std::move(r)); });
    ASSERT_TRUE(lookupWaiting()) << "the lookup never started";
    if (byContext) cancel();

    auto ended = outcome->get_future();
    const bool callEnded = ended.wait_for(kEventLimit) == std::future_status::ready;
    const bool ioRuns = ioThreadRuns();
    const bool lookupStillWaits = stillWaiting();
    release();
    EXPECT_TRUE(callEnded) << "the call waited for the lookup";
    EXPECT_TRUE(ioRuns) << "the I/O thread waited for the lookup";
    EXPECT_TRUE(lookupStillWaits);
    if (callEnded) {
      auto r = ended.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().stage, HTTPStage::Request);
      EXPECT_TRUE(r.error().error.is(byContext ? ErrorKind::Canceled : ErrorKind::Timeout)) << r.error().error.text();
    }
    cancel();
    client_.reset();
  }
}

}  // namespace
}  // namespace vask::net
