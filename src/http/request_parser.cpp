/*
 * Cuts a request target into path and query with string views, decoding neither; session
 * percent-decodes the path afterwards.
 */
#include "http/request_parser.hpp"

namespace vask::http {

bool splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery) {
  std::string_view rest = target;
  if (!rest.empty() && rest[0] != '/') {
    // absolute-form: scheme "://" authority path
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      rest = "/";
    } else {
      rest.remove_prefix(slash);
    }
  }
  auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (path.empty() || path[0] != '/') {
    rawPath = "/";
  } else {
    rawPath.assign(path);
  }
  if (q != std::string_view::npos) rawQuery.assign(rest.substr(q + 1));
  return true;
}

}  // namespace vask::http
