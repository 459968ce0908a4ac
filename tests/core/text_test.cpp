/*
 * Checks trimming, quoting, splitting and Base64 on edge cases such as multi-byte characters,
 * invalid UTF-8, empty pieces and malformed padding. The decoders return an optional, which keeps
 * a decoded empty string apart from a refusal.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace vask {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\n\r\v\f x y \n"), "x y");
  EXPECT_EQ(trimSpace("\u3000\u00a0文本\u2003"), "文本");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("\xff x"), "\xff x");  // invalid UTF-8 is not white space
}

TEST(Text, QuoteEscapesLikeADoubleQuotedLiteral) {
  EXPECT_EQ(quote(R"({"error":"bad"})"), R"("{\"error\":\"bad\"}")");
  EXPECT_EQ(quote("a\\b\n\t\x01\x7f"), R"("a\\b\n\t\x01\x7f")");
  EXPECT_EQ(quote("中文"), "\"中文\"");
  EXPECT_EQ(quote("\xff"), R"("\xff")");
  EXPECT_EQ(quote("\u00a0"), R"("\u00a0")");
}

TEST(Text, SplitKeepsOrDropsEmptyPieces) {
  EXPECT_EQ(split("a//b/", '/'), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(splitNonEmpty("/a//b/", '/'), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(splitNonEmpty("", '/').empty());
}

TEST(Text, Base64RoundTripAndRefusals) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};  // RFC 4648
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(base64Encode(plain[i]), coded[i]);
    EXPECT_EQ(base64Decode(coded[i]), std::optional<std::string>(plain[i]));
  }
  // In order: one pad short, a lone symbol with only 6 bits, a foreign character, padding before
  // data, and data after padding.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zm=v", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

TEST(Text, Base64UnpaddedVariants) {
  // FB FF splits into the 6-bit values 62, 63 and 60; the first two are where the alphabets
  // differ, giving "+/8" or "-_8".
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "\xfb\xff"};
  const char* standard[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "+/8"};
  const char* urlSafe[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "-_8"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(base64URLEncodeNoPad(plain[i]), urlSafe[i]);
    EXPECT_EQ(base64DecodeNoPad(standard[i]), std::optional<std::string>(plain[i]));
  }
  // The decoder takes the standard alphabet only, so it refuses "-_8", which the URL encoder above
  // produces.
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zm9v!", "-_8", "Zg=Zg"}) {
    EXPECT_FALSE(base64DecodeNoPad(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vask
