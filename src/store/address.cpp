#include "store/address.hpp"

namespace vask::store {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) { return fail("address " + std::string(hp) + ": " + std::string(why)); };
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";

  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr(missingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' resp. ']' may follow these positions
  if (hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr(missingPort);
    if (end + 1 != i) return addrErr(hp[end + 1] == ':' ? tooManyColons : missingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr(tooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out.append("\\x");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vask::store
