// The process's executors: one io_context run by a small pool of threads for all network I/O,
// and a separate thread pool for blocking work (libpq, libcurl, scrypt, RSA), which never runs
// on the I/O threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace vask::net {

class Runtime {
 public:
  // ioThreads 0: the hardware thread count, at least 2. blockingThreads 0: 8.
  explicit Runtime(unsigned ioThreads = 0, unsigned blockingThreads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Stops the io_context and joins its threads; blocking jobs already running finish first.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace vask::net
