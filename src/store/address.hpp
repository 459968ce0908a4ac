// host:port splitting shared by the PostgreSQL and Redis services.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace vask::store {

// Splits "host:port" or "[v6host]:port" into host (without brackets) and port. There is no
// default port. Errors name the address: "address <a>: missing port in address", "... too many
// colons in address", "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// host and port joined again, an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// The text in double quotes with backslash escapes (quotes, backslashes, control and non-ASCII
// bytes as \xNN), for addresses in error texts.
std::string quoted(std::string_view s);

}  // namespace vask::store
