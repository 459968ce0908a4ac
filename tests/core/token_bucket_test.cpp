#include "core/token_bucket.hpp"

#include <gtest/gtest.h>

namespace vask {
namespace {

using namespace std::chrono_literals;

// The table keeps a bucket per key up to its bound; when full, buckets that have refilled are
// forgotten (they say nothing a new one would not), at most once a second, and a new key that
// still finds no room is refused.
TEST(KeyedTokenBuckets, BoundedByKeysAndForgetsRefilledBuckets) {
  KeyedTokenBuckets b(1, 2, 2);
  auto t = TokenBucket::Clock::time_point{} + 1000h;
  EXPECT_TRUE(b.allow("a", t));
  EXPECT_TRUE(b.allow("a", t));
  EXPECT_FALSE(b.allow("a", t)) << "burst spent";
  EXPECT_TRUE(b.allow("b", t));
  EXPECT_FALSE(b.allow("c", t)) << "full, and nothing has refilled";
  EXPECT_EQ(b.size(), 2u);
  t += 500ms;
  EXPECT_FALSE(b.allow("c", t)) << "swept less than a second ago";
  t += 2s;  // both refilled
  EXPECT_TRUE(b.allow("c", t));
  EXPECT_EQ(b.size(), 1u);
  EXPECT_TRUE(b.allow("a", t)) << "a forgotten key starts full";
}

}  // namespace
}  // namespace vask
