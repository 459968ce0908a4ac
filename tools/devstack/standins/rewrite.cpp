/*
 * Builds the result in a single pass that collapses white space, then adjusts the first letter and
 * the ending.
 */
#include "rewrite.hpp"

namespace vask::standin {

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

std::string rewriteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  bool pendingSpace = false;
  for (char c : text) {
    if (isSpace(c)) {
      // Held back until another character follows, which drops trailing space; an empty out drops
      // leading space.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  if (out.empty()) return out;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  static constexpr std::string_view kEnds[] = {".", "!", "?", "…", "。", "！", "？"};
  for (auto end : kEnds) {
    if (std::string_view(out).ends_with(end)) return out;
  }
  out += '.';
  return out;
}

}  // namespace vask::standin
