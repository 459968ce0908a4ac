/*
 * Makes one HTTP request per callAPI and hands back status and body whatever the status is;
 * errorText then turns a refused answer into one line for the user.
 */
#include "device/http.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace vask::device {

// Other members beside "error" are allowed, so {"error":"busy","code":3} gives "busy". A body that
// does not decode, or has an empty message, is shown raw.
std::string ApiAnswer::errorText() const {
  std::string message;
  json::Schema schema;
  schema.text("error", &message).allowUnknown();
  if (!json::decode(body, schema) && !message.empty()) return message;
  std::string raw(trimSpace(body));
  if (raw.size() > 200) raw = raw.substr(0, 200) + "...";
  return raw.empty() ? "(empty body)" : raw;
}

Result<ApiAnswer> callAPI(const Context& ctx, const std::string& method, const std::string& url,
                          std::optional<std::string> jsonBody, std::vector<std::string> headers,
                          std::chrono::milliseconds timeout) {
  // Built once and shared by later calls, so the constructor's timeout is only the first caller's;
  // setTimeout applies the current one.
  static net::HTTPClient client(timeout);
  client.setTimeout(timeout);
  if (jsonBody) headers.emplace_back("Content-Type: application/json");
  headers.emplace_back("User-Agent: vask-device");
  // Views jsonBody, which must stay alive and unchanged until the request returns.
  std::optional<std::string_view> body;
  if (jsonBody) body = *jsonBody;
  auto r = client.request(ctx, method, url, headers, body);
  if (!r) return fail(r.error().error);
  return ApiAnswer{r->status, std::move(r->body)};
}

}  // namespace vask::device
