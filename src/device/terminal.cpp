#include "device/terminal.hpp"

#include <cstdint>
#include <utility>

namespace vask::device {

namespace {

// The code point of the UTF-8 sequence at the start of `s` and its length, or length 0 when it
// is not UTF-8 (a stray or missing continuation byte, an overlong form, a surrogate, beyond
// U+10FFFF).
std::pair<std::uint32_t, std::size_t> decodeOne(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || s.size() < len) return {0, 0};
  std::uint32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool actsOnTerminal(std::uint32_t cp, bool multiline) {
  if (cp < 0x20) return !(multiline && (cp == '\n' || cp == '\t'));
  if (cp >= 0x7F && cp <= 0x9F) return true;                                // DEL and the C1 controls
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);  // bidirectional overrides
}

}  // namespace

std::string printable(std::string_view s, bool multiline) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [cp, len] = decodeOne(s);
    if (len == 0) {
      s.remove_prefix(1);  // not UTF-8: the byte goes (0x80-0x9F would be C1 to an 8-bit terminal)
      continue;
    }
    if (!actsOnTerminal(cp, multiline)) out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace vask::device
