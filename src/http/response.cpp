/*
 * Writes JSON and plain-text answers, setting the headers before WriteHeader because
 * ResponseBuffer does not send a header changed after the status. A body that fails to decode goes
 * from json::decode through decodeJSONBodyError to writeError.
 */
#include "http/response.hpp"

namespace vask::http {

void writeJSONBytes(ResponseWriter& w, int status, std::string&& body) {
  w.Header().set("Content-Type", kJSONContentType);
  w.WriteHeader(status);
  // Nothing can be done about a failed write once the status is out.
  (void)w.Write(body);
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, errorResponse{std::string(message)});
}

void writeText(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  // A length set earlier would not fit this body, which is `text` plus a newline.
  h.del("Content-Length");
  h.set("Content-Type", kTextContentType);
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  (void)w.Write(body);
}

std::optional<std::string> decodeJSONBodyError(std::string_view body, const json::Schema& schema) {
  auto e = json::decode(body, schema);
  if (!e) return std::nullopt;
  if (e->trailing) return std::string("invalid json: trailing data");
  return "invalid json: " + e->message;
}

// On false the handler must return without writing: ResponseBuffer would append its body to the
// 400 answer.
bool decodeJSONBody(ResponseWriter& w, const Request& r, const json::Schema& schema) {
  auto e = decodeJSONBodyError(r.body, schema);
  if (!e) return true;
  writeError(w, 400, *e);
  return false;
}

}  // namespace vask::http
