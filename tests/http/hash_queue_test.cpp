// The registrations' hashing queue: a bounded number of places, each held from before the broker
// call until its hash is done, and given back on every path.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "crypto/crypto.hpp"
#include "accounts/registration.hpp"

namespace vask::accounts {
namespace {

Result<std::string> hashOn(boost::asio::io_context& io, HashQueue& q, HashQueue::Place&& place, Context ctx) {
  auto f = boost::asio::co_spawn(io, q.hash(std::move(place), std::move(ctx), "password"), boost::asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

TEST(HashQueue, HoldsAtMostItsPlacesAndGivesEachBackOnEveryPath) {
  boost::asio::io_context io;
  HashQueue q(2, 3);
  ASSERT_EQ(q.capacity(), 3u);
  std::vector<HashQueue::Place> held;
  for (int i = 0; i < 3; ++i) {
    auto p = q.reserve();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(q.reserve());
  EXPECT_EQ(q.taken(), 3u);

  held.pop_back();  // a registration that ended before its hash (the broker refused it)
  EXPECT_EQ(q.taken(), 2u);
  auto hashed = hashOn(io, q, std::move(held.back()), Context::background());
  held.pop_back();
  ASSERT_TRUE(hashed) << hashed.error().text();
  EXPECT_TRUE(crypto::verifyPassword(*hashed, "password"));
  EXPECT_EQ(q.taken(), 1u);

  // A registration whose budget ran out while it waited does no hashing, and gives its place back.
  auto [ended, cancel] = Context::background().withCancel();
  cancel();
  auto refused = hashOn(io, q, std::move(held.back()), ended);
  held.pop_back();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::Canceled));
  EXPECT_EQ(q.taken(), 0u);
}

// Without a fixed number the places follow the measured time of a hash: what the threads get
// through in kHashQueueWait, never fewer than the threads.
TEST(HashQueue, SizesItselfFromTheTimeOfAHash) {
  boost::asio::io_context io;
  HashQueue q(2);
  const auto first = q.capacity();
  EXPECT_GE(first, 2u);
  for (int i = 0; i < 3; ++i) {
    auto p = q.reserve();
    ASSERT_TRUE(p);
    ASSERT_TRUE(hashOn(io, q, std::move(*p), Context::background()));
  }
  EXPECT_GE(q.capacity(), 2u);
  EXPECT_EQ(q.taken(), 0u);
  auto p = q.reserve();
  EXPECT_TRUE(p);
}

// The ids of this process's threads.
std::set<int> threadIds() {
  std::set<int> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stoi(e.path().filename()));
  return ids;
}

// Hashing yields to the threads that serve: ten nice levels below the thread that made the queue,
// whatever level that thread runs at (a service started at nice 5 hashes at 15, not at 10).
TEST(HashQueue, HashesTenNiceLevelsBelowTheService) {
  int base = 0, hashing = 0;
  std::size_t poolThreads = 0;
  std::thread([&] {
    const auto tid = static_cast<id_t>(gettid());
    // Raising one's own nice level needs no privilege.
    (void)setpriority(PRIO_PROCESS, tid, std::max(5, getpriority(PRIO_PROCESS, tid)));
    base = getpriority(PRIO_PROCESS, tid);
    const auto before = threadIds();
    HashQueue q(1, 1);
    std::set<int> pool;
    std::ranges::set_difference(threadIds(), before, std::inserter(pool, pool.end()));
    poolThreads = pool.size();
    boost::asio::io_context io;
    auto place = q.reserve();
    ASSERT_TRUE(place);
    ASSERT_TRUE(hashOn(io, q, std::move(*place), Context::background()));
    for (int t : pool) hashing = std::max(hashing, getpriority(PRIO_PROCESS, static_cast<id_t>(t)));
  }).join();
  ASSERT_EQ(poolThreads, 1u);
  EXPECT_EQ(hashing, std::min(base + 10, 19)) << "the service's threads run at nice " << base;
}

}  // namespace
}  // namespace vask::accounts
