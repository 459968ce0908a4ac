/*
 * Matches requests against a list of routes by walking the raw path segment by segment, and
 * answers by itself those that no route can take. Router::handle splits a pattern into segments
 * and appends it to routes_; ServeHTTP first settles the path's form with isCleanPath and
 * cleanPath, then scans routes_ through matchPath, which relies on that form. Segments are cut
 * before they are percent-decoded, so an encoded slash cannot add one. routes_ has no lock, so
 * routes must be added before requests are served.
 */
#include "http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "http/response.hpp"

namespace vask::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares a raw (percent-encoded) segment with a literal.
bool segmentEquals(std::string_view raw, std::string_view literal) {
  if (raw.find('%') == std::string_view::npos) return raw == literal;
  std::string decoded;
  return unescapePath(raw, decoded) && decoded == literal;
}

void htmlEscape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

bool isLocalRedirect(std::string_view path) noexcept {
  // Browsers read "//host" and "/\host" (a backslash counts as a slash) as another site.
  return !(path.size() >= 2 && path[0] == '/' && (path[1] == '/' || path[1] == '\\'));
}

// `out` is cleared first, so `in` must not view it. After a false return it holds the part decoded
// so far. A "+" stays a plus.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape needs two more characters: "%41" has size 3 and gives 4 * 16 + 1 = 65, "A", while
    // "%4" fails here.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool isCleanPath(std::string_view p) noexcept {
  if (p.empty() || p[0] != '/') return false;
  // Every segment between slashes must be non-empty and neither "." nor ".."; the last one may
  // be empty (a trailing slash) unless the path is longer than "/" and ends in "//".
  std::size_t start = 1;
  // The `<=` lets the loop see the empty segment after a trailing slash: in "/a/" it starts at 3,
  // the size, and counts as the last.
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    auto seg = p.substr(start, end - start);
    bool last = end == p.size();
    if (seg.empty() && !last) return false;
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// `out` carries no trailing slash while it grows: "/a/./b/../c/" gives "/a", "/a/b", "/a" again,
// "/a/c", and at the end "/a/c/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p[0] != '/') {
    in.reserve(p.size() + 1);
    in.push_back('/');
  }
  in.append(p);
  // Lexical cleaning of a rooted path: drop empty and "." segments, let ".." remove the
  // segment before it (never above the root).
  std::string out = "/";
  std::size_t r = 1;
  const std::size_t n = in.size();
  while (r < n) {
    if (in[r] == '/') {
      ++r;
    } else if (in[r] == '.' && (r + 1 == n || in[r + 1] == '/')) {
      ++r;
    } else if (in[r] == '.' && in[r + 1] == '.' && (r + 2 == n || in[r + 2] == '/')) {
      r += 2;
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      while (r < n && in[r] != '/') out.push_back(in[r++]);
    }
  }
  // Keep a trailing slash.
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void Router::handle(std::string_view pattern, HandlerPtr handler) {
  auto sp = pattern.find(' ');
  if (sp == std::string_view::npos || sp == 0 || !handler) {
    throw std::invalid_argument("http: bad route pattern " + std::string(pattern));
  }
  Route route;
  route.pattern = std::string(pattern);
  route.method = std::string(pattern.substr(0, sp));
  auto path = pattern.substr(sp + 1);
  if (path.empty() || path[0] != '/' || !isCleanPath(path)) {
    throw std::invalid_argument("http: bad route path " + std::string(pattern));
  }
  // A trailing slash becomes a final empty literal segment, so "/a" and "/a/" are different
  // routes.
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.text = std::string(seg.substr(1, seg.size() - 2));
      s.wildcard = true;
      if (s.text.empty()) throw std::invalid_argument("http: empty wildcard in " + std::string(pattern));
    } else {
      s.text = std::string(seg);
    }
    route.segments.push_back(std::move(s));
    start = end + 1;
  }
  // Wildcard names do not count: "GET /u/{id}" and "GET /u/{name}" are duplicates. A literal and a
  // wildcard in the same place are not, and ServeHTTP then takes whichever was added first.
  for (const auto& r : routes_) {
    bool same = r.method == route.method && r.segments.size() == route.segments.size();
    for (std::size_t i = 0; same && i < r.segments.size(); ++i) {
      same = r.segments[i].wildcard == route.segments[i].wildcard &&
             (r.segments[i].wildcard || r.segments[i].text == route.segments[i].text);
    }
    if (same) throw std::invalid_argument("http: duplicate route " + std::string(pattern));
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.pattern);
  return out;
}

// With `values` null, a wildcard needs only a non-empty segment, which is not decoded. Values are
// appended, so the caller clears the vector first.
bool Router::matchPath(const Route& route, std::string_view rawPath,
                       std::vector<std::pair<std::string, std::string>>* values) {
  // rawPath is clean and rooted: split after the leading slash.
  std::size_t start = 1;
  std::size_t i = 0;
  for (; i < route.segments.size(); ++i) {
    if (start > rawPath.size()) return false;
    auto end = rawPath.find('/', start);
    if (end == std::string_view::npos) end = rawPath.size();
    auto seg = rawPath.substr(start, end - start);
    const auto& want = route.segments[i];
    if (want.wildcard) {
      if (seg.empty()) return false;
      if (values) {
        std::string decoded;
        if (!unescapePath(seg, decoded)) return false;
        values->emplace_back(want.text, std::move(decoded));
      }
    } else if (!segmentEquals(seg, want.text)) {
      return false;
    }
    start = end + 1;
  }
  // Using up the whole path leaves `start` one past its size: "/a" gives 3 for a size of 2.
  // Segments left over give a smaller number.
  return start == rawPath.size() + 1;
}

// Not a coroutine: the router answers what it can at once and hands the matched route's
// awaitable back, so routing adds no coroutine frame to a request.
asio::awaitable<void> Router::ServeHTTP(ResponseWriter& w, Request& r) {
  std::string_view raw = r.rawPath.empty() ? std::string_view("/") : std::string_view(r.rawPath);
  if (!isCleanPath(raw)) {
    std::string location = cleanPath(raw);
    if (!isLocalRedirect(location)) {
      writeText(w, 404, "404 page not found");
      return answered();
    }
    // The query is added after cleaning, so dots and slashes in it stay as sent.
    if (!r.rawQuery.empty()) location.append("?").append(r.rawQuery);
    w.Header().set("Location", location);
    if (r.method == "GET" || r.method == "HEAD") {
      w.Header().set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      std::string body = "<a href=\"";
      htmlEscape(body, location);
      body += "\">Moved Permanently</a>.\n\n";
      (void)w.Write(body);
    } else {
      w.WriteHeader(301);
    }
    return answered();
  }

  const Route* found = nullptr;
  bool pathMatched = false;
  std::vector<std::string_view> allowed;
  // The first route to fit both path and method wins, so a GET route takes HEAD requests from a
  // HEAD route added later for the same path.
  for (const auto& route : routes_) {
    if (!matchPath(route, raw, nullptr)) continue;
    pathMatched = true;
    if (route.method == r.method || (route.method == "GET" && r.method == "HEAD")) {
      found = &route;
      break;
    }
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.push_back("HEAD");
  }
  if (!found) {
    if (!pathMatched) {
      writeText(w, 404, "404 page not found");
      return answered();
    }
    // Several patterns can match one path with the same method; sorting puts the repeats side by
    // side for std::unique.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (auto m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().set("Allow", allow);
    writeText(w, 405, "Method Not Allowed");
    return answered();
  }
  r.route = found->pattern;
  // session empties an oversized body, so the handler must not run on this request. An unknown
  // path has already had its 404.
  if (r.bodyTooLarge) {
    writeError(w, 413, "request body too large");
    return answered();
  }
  r.pathValues.clear();
  // The result needs no check: the scan has matched this route, and session answers 400 to a path
  // that does not decode.
  matchPath(*found, raw, &r.pathValues);
  return found->handler->ServeHTTP(w, r);
}

}  // namespace vask::http
