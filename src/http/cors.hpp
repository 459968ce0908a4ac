// Cross-origin answers for browser clients (a web console served from another origin), for the
// exact origins listed in `http.corsOrigins` ("http://127.0.0.1:8090", "https://console.example").
// With no origin listed both steps return the handler unchanged: no CORS header is ever sent.
//
// Two steps of the pipeline, so that preflights are counted like any request:
// - CORSHeaders, right inside the access log: every answer carries "Vary: Origin"; an answer to a
//   request whose "Origin" is listed (the limiter's 429 and the router's 404/405 included) also
//   carries "Access-Control-Allow-Origin" with that origin and "Access-Control-Expose-Headers"
//   naming X-Request-Id and Retry-After, so that the page can read them;
// - CORSPreflight, right before the route table (behind the rate limiter): a preflight (OPTIONS
//   with a listed "Origin" and an "Access-Control-Request-Method") is answered 204 with the
//   methods and request headers the API takes and "Access-Control-Max-Age". Any other OPTIONS
//   request goes on to the route table, which answers it 404 or 405 as before.
// A request's "Origin" reaches an answer only when it equals a listed origin byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace vask::http {

inline constexpr std::string_view kCORSAllowMethods = "GET, HEAD, POST";
inline constexpr std::string_view kCORSAllowHeaders = "Content-Type, X-Client-Public-Key, X-Request-Id";
inline constexpr std::string_view kCORSExposeHeaders = "X-Request-Id, Retry-After";
inline constexpr std::string_view kCORSMaxAge = "600";

Middleware CORSHeaders(const std::vector<std::string>& origins);
Middleware CORSPreflight(const std::vector<std::string>& origins);
// The configuration's validation refuses entries that are not origins (config::validOrigin).

}  // namespace vask::http
