// "host:port" addresses: the one parser every listener and client of the service uses.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vask {

struct HostPort {
  std::string host;  // without brackets; empty for ":port"
  std::string port;  // as written: digits or a service name, not checked here
};

// Splits "host:port", "[v6host]:port" or ":port". There is no default port. The error's text is
// the reason alone ("missing port in address", "too many colons in address", "missing ']' in
// address", "unexpected '[' in address", "unexpected ']' in address"), for the caller to prefix.
Result<HostPort> splitHostPort(std::string_view address);

// host and port joined again, an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace vask
