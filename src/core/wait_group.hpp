// Work in flight that a shut-down waits for: `add` before the work starts, `done` when it ends,
// `wait` until none is left or the caller's context ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/context.hpp"

namespace vask {

class WaitGroup {
 public:
  void add() {
    std::lock_guard lk(mu_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lk(mu_);
      if (--count_ != 0) return;
    }
    cv_.notify_all();
  }
  // True when nothing is left; false when `ctx` ended first.
  bool wait(const Context& ctx) {
    return waitUntil(ctx, mu_, cv_, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

}  // namespace vask
