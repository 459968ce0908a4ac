/*
 * Reduces the configured broker address to its origin and sends authenticated JSON requests below
 * it. NewClient is the way to obtain a client and refuses an incomplete configuration before any
 * request is made. The blocking and the asynchronous account creation share the argument check,
 * the body builder and both decoding steps: interpret sorts out transport failures, statuses and
 * empty bodies, then decodeAuthUser parses what is left. Once NewClient has filled the fields, the
 * const calls only read them.
 */
#include "emqx/client.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace vask::emqx {

namespace {

// The broker's answers are small; a larger one is refused rather than held in memory.
constexpr net::HTTPLimits kLimits{.maxBody = 1u << 20, .maxErrorBody = 1u << 20};

// Changes the 26 ASCII letters whatever the locale is, and passes other bytes through: "HTTP"
// becomes "http".
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  static constexpr auto kKept = boost::urls::unreserved_chars + boost::urls::grammar::lut_chars("$&+=:@");
  return boost::urls::encode(boost::urls::string_view(s.data(), s.size()), kKept);
}

// Defined here because the header only declares net::HTTPClient, and unique_ptr needs the complete
// type to delete it.
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::NewClient(const config::EMQXAPIConfig& cfg, std::chrono::milliseconds timeout) {
  // This view and the parsed URL below both point into cfg.address, so the parts the client keeps
  // are copied into its own strings.
  std::string_view address = trimSpace(cfg.address);
  if (address.empty()) return fail("emqxapi: address is required");
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);

  // A reference rather than an absolute URI, so that an address without a scheme
  // ("broker.local/api") is read and then refused for the missing scheme and host.
  auto parsed = boost::urls::parse_uri_reference(boost::urls::string_view(address.data(), address.size()));
  if (!parsed) {
    return fail("emqxapi: parse address failed: parse " + quote(address) + ": " + parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  // Boost.URL 1.81 ends a port at its first non-digit and reads the rest ("http://h:80x/a") as
  // a path that does not start with "/"; that is a malformed port.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    std::string_view path(u.encoded_path().data(), u.encoded_path().size());
    std::string port = ":" + std::string(u.port()) + std::string(path.substr(0, path.find('/')));
    return fail("emqxapi: parse address failed: parse " + quote(address) + ": invalid port " + quote(port) +
                " after host");
  }
  if (!u.has_scheme() || u.encoded_host_and_port().empty()) {
    return fail("emqxapi: address must include scheme and host (e.g. http://127.0.0.1:18083)");
  }
  if (trimSpace(cfg.username).empty() || trimSpace(cfg.password).empty()) {
    return fail("emqxapi: username/password is required");
  }
  if (trimSpace(cfg.id).empty()) return fail("emqxapi: id is required");

  // The constructor is private, so make_shared could not call it; this static member can.
  std::shared_ptr<Client> c(new Client());
  c->origin_ = asciiLower(u.scheme()) + "://";
  if (u.has_userinfo()) {
    // Copied still percent-encoded: a decoded "@" or "/" would change where the host begins.
    c->origin_.append(u.encoded_userinfo().data(), u.encoded_userinfo().size());
    c->origin_ += '@';
  }
  c->origin_.append(u.encoded_host_and_port().data(), u.encoded_host_and_port().size());
  c->username_ = cfg.username;
  c->password_ = cfg.password;
  c->authnID_ = cfg.id;
  c->http_ = std::make_unique<net::HTTPClient>(timeout, kLimits);
  return c;
}

namespace {

// What an answer of the management API means: doJSON's errors, or the body when asked for.
Result<std::string> interpret(std::expected<net::HTTPResponse, net::HTTPFailure> res, bool wantAnswer) {
  // Without a response there is no status or body to read, so the failure's stage alone selects
  // the message.
  if (!res) {
    const auto& f = res.error();
    if (f.stage == net::HTTPStage::Build) return fail("emqxapi: build request failed", f.error);
    if (f.stage == net::HTTPStage::ReadBody) return fail("emqxapi: read response failed", f.error);
    return fail("emqxapi: request failed", f.error);  // no answer: refused, time limit, cancellation
  }
  // A 3xx status is a failure here too: 302 is reported with its body just as 404 is.
  if (res->status < 200 || res->status > 299) {
    return fail("emqxapi: request failed, status=" + std::to_string(res->status) +
                " body=" + std::string(trimSpace(res->body)));
  }
  // Must come before the test for an empty body, so that a 204 succeeds for callers that want no
  // answer.
  if (!wantAnswer) return std::string();
  if (res->body.empty()) return fail("emqxapi: empty response body");
  return std::move(res->body);
}

// Takes the whole Result so that both creation paths can hand over an earlier error, which is
// passed on unchanged.
Result<AuthUser> decodeAuthUser(Result<std::string> answer) {
  if (!answer) return std::unexpected(answer.error());
  AuthUser user;
  json::Schema schema;
  schema.text("user_id", &user.user_id).boolean("is_superuser", &user.is_superuser).allowUnknown();
  // decode returns something on failure and nothing on success, the reverse of a Result's test.
  if (auto e = json::decode(*answer, schema)) {
    return fail("emqxapi: unmarshal response failed: " + e->message + ", body=" + std::string(trimSpace(*answer)));
  }
  return user;
}

std::string authUserBody(std::string_view userID, std::string_view password, bool superuser) {
  std::string body;
  // The writer appends to body, so the text is complete only after endObject.
  json::Writer w(body, true);
  w.beginObject().str("user_id", userID).str("password", password);
  if (superuser) w.boolean("is_superuser", true);
  w.endObject();
  return body;
}

// Refuses blank values before anything is sent, and names user_id first when both are blank.
// Trimming serves the test only; the values are sent as given.
Status checkAuthUserArgs(std::string_view userID, std::string_view password) {
  if (trimSpace(userID).empty()) return fail("emqxapi: user_id is required");
  if (trimSpace(password).empty()) return fail("emqxapi: password is required");
  return ok();
}

}  // namespace

std::string Client::url(std::string_view path) const {
  std::string u = origin_;
  if (!path.starts_with('/')) u += '/';
  u += path;
  return u;
}

std::vector<std::string> Client::headers() const {
  return {net::basicAuthHeader(username_, password_), "Content-Type: application/json"};
}

// The id is escaped here because url() appends a path as it stands: "a/b" gives
// /api/v5/authentication/a%2Fb/users, still one segment.
std::string Client::authUsersPath() const {
  return "/api/v5/authentication/" + escapePathSegment(authnID_) + "/users";
}

Result<AuthUser> Client::CreateAuthUser(const Context& ctx, std::string_view userID, std::string_view password,
                                        bool superuser) const {
  if (auto st = checkAuthUserArgs(userID, password); !st) return std::unexpected(st.error());
  return decodeAuthUser(doJSON(ctx, "POST", authUsersPath(), authUserBody(userID, password, superuser), true));
}

void Client::bindExecutor(boost::asio::any_io_executor ex) {
  http_->bindExecutor(std::move(ex));
}

void Client::CreateAuthUserAsync(const Context& ctx, std::string_view userID, std::string_view password, bool superuser,
                                 AuthUserDone done) const {
  if (auto st = checkAuthUserArgs(userID, password); !st) {
    // Runs inside this call, so a caller must not hold a lock that `done` takes.
    done(std::unexpected(st.error()));
    return;
  }
  // The callback captures `done` alone, neither the client nor the argument views, whose text may
  // be gone when the answer arrives.
  http_->requestAsync(ctx, "POST", url(authUsersPath()), headers(), authUserBody(userID, password, superuser),
                      [done = std::move(done)](std::expected<net::HTTPResponse, net::HTTPFailure> res) {
                        done(decodeAuthUser(interpret(std::move(res), true)));
                      });
}

Result<std::string> Client::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body, bool wantAnswer) const {
  return interpret(http_->request(ctx, method, url(path), headers(), body), wantAnswer);
}

}  // namespace vask::emqx
