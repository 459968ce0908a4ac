#include "core/ulid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

namespace vask {
namespace {

TEST(ULID, CanonicalTextRoundTripsAndCarriesTheTime) {
  std::array<std::uint8_t, 10> entropy{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto u = makeULID(1469918176385ull, entropy);
  EXPECT_EQ(u.str(), "01ARYZ6S41ZZZZZZZZZZZZZZZZ");
  auto back = parseULID("01aryz6s41zzzzzzzzzzzzzzzz");  // either case
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
  EXPECT_EQ(back->timeMs(), 1469918176385ull);
  EXPECT_EQ(makeULID(0, {}).str(), "00000000000000000000000000");
  EXPECT_TRUE(parseULID("00000000000000000000000000")->isZero());
  EXPECT_EQ(parseULID("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")->str(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
}

TEST(ULID, FullDecoderMessages) {
  EXPECT_EQ(parseULID("01ARYZ6S41").error().text(), "ulid: bad data size when unmarshaling");
  EXPECT_EQ(parseULID("01ARYZ6S41ZZZZZZZZZZZZZZZZZ").error().text(), "ulid: bad data size when unmarshaling");
  EXPECT_EQ(parseULID("81ARYZ6S41ZZZZZZZZZZZZZZZZ").error().text(), "ulid: overflow when unmarshaling");
  EXPECT_EQ(parseULID("01ARYZ6S41ZZZZZZZZZZZZZZZU").error().text(), "ulid: bad data characters when unmarshaling");
}

TEST(ULID, LenientTest) {
  EXPECT_TRUE(looksLikeULID("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(looksLikeULID("7!@#$%^&*()_+=-abcdefghijk"));  // only length and first byte count
  EXPECT_FALSE(looksLikeULID("81ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_FALSE(looksLikeULID("01ARZ3NDEKTSV4RRFFQ69G5FA"));
  EXPECT_FALSE(looksLikeULID("01ARZ3NDEKTSV4RRFFQ69G5FAVX"));
  // Bytes above 0x7F are above '7' too (they must not pass as negative chars).
  EXPECT_FALSE(
      looksLikeULID("\x80"
                    "1ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_FALSE(
      looksLikeULID("\xff"
                    "1ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_EQ(parseULID("\xc3"
                      "1ARZ3NDEKTSV4RRFFQ69G5FAV")
                .error()
                .text(),
            "ulid: overflow when unmarshaling");
}

TEST(ULID, GeneratedIdsAreCanonicalCurrentAndStrictlyIncreasing) {
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::string prev;
  for (int i = 0; i < 10000; ++i) {  // many fall within one millisecond
    auto id = newID();
    ASSERT_EQ(id.size(), 26u);
    ASSERT_GT(id, prev);
    auto u = parseULID(id);
    ASSERT_TRUE(u);
    ASSERT_EQ(u->str(), id);
    prev = id;
  }
  auto t = parseULID(prev)->timeMs();
  EXPECT_GE(t, now);
  EXPECT_LT(t, now + 60000);
}

// A login id is the only secret of its session: an id must tell nothing about the ids made in the
// same millisecond (a monotonic generator adds one to the previous id, so its neighbours share
// all but their lowest bits).
TEST(ULID, SecretIdsOfOneMillisecondShareNoPredictableRelation) {
  int sameMillisecond = 0;
  ULID prev = newSecretULID();
  for (int i = 0; i < 1'000'000 && sameMillisecond < 200; ++i) {
    const ULID id = newSecretULID();
    if (id.timeMs() == prev.timeMs()) {
      ++sameMillisecond;
      // The upper 40 of the 80 random bits: equal by chance once in 2^40 pairs.
      ASSERT_FALSE(std::equal(id.bytes.begin() + 6, id.bytes.begin() + 11, prev.bytes.begin() + 6))
          << prev.str() << " then " << id.str();
      ASSERT_NE(id, prev);
    }
    prev = id;
  }
  ASSERT_EQ(sameMillisecond, 200) << "too few ids fell within one millisecond to tell";
  EXPECT_EQ(parseULID(newSecretID())->str().size(), 26u);
}

}  // namespace
}  // namespace vask
