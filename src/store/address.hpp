// Addresses as the PostgreSQL and Redis services report them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/address.hpp"
#include "core/error.hpp"

namespace vask::store {

// vask::splitHostPort with errors that name the address: "address <a>: missing port in address",
// "address <a>: too many colons in address", ...
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

using vask::joinHostPort;

// The text in double quotes with backslash escapes (quotes, backslashes, control and non-ASCII
// bytes as \xNN), for addresses in error texts.
std::string quoted(std::string_view s);

}  // namespace vask::store
