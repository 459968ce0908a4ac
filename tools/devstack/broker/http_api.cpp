/*
 * Turns raw bytes into an HTTP request, answers it and turns the answer back into bytes, without
 * touching a socket. parseRequest keeps nothing between calls and expects the buffer from the
 * start of the request each time it has grown. AccountApi::handle checks the path prefix, the
 * credentials, the rest of the path, the method and the body in that order, then adds an account
 * to the store. Parse errors come as ready responses, so serializeResponse can write them like the
 * others.
 */
#include "http_api.hpp"

#include <boost/json.hpp>
#include <charconv>

#include "password.hpp"
#include "scram.hpp"

namespace vask::devbroker {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// RFC 9110 token characters.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// EMQX's error body: {"code": "...", "message": "..."}.
HTTPResponse errorResponse(int status, std::string_view code, std::string_view message, bool close = false) {
  boost::json::object o;
  o["code"] = code;
  o["message"] = message;
  return HTTPResponse{status, boost::json::serialize(o), {}, close};
}

// Parse errors ask for the connection to be closed, because after a malformed request it is
// unclear where the next one begins. The error code is BAD_REQUEST whatever the status.
ParseResult invalid(int status, std::string_view message) {
  ParseResult r;
  r.kind = ParseResult::Kind::Invalid;
  r.error = errorResponse(status, "BAD_REQUEST", message, true);
  return r;
}

}  // namespace

// parseRequest stores names in lower case, so lowerName must be lower case too. The first field of
// that name wins, and the pointer is valid only as long as headers is unchanged.
const std::string* HttpRequest::header(std::string_view lowerName) const {
  for (auto& [k, v] : headers) {
    if (k == lowerName) return &v;
  }
  return nullptr;
}

std::string serializeResponse(const HTTPResponse& r, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reasonPhrase(r.status)) + "\r\n";
  if (!r.body.empty()) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

ParseResult parseRequest(std::string_view buffer, const HTTPLimits& limits) {
  auto end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Without this limit a client that leaves out the blank line could make the buffer grow
    // without end.
    if (buffer.size() > limits.maxHeader) return invalid(431, "Request header fields too large");
    return {};
  }
  if (end + 4 > limits.maxHeader) return invalid(431, "Request header fields too large");
  auto head = buffer.substr(0, end);

  ParseResult r;
  auto& req = r.request;
  auto lineEnd = head.find("\r\n");
  auto requestLine = head.substr(0, lineEnd);
  auto sp1 = requestLine.find(' ');
  // A missing first space is carried on as npos, so one test below covers both. In 'GET /a
  // HTTP/1.1' the spaces stand at 3 and 6, which makes the target the 2 characters from 4; a third
  // space is refused.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) {
    return invalid(400, "Malformed request line");
  }
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  auto version = requestLine.substr(sp2 + 1);
  if (!isToken(req.method) || req.target.empty() || req.target.front() != '/') {
    return invalid(400, "Malformed request line");
  }
  for (unsigned char c : req.target) {
    if (c <= 0x20 || c >= 0x7F) return invalid(400, "Malformed request target");
  }
  bool http10 = false;
  if (version == "HTTP/1.0") {
    http10 = true;
  } else if (version != "HTTP/1.1") {
    if (version.starts_with("HTTP/")) return invalid(505, "HTTP version not supported");
    return invalid(400, "Malformed request line");
  }

  std::optional<std::size_t> contentLength;
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    auto line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    // A line that begins with a blank would continue the previous field; such folding is refused
    // instead of joined.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return invalid(400, "Malformed header field");
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return invalid(400, "Malformed header field");
    }
    auto value = trimOws(line.substr(colon + 1));
    // Lines are split at CR LF only, so a lone CR or LF can still sit inside a value and is
    // refused here.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return invalid(400, "Malformed header field");
    }
    auto name = lowerCopy(line.substr(0, colon));
    if (name == "content-length") {
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars takes no sign for an unsigned type and stops at the first character that is no
      // digit, so '-5', '+5', '12a' and '5, 5' all end here.
      if (value.empty() || p != value.data() + value.size() || ec == std::errc::invalid_argument) {
        return invalid(400, "Malformed Content-Length");
      }
      // A number too large for size_t, such as 99999999999999999999 with 64 bits, leaves n at 0,
      // so the error code must be looked at as well as n.
      if (ec == std::errc::result_out_of_range || n > limits.maxBody) return invalid(413, "Request body too large");
      // Equal repeats are accepted; two different lengths would leave the end of the body in
      // doubt.
      if (contentLength && *contentLength != n) return invalid(400, "Conflicting Content-Length fields");
      contentLength = n;
    } else if (name == "transfer-encoding") {
      // If the field were ignored and no Content-Length came with it, the body would count as
      // empty and its bytes be read as the next request.
      return invalid(501, "Transfer codings are not supported; send Content-Length");
    }
    req.headers.emplace_back(std::move(name), std::string(value));
  }

  req.keepAlive = !http10;
  if (auto* c = req.header("connection")) {
    std::string_view v = *c;
    while (!v.empty()) {
      auto comma = v.find(',');
      auto tok = trimOws(v.substr(0, comma));
      if (equalsNoCase(tok, "close")) req.keepAlive = false;
      if (equalsNoCase(tok, "keep-alive") && http10) req.keepAlive = true;
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  if (auto* e = req.header("expect")) req.expectContinue = !http10 && equalsNoCase(*e, "100-continue");

  // With 'POST /x HTTP/1.1' and 'Content-Length: 5' the blank line is found at 35, so 4 bytes for
  // it and 5 for the body make 44. No Content-Length means no body.
  std::size_t total = end + 4 + contentLength.value_or(0);
  if (buffer.size() < total) {
    // The request is returned with its header fields filled in, so a caller can act on
    // expectContinue while the body is still to come.
    r.headersDone = true;
    return r;
  }
  req.body = std::string(buffer.substr(end + 4, contentLength.value_or(0)));
  r.kind = ParseResult::Kind::Complete;
  r.consumed = total;
  return r;
}

// Gives nothing for a % without two hex digits after it. '%3A' becomes 3 * 16 + 10 = 58, a colon;
// a plus sign stays as it is, and '%00' yields a zero byte.
std::optional<std::string> percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]);
    int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Expects HTTP Basic credentials: the scheme in any letter case, then base64 of key and secret
// joined by a colon. A missing or malformed header gives false, the same as a wrong key.
bool AccountApi::authorized(const HttpRequest& req) const {
  auto* h = req.header("authorization");
  if (!h) return false;
  std::string_view v = trimOws(*h);
  auto sp = v.find(' ');
  if (sp == std::string_view::npos || !equalsNoCase(v.substr(0, sp), "basic")) return false;
  auto decoded = base64Decode(trimOws(v.substr(sp + 1)));
  if (!decoded) return false;
  // The first colon divides the two, so the secret may hold colons and the key may not: 'key:a:b'
  // gives 'key' and 'a:b'.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  std::string_view user(decoded->data(), colon);
  std::string_view secret(decoded->data() + colon + 1, decoded->size() - colon - 1);
  // Both checks always run, so the answer time does not tell which part was wrong.
  bool keyOk = sameBytes(digest(EVP_sha256(), user), digest(EVP_sha256(), settings_.key));
  bool secretOk = verifyPassword(settings_.secretRecord, secret);
  return keyOk && secretOk;
}

HTTPResponse AccountApi::handle(const HttpRequest& req) const {
  std::string_view path = req.target;
  path = path.substr(0, path.find_first_of("?#"));
  constexpr std::string_view kPrefix = "/api/v5/";
  if (!path.starts_with(kPrefix)) return errorResponse(404, "NOT_FOUND", "Request Path Not Found");
  // Checked before the rest of the path, so without valid credentials each path below the prefix
  // gets the same 401, whether it exists or not.
  if (!authorized(req)) {
    auto r = errorResponse(401, "BAD_API_KEY_OR_SECRET", "Check api_key/api_secret");
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"api\"");
    return r;
  }

  // authentication/{id}/users, the id being one percent-encoded segment.
  std::vector<std::string_view> segments;
  // Split before decoding, so that %2F inside the id does not count as a separator. A trailing
  // slash adds an empty fourth segment and ends in 404.
  std::string_view rest = path.substr(kPrefix.size());
  for (;;) {
    auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (segments.size() != 3 || segments[0] != "authentication" || segments[2] != "users" || segments[1].empty()) {
    return errorResponse(404, "NOT_FOUND", "Request Path Not Found");
  }
  auto id = percentDecode(segments[1]);
  if (!id) return errorResponse(400, "BAD_REQUEST", "Malformed percent-encoding in the authenticator id");
  if (*id != settings_.authnId) return errorResponse(404, "NOT_FOUND", "Authenticator not found");
  if (req.method != "POST") {
    auto r = errorResponse(405, "METHOD_NOT_ALLOWED", "Method Not Allowed");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }

  boost::system::error_code ec;
  auto v = boost::json::parse(req.body, ec);
  if (ec) return errorResponse(400, "BAD_REQUEST", "Invalid JSON body: " + ec.message());
  if (!v.is_object()) return errorResponse(400, "BAD_REQUEST", "The body must be a JSON object");
  auto& o = v.as_object();
  auto* user = o.if_contains("user_id");
  auto* password = o.if_contains("password");
  auto* super = o.if_contains("is_superuser");
  // MQTT strings may not hold U+0000, and the broker hands passwords on as C strings.
  auto usable = [](const boost::json::value* s) {
    // size() counts bytes, and 65535 is the most that the two-byte length of an MQTT string can
    // express.
    return s && s->is_string() && !s->as_string().empty() && s->as_string().size() <= 65535 &&
           std::string_view(s->as_string()).find('\0') == std::string_view::npos;
  };
  if (!usable(user)) return errorResponse(400, "BAD_REQUEST", "user_id must be a non-empty string");
  if (!usable(password)) return errorResponse(400, "BAD_REQUEST", "password must be a non-empty string");
  if (super && !super->is_bool()) return errorResponse(400, "BAD_REQUEST", "is_superuser must be a boolean");
  bool superuser = super && super->as_bool();

  // Returns Created only once the record is synced, so a 201 stands for an account already on
  // disk.
  auto added = store_.add(user->as_string(), password->as_string(), superuser);
  if (!added) return errorResponse(500, "INTERNAL_ERROR", added.error().text());
  if (*added == AccountStore::Added::Exists) return errorResponse(409, "ALREADY_EXISTS", "User already exist");
  boost::json::object answer;
  answer["user_id"] = user->as_string();
  answer["is_superuser"] = superuser;
  return HTTPResponse{201, boost::json::serialize(answer), {}, false};
}

}  // namespace vask::devbroker
