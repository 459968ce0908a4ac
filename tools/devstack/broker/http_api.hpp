// The development broker's account API: a minimal HTTP/1.1 request parser and the one call the
// service makes of EMQX's management API,
//   POST /api/v5/authentication/{authenticator id}/users   (HTTP basic authentication)
//   {"user_id": "...", "password": "...", "is_superuser": false}
// answered as EMQX answers it: 201 {"user_id","is_superuser"}, 409 ALREADY_EXISTS, 401, 404,
// 400. Both parts are pure (no sockets); http_server.hpp drives them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account_store.hpp"

namespace vask::devbroker {

struct HTTPLimits {
  std::size_t maxHeader = 8192;  // request line and header fields, with the blank line
  std::size_t maxBody = 65536;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool keepAlive = true;
  bool expectContinue = false;

  // The first header with this (lower-case) name, or nullptr.
  const std::string* header(std::string_view lowerName) const;
};

struct HTTPResponse {
  int status = 200;
  std::string body;  // JSON text (Content-Type application/json) or empty
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;  // close the connection after this answer
};

// The wire form; `keepAlive` false adds "Connection: close".
std::string serializeResponse(const HTTPResponse& r, bool keepAlive);

struct ParseResult {
  enum class Kind { Incomplete, Complete, Invalid };
  Kind kind = Kind::Incomplete;
  bool headersDone = false;  // Incomplete: the header block is in, the body is not
  HttpRequest request;       // Complete (and Incomplete with headersDone: the header fields)
  std::size_t consumed = 0;  // Complete: bytes of `buffer` this request took
  HTTPResponse error;        // Invalid: the answer to send before closing
};

// Parses the first request in `buffer` (which may hold more). Invalid covers malformed syntax
// (400), an oversized header block (431) or body (413), an unsupported HTTP version (505) and
// transfer codings (501); the connection is closed after the answer.
ParseResult parseRequest(std::string_view buffer, const HTTPLimits& limits);

// Percent-decodes one path segment; nothing when a '%' is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s);

struct ApiSettings {
  std::string key;           // basic-auth user name (the API key)
  std::string secretRecord;  // password record of the API secret (password.hpp)
  std::string authnId;       // the only authenticator id, e.g. "password_based:built_in_database"
};

class AccountApi {
 public:
  AccountApi(ApiSettings settings, AccountStore& store) : settings_(std::move(settings)), store_(store) {}
  // Safe to call from one thread at a time per instance (the server has one thread).
  HTTPResponse handle(const HttpRequest& req) const;

 private:
  bool authorized(const HttpRequest& req) const;

  ApiSettings settings_;
  AccountStore& store_;
};

}  // namespace vask::devbroker
