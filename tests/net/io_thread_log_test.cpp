// An I/O thread never waits for the log writer: with the sinks stuck and the queue full, a
// handler that logs goes on (its records are dropped and counted), and so does the next handler
// on the same executor.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace vask::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A destination that does not come back until it is let go (a stuck pipe or disk).
struct StuckSink final : log::Sink {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void write(log::Level, std::string_view) override { wait(); }
  void writeMany(std::span<const Record>) override { wait(); }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(IOThread, AHandlerThatLogsIntoAStuckWriterLeavesTheNextHandlerRunning) {
  auto stuck = std::make_shared<StuckSink>();
  log::installSinks({std::make_shared<log::BackgroundSink>(std::vector<std::shared_ptr<log::Sink>>{stuck}, 4096)});
  log::SetLogLevel(false);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  std::promise<void> logged, next;
  asio::post(io, [&] {
    // Far more than the queue holds: a refused chunk per message from a flooding device.
    for (int i = 0; i < 10'000; ++i) log::warn().i64("sequence", i).msg("speech: chunk refused");
    logged.set_value();
  });
  asio::post(io, [&] { next.set_value(); });
  const bool handlersRan = next.get_future().wait_for(30s) == std::future_status::ready &&
                           logged.get_future().wait_for(0s) == std::future_status::ready;

  stuck->release();
  guard.reset();
  ioThread.join();
  log::flush();
  log::installSinks({});
  EXPECT_TRUE(handlersRan) << "the I/O thread waited for the log writer";
}

}  // namespace
}  // namespace vask::net
