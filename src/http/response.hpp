// The answers every handler of the API shares: the JSON writer, the JSON error body, plain-text
// errors, and the rules for reading a JSON request body.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/http.hpp"

namespace vask::http {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// A value that writes itself as one JSON value.
template <class T>
concept JSONValue = requires(const T& v, json::Writer& w) {
  v.toJSON(w);
};

// The error body of every JSON error answer: {"error": message}.
struct errorResponse {
  std::string error;
  void toJSON(json::Writer& w) const { w.beginObject().str("error", error).endObject(); }
};

// Writes a JSON answer: "Content-Type: application/json; charset=utf-8", the status, then the
// compact JSON of `v` (with "<", ">", "&" as \u003c, \u003e, \u0026) and one "\n".
void writeJSONBytes(ResponseWriter& w, int status, std::string&& body);
template <JSONValue T>
void writeJSON(ResponseWriter& w, int status, const T& v) {
  std::string out;
  json::Writer jw(out, /*escapeHTML=*/true);
  v.toJSON(jw);
  out.push_back('\n');
  writeJSONBytes(w, status, std::move(out));
}

// writeJSON of an errorResponse.
void writeError(ResponseWriter& w, int status, std::string_view message);

// A plain-text answer: text/plain with "X-Content-Type-Options: nosniff", the status, then
// `text` and "\n" (the router's 404/405, the limiter's 429).
void writeText(ResponseWriter& w, int status, std::string_view text);

// Reads exactly one JSON value from `body` into the record bound by `schema`. Returns nothing on
// success, otherwise the message of the 400 answer: "invalid json: %v" with the reader's message
// ("EOF" for an empty body, `json: unknown field "foo"` for a member that matches no field at any
// depth), or "invalid json: trailing data" when anything but whitespace follows the value.
// Member names match field names without regard to case.
std::optional<std::string> decodeJSONBodyError(std::string_view body, const json::Schema& schema);

// decodeJSONBodyError on the request's body; on failure answers 400 with the errorResponse and
// returns false. Validation of the decoded record is the handler's own step after this one.
bool decodeJSONBody(ResponseWriter& w, const Request& r, const json::Schema& schema);

}  // namespace vask::http
