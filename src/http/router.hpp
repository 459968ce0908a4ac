// The route table: method-and-path patterns with exact matching.
//
// Patterns are "METHOD /literal/{name}/literal": literal segments match exactly (after
// percent-decoding of the request's segment), "{name}" matches exactly one non-empty segment,
// whose decoded text the handler reads with `r.PathValue("name")`. There are no prefix routes
// and no trailing-slash variants. A GET route also answers HEAD.
//
// Answers of the router itself (plain text, "X-Content-Type-Options: nosniff"):
// - a path that is not in canonical form (doubled slashes, "." or ".." segments): 301 to the
//   cleaned path (the query kept), unless the cleaned path would lead a browser off the site
//   (it starts with "/\", as "//\evil.example" cleans to): 404, as no route starts so;
// - no route for the path: 404 "404 page not found";
// - routes for the path but none for the method: 405 "Method Not Allowed" with "Allow" listing
//   their methods, sorted and joined by ", " ("GET, HEAD", "POST");
// - a matched request whose body was over the server's limit: 413 with a JSON errorResponse
//   "request body too large".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace vask::http {

class Router final : public Handler {
 public:
  // Adds a route. Throws std::invalid_argument for a malformed pattern or a duplicate route
  // (a programming error, found at start-up).
  void handle(std::string_view pattern, HandlerPtr handler);

  // Sets `r.route` to the matched route's pattern (for a 413 too); it stays empty for the
  // router's own 301, 404 and 405.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override;

  // The patterns as given to `handle`, in that order.
  std::vector<std::string> patterns() const;

 private:
  struct Segment {
    std::string text;  // the literal, or the name of a {name} segment
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;  // as given: "GET /v1/pc/login/{ulid}/confirm"
    std::string method;
    std::vector<Segment> segments;
    HandlerPtr handler;
  };
  // True when the route's path matches `rawPath`; fills `values` for its wildcards.
  static bool matchPath(const Route& route, std::string_view rawPath,
                        std::vector<std::pair<std::string, std::string>>* values);

  std::vector<Route> routes_;
};

// The canonical form of a request path: rooted, no empty, "." or ".." segments, a trailing
// slash kept ("/a//b/./c/.." → "/a/b/"; "" → "/").
std::string cleanPath(std::string_view path);
bool isCleanPath(std::string_view path) noexcept;
// False for a path that browsers would follow to another site as a redirect's Location: one
// that starts with "//" or "/\".
bool isLocalRedirect(std::string_view path) noexcept;

// Percent-decoding of a path ("%2F" → "/"); false for a malformed escape.
bool unescapePath(std::string_view in, std::string& out);

}  // namespace vask::http
