/*
 * Splits an address at its last colon and joins the parts again, adding brackets when the host
 * contains a colon.
 */
#include "core/address.hpp"

namespace vask {

Result<HostPort> splitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto reason = [](std::string_view why) { return fail(std::string(why)); };

  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return reason(kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' resp. ']' may follow these positions
  // hp cannot be empty here, since a colon was found.
  if (hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return reason("missing ']' in address");
    if (end + 1 == hp.size()) return reason(kMissingPort);
    // The last colon must directly follow the bracket. For "[::1]:80", end is 4 and i is 5, giving
    // host "::1" and port "80".
    if (end + 1 != i) return reason(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    // The later scans skip the one legal bracket pair, so a second bracket, even in the port, is
    // an error.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return reason(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return reason("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return reason("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace vask
