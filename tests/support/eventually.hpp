// Waiting for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace vask::test {

// Polls `pred` every 5 ms until it holds or `limit` has passed; true when it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace vask::test
