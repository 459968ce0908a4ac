/*
 * Decides from text alone how a request is answered. For a file, resolveStaticPath turns the raw
 * request path into a relative one, and contentTypeFor picks the type from that result.
 * offersSubprotocol is separate and serves the WebSocket upgrade. The functions share no state,
 * and a refusal is an empty optional or false.
 */
#include "static_files.hpp"

#include <array>
#include <utility>

namespace vask::webbridge {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must be present: "%41" passes and gives "A", while "%4" is refused.
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> resolveStaticPath(std::string_view raw) {
  // Decoding comes before the checks so that they see the real characters: "%2e%2e" is tested as
  // ".." and "%2F" splits segments like a plain slash.
  auto decoded = percentDecode(raw);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  std::string path = decoded->substr(1);
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html". This must precede the loop,
  // which would refuse the empty segment after a final slash.
  if (path.empty() || path.back() == '/') path += "index.html";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment(path.data() + start, end - start);
    if (segment.empty() || segment.front() == '.') return std::nullopt;
    start = end + 1;
  }
  return path;
}

std::string_view contentTypeFor(std::string_view file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},
  }};
  // The folder part is cut off first so that a dot in a folder name is not taken for an extension.
  // The last dot counts: "app.js.map" is looked up as ".map". The comparison is case-sensitive, so
  // ".PNG" gets the fallback.
  const auto slash = file.rfind('/');
  const auto name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

bool offersSubprotocol(std::string_view header, std::string_view protocol) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    // Without a comma, substr takes the whole remainder. Comparing whole tokens means "mqttv3.1"
    // does not count as "mqtt", but "mqttv3.1, mqtt" matches on its second token.
    const auto token = trim(header.substr(0, comma));
    if (token == protocol) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace vask::webbridge
