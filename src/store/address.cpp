/*
 * Wraps the core host and port parser so that its errors name the address, and escapes text for
 * error messages.
 */
#include "store/address.hpp"

namespace vask::store {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto r = vask::splitHostPort(hp);
  if (!r) return fail("address " + std::string(hp) + ": " + r.error().text());
  return std::pair{std::move(r->host), std::move(r->port)};
}

std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      // Two digits, high nibble first: a newline becomes \x0a. The unsigned `c` keeps both table
      // indexes within 0 to 15.
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vask::store
