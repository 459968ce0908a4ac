// The broker's management REST API (version 5): creation of device accounts in a password
// authenticator.
//
// One `Client` per process, built at start-up by `NewClient` and shared by every registration.
// `CreateAuthUser` and `doJSON` block (libcurl): call them from the blocking pool or a worker
// thread, never from an I/O thread. `CreateAuthUserAsync` (after `bindExecutor`) runs on an
// executor's reactor with no thread waiting, so a broker that does not answer holds no thread.
// Every call is bounded by the client's 10-second overall limit and the caller's Context,
// whichever ends first. Connections are reused. The client neither retries nor logs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vask::net {
class HTTPClient;
}

namespace vask::emqx {

// The answer to an account creation (other members are ignored).
struct AuthUser {
  std::string user_id;
  bool is_superuser = false;
};

class Client {
 public:
  // Checks, in order: "emqxapi: address is required", "emqxapi: parse address failed: %w",
  // "emqxapi: address must include scheme and host (e.g. http://127.0.0.1:18083)",
  // "emqxapi: username/password is required", "emqxapi: id is required". Username, password and
  // id are kept untrimmed. `timeout` is the overall limit of one request (10 s in service).
  static Result<std::shared_ptr<Client>> NewClient(const config::EMQXAPIConfig& cfg,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Client();

  // POST /api/v5/authentication/{id}/users with {"user_id","password"[,"is_superuser":true]}.
  // Errors: "emqxapi: user_id is required", "emqxapi: password is required", and doJSON's.
  Result<AuthUser> CreateAuthUser(const Context& ctx, std::string_view userID, std::string_view password,
                                  bool superuser) const;

  // Lets CreateAuthUserAsync run its requests on `ex`'s reactor. Call once, before the client is
  // shared; the executor's context must outlive the client.
  void bindExecutor(boost::asio::any_io_executor ex);

  // CreateAuthUser without a thread waiting: `done` gets what CreateAuthUser would return, on the
  // bound executor (on the caller's thread when the request is refused before anything is sent,
  // e.g. without an executor bound: "emqxapi: request failed: http client: no executor bound").
  using AuthUserDone = std::function<void(Result<AuthUser>)>;
  void CreateAuthUserAsync(const Context& ctx, std::string_view userID, std::string_view password, bool superuser,
                           AuthUserDone done) const;

  // One JSON request: `path` replaces the configured address's path (its query and fragment are
  // dropped); basic auth; "Content-Type: application/json" always. `body` none: no body.
  // `wantAnswer` false: any 2xx succeeds and the answer is not returned. Errors:
  //   "emqxapi: build request failed: %w", "emqxapi: request failed: %w",
  //   "emqxapi: read response failed: %w", "emqxapi: empty response body",
  //   "emqxapi: request failed, status=%d body=%s" (the body trimmed).
  // On success returns the answer body (for the caller to decode) when `wantAnswer`.
  Result<std::string> doJSON(const Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<std::string>& body, bool wantAnswer) const;

  // scheme://[userinfo@]host[:port] of the configured address, without a trailing slash.
  const std::string& origin() const { return origin_; }

 private:
  Client() = default;
  std::string url(std::string_view path) const;
  std::vector<std::string> headers() const;
  std::string authUsersPath() const;

  std::string origin_;
  std::string username_;
  std::string password_;
  std::string authnID_;
  std::unique_ptr<net::HTTPClient> http_;
};

// Percent-encodes `s` as one URL path segment: letters, digits, "-", "_", ".", "~" and
// "$", "&", "+", "=", ":", "@" stay; "/", "?", ";", "," and every other byte become %XX
// (upper-case hex).
std::string escapePathSegment(std::string_view s);

}  // namespace vask::emqx
