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

}  // namespace
}  // namespace vask
