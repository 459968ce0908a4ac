/*
 * Byte-level text helpers: trimming, quoting, splitting, hex, ASCII case folding and Base64.
 * Trimming and quoting both walk the text through one strict UTF-8 decoder, whose length of 0
 * marks a bad byte; trimming stops there, quoting escapes that byte and goes on. Both Base64
 * encoders share one routine and differ in alphabet and padding, and the unpadded decoder restores
 * the padding and hands over to the padded one. The trimming and splitting results are views into
 * the caller's text, so that text must outlive them.
 */
#include "core/text.hpp"

namespace vask {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid) and the code point.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
  // No bounds check here: the caller must pass i below s.size(), and later bytes are read only
  // after cont has confirmed that they exist.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  auto c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  // Lead bytes C0 and C1 are left out because they could only spell values below 0x80, which
  // already have a one-byte form.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    r = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // Refuses overlong forms (E0 80 80 would give 0) and the surrogates, which are not characters.
    // A good sequence such as E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    // The lead byte alone does not settle the range: F4 90 80 80 would give 0x110000, one past the
    // last code point.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Zero-width characters such as U+200B and U+FEFF are not white space here, so trimming leaves
// them in place, though quoting escapes them.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Characters that are not printed as they are: controls, separators other than the ASCII space,
// format characters, private use and non-characters.
bool isNonPrinting(char32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return true;
  if (r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  // Matches the last two code points of each plane, such as U+FFFE, U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return true;
  if (r >= 0xF0000) return true;
  return false;
}

constexpr char kHex[] = "0123456789abcdef";

constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeBase64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left: its 8 bits fill one character and the top of a second, the rest being zero
  // bits. "M" (0x4D) gives the indexes 19 and 16, so "TQ", then "==" when padded.
  if (in.size() - i == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (in.size() - i == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string_view trimSpace(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t r = 0;
    auto n = decodeRune(s, start, r);
    // Invalid UTF-8 counts as text, so trimming stops in front of it.
    if (n == 0 || !isUnicodeSpace(r)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t r = 0;
    auto n = decodeRune(s, k, r);
    // The sequence found must end exactly at end. In "a \x80" the step back lands on the space,
    // whose length 1 falls short of the stray byte, so nothing is cut.
    if (n == 0 || k + n != end || !isUnicodeSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    auto n = decodeRune(s, i, r);
    if (n == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (!isNonPrinting(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            out.push_back(kHex[(r >> 4) & 0xF]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out.append("\\u");
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          } else {
            out.append("\\U");
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    // The rest after the last separator is a piece even when empty: "a/" gives "a" and "", and an
    // empty text gives one empty piece.
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string_view> splitNonEmpty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto p = s.find(sep, start);
    // Treating the end of the text as a separator lets the last piece take the same path; start
    // then becomes s.size() + 1, which ends the loop.
    if (p == std::string_view::npos) p = s.size();
    if (p > start) out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

std::string hexLower(const void* data, std::size_t n) {
  std::string out(n * 2, '0');
  auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xF];
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    // Only A to Z is folded, without the locale, so bytes of multi-byte characters are compared
    // unchanged.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string base64Encode(std::string_view in) {
  return encodeBase64(in, kBase64Std, true);
}

std::string base64URLEncodeNoPad(std::string_view in) {
  return encodeBase64(in, kBase64URL, false);
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // Padding is recognised only in the last group. An "=" anywhere else reaches value(), gives -1
    // and refuses the whole input.
    if (last && in[i + 3] == '=') pad = (in[i + 2] == '=') ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded positions count as zero bits, and the bytes they would form are not written. "TWE="
      // gives 19, 22, 4 and 0, so v is 0x4D6100 and the output is "Ma".
      int d = (k >= 4 - pad) ? 0 : value(in[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::optional<std::string> base64DecodeNoPad(std::string_view in) {
  // The padded decoder does the work once the missing "=" are put back.
  if (in.size() % 4 == 1 || in.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(in);
  // The outer % 4 adds nothing to a complete text: lengths 2, 3 and 4 get two, one and no "=".
  padded.append((4 - in.size() % 4) % 4, '=');
  return base64Decode(padded);
}

}  // namespace vask
