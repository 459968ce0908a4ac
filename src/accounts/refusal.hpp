// How a request of the account flows is turned down: the kind of refusal (which the HTTP
// handlers map to a status) and the text the client reads.
#pragma once

#include <cstdint>
#include <string>

namespace vask::accounts {

enum class Refused {
  Invalid,      // the request itself is wrong
  NotFound,     // what it names does not exist (any more)
  Exists,       // what it would create exists already
  TooMany,      // this client holds too much already
  Busy,         // the service has no room now
  Unavailable,  // a service the flow needs is not reachable
  Upstream,     // a service the flow needs refused
  Internal,     // anything else that failed
};

struct Refusal {
  Refused kind;
  std::string message;
  std::int64_t retryAfterSeconds = 0;  // when above 0, how long the client should wait
};

}  // namespace vask::accounts
