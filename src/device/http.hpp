// JSON over HTTP to the service's API, on the project's libcurl client.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::device {

struct ApiAnswer {
  long status = 0;
  std::string body;
  // The "error" member of a non-2xx JSON answer, else the body itself (trimmed, at most 200 bytes).
  std::string errorText() const;
};

// Sends `method` to `url` with a JSON body (none for GET) and extra header lines, within
// `timeout` and `ctx`. Any status is an answer; a transport failure is an error naming the call.
Result<ApiAnswer> callAPI(const Context& ctx, const std::string& method, const std::string& url,
                          std::optional<std::string> jsonBody, std::vector<std::string> headers,
                          std::chrono::milliseconds timeout);

}  // namespace vask::device
