/*
 * Starts the I/O threads, which all run one io_context until stop() halts it, joins them and winds
 * down the blocking pool. stop() must be called from outside both sets of threads, since it joins
 * them.
 */
#include "net/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <optional>

namespace vask::net {

namespace {
unsigned ioCount(unsigned n) {
  if (n != 0) return n;
  auto hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown.
  return hw < 2 ? 2 : hw;
}
}  // namespace

Runtime::Runtime(unsigned ioThreads, unsigned blockingThreads)
    : io_(static_cast<int>(ioCount(ioThreads))), blocking_(blockingThreads == 0 ? 8 : blockingThreads) {
  auto n = ioCount(ioThreads);
  // The work guard lives in the threads' shared state: run() returns only after stop().
  auto guard =
      std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(io_.get_executor());
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this, guard] { io_.run(); });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Drops jobs still queued; join() then waits for the running ones.
  blocking_.stop();
  blocking_.join();
}

}  // namespace vask::net
