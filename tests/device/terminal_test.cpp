#include "device/terminal.hpp"

#include <gtest/gtest.h>

namespace vask::device {
namespace {

// A PC's description reaches the phone's terminal from whoever opened the login session: nothing
// in it may act on the terminal (move the cursor, rewrite the line, switch the character set)
// instead of being shown.
TEST(Terminal, PrintableKeepsTextAndDropsWhatActsOnTheTerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Pixel 8, Android 14", "Pixel 8, Android 14"},
      {"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
      {"a\x1B[2Jb\x07"
       "c\x7F"
       "d",
       "a[2Jbcd"},  // C0 escape, BEL, DEL
      {"x\xC2\x9B"
       "31mred\xC2\x85y",
       "x31mredy"},  // C1 CSI and NEL as UTF-8
      {"x\x9B"
       "31mred\x90y",
       "x31mredy"},                                            // the raw 8-bit C1 bytes
      {"\xC2\xA0nbsp\xC2\x80", "\xC2\xA0nbsp"},                // U+00A0 stays, U+0080 goes
      {"evil\xE2\x80\xAEtxt.exe\xE2\x81\xA6", "eviltxt.exe"},  // right-to-left override, isolate
      {"bad\xFF\xC3(utf8\xE0\x80\xAF", "bad(utf8"},            // not UTF-8 (also overlong)
      {"line\nnext\ttab", "linenexttab"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.in;
  EXPECT_EQ(printable("line\nnext\ttab\r", true), "line\nnext\ttab");
}

}  // namespace
}  // namespace vask::device
