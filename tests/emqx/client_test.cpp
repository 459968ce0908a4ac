// The broker management API client against a scriptable local HTTP peer.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "core/text.hpp"
#include "emqx/client.hpp"
#include "net/runtime.hpp"
#include "support/fake_http.hpp"

namespace vask::emqx {
namespace {

using namespace std::chrono_literals;
using test::FakeHTTP;

constexpr std::string_view kAuthn = "password_based:built_in_database";
const std::string kUsersPath = "/api/v5/authentication/password_based:built_in_database/users";

config::EMQXAPIConfig configFor(std::string address, std::string id = std::string(kAuthn)) {
  return {std::move(address), "key", "secret", std::move(id)};
}

class EmqxClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> client(const config::EMQXAPIConfig& cfg, std::chrono::milliseconds timeout = 10s) {
    auto c = Client::NewClient(cfg, timeout);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (!c) return nullptr;
    (*c)->bindExecutor(runtime.io().get_executor());
    return *c;
  }
  std::shared_ptr<Client> client() { return client(configFor(peer.baseURL())); }

  // CreateAuthUser, blocking or through the asynchronous form on the runtime's I/O thread.
  static Result<AuthUser> create(bool async, const Client& c, const Context& ctx, std::string_view user,
                                 std::string_view password) {
    if (!async) return c.CreateAuthUser(ctx, user, password, false);
    std::promise<Result<AuthUser>> out;
    c.CreateAuthUserAsync(ctx, user, password, false, [&out](Result<AuthUser> r) { out.set_value(std::move(r)); });
    return out.get_future().get();
  }

  net::Runtime runtime{1, 1};
  FakeHTTP peer{{.status = 201, .body = R"({"user_id":"u","is_superuser":false})"}};
};

TEST(EscapePathSegment, KeepsSegmentCharactersAndEncodesTheRest) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"password_based:built_in_database", "password_based:built_in_database"},
      {"AZaz09-_.~$&+=:@", "AZaz09-_.~$&+=:@"},
      {"a/b", "a%2Fb"},
      {"a?b;c,d", "a%3Fb%3Bc%2Cd"},
      {"50% off#1", "50%25%20off%231"},
      {"!*'()[]\"", "%21%2A%27%28%29%5B%5D%22"},
      {"\xC3\xBC\x01", "%C3%BC%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << c.in;
}

TEST(NewClient, ChecksInOrder) {
  struct Case {
    const char* name;
    config::EMQXAPIConfig cfg;
    std::string want;  // the error text, or its start when it ends with ": "
  } cases[] = {
      {"all empty", {"", "", "", ""}, "emqxapi: address is required"},
      {"white-space address", {" \t\n", "k", "s", "i"}, "emqxapi: address is required"},
      {"unclosed IPv6 host", {"http://[::1", "k", "s", "i"}, "emqxapi: parse address failed: parse \"http://[::1\": "},
      {"host and port without scheme", {"127.0.0.1:18083", "k", "s", "i"}, "emqxapi: parse address failed: "},
      {"space in host", {"http://bro ker:18083", "k", "s", "i"}, "emqxapi: parse address failed: "},
      {"port not a number",
       {"http://b:18o83", "k", "s", "i"},
       "emqxapi: parse address failed: parse \"http://b:18o83\": invalid port \":18o83\" after host"},
      {"no scheme",
       {"broker.local/api", "", "", ""},
       "emqxapi: address must include scheme and host (e.g. http://127.0.0.1:18083)"},
      {"no host",
       {"http:///", "k", "s", "i"},
       "emqxapi: address must include scheme and host (e.g. http://127.0.0.1:18083)"},
      {"opaque",
       {"mailto:ops@example.com", "k", "s", "i"},
       "emqxapi: address must include scheme and host (e.g. http://127.0.0.1:18083)"},
      {"empty username", {"http://b:18083", "", "s", ""}, "emqxapi: username/password is required"},
      {"white-space password", {"http://b:18083", "k", " \t", "i"}, "emqxapi: username/password is required"},
      {"white-space id", {"http://b:18083", "k", "s", " "}, "emqxapi: id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client::NewClient(c.cfg);
    ASSERT_FALSE(r.has_value());
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.want.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }

  struct Origin {
    std::string address, want;
  } origins[] = {
      {" http://127.0.0.1:18083/// \n", "http://127.0.0.1:18083"},
      {"HTTPS://Admin:pw@Broker.local:8443/proxy/api?x=1#top", "https://Admin:pw@Broker.local:8443"},
      {"http://[::1]:18083/", "http://[::1]:18083"},
  };
  for (const auto& o : origins) {
    auto r = Client::NewClient({o.address, " k ", " s ", " i "});
    ASSERT_TRUE(r.has_value()) << o.address << ": " << r.error().text();
    EXPECT_EQ((*r)->origin(), o.want);
  }
}

// Whatever path, query or fragment the address carries and however many trailing slashes it
// has, the account request goes to the account path at the root of the host.
TEST_F(EmqxClientTest, AccountRequestGoesToTheRootAccountPath) {
  const std::string base = peer.baseURL();
  const std::string addresses[] = {base, base + "/", base + "///", base + "/proxy/", base + "/proxy/api?x=1#frag"};
  for (const auto& address : addresses) {
    auto r = client(configFor(address))->CreateAuthUser(Context::background(), "u", "p", false);
    ASSERT_TRUE(r.has_value()) << address << ": " << r.error().text();
    EXPECT_EQ(r->user_id, "u");
    EXPECT_FALSE(r->is_superuser);
  }
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), std::size(addresses));
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, kUsersPath);
    EXPECT_EQ(req.header("Authorization"), "Basic a2V5OnNlY3JldA==");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, R"({"user_id":"u","password":"p"})");
  }
}

TEST_F(EmqxClientTest, AuthenticatorIdStaysOnePathSegment) {
  struct Case {
    std::string id, target;
  } cases[] = {
      {std::string(kAuthn), kUsersPath},
      {"a/b", "/api/v5/authentication/a%2Fb/users"},
      {"x?y;z,w", "/api/v5/authentication/x%3Fy%3Bz%2Cw/users"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client(configFor(peer.baseURL(), c.id))->CreateAuthUser(Context::background(), "u", "p", false));
    EXPECT_EQ(peer.requests().back().target, c.target);
  }
}

// Credentials, user id and password travel exactly as given: untrimmed, with HTML-sensitive
// characters escaped the way the broker's JSON decoder reads them back.
TEST_F(EmqxClientTest, ValuesAreSentAsGivenAndSuperuserOnlyWhenTrue) {
  auto c = client({peer.baseURL(), " key ", "s:e cret ", " " + std::string(kAuthn)});
  peer.reply({.status = 201, .body = R"({"user_id":" u1 ","is_superuser":true,"created_at":"now"})"});
  auto r = c->CreateAuthUser(Context::background(), " u1 ", "<p&>\"", true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->user_id, " u1 ");
  EXPECT_TRUE(r->is_superuser);

  auto req = peer.requests().at(0);
  EXPECT_EQ(req.target, "/api/v5/authentication/%20password_based:built_in_database/users");
  EXPECT_EQ(req.header("Authorization"), "Basic IGtleSA6czplIGNyZXQg");
  EXPECT_EQ(req.body, R"({"user_id":" u1 ","password":"\u003cp\u0026\u003e\"","is_superuser":true})");
}

TEST_F(EmqxClientTest, BlankUserIdOrPasswordIsRefusedBeforeSending) {
  struct Case {
    std::string_view user, password, want;
  } cases[] = {
      {"", "p", "emqxapi: user_id is required"},     {" \t ", "p", "emqxapi: user_id is required"},
      {" ", " ", "emqxapi: user_id is required"},    {"u", "", "emqxapi: password is required"},
      {"u", "\n ", "emqxapi: password is required"},
  };
  auto c = client();
  for (const auto& cs : cases) {
    auto r = c->CreateAuthUser(Context::background(), cs.user, cs.password, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), cs.want);
  }
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(EmqxClientTest, Answers) {
  struct Case {
    const char* name;
    FakeHTTP::Reply reply;
    std::string want;  // the error text; empty: success with user "u"
  } cases[] = {
      {"201 with extra members", {.status = 201, .body = R"({"user_id":"u","is_superuser":false,"x":{"y":[1]}})"}, ""},
      {"200", {.status = 200, .body = R"({"USER_ID":"u"})"}, ""},
      {"201 empty", {.status = 201, .body = ""}, "emqxapi: empty response body"},
      {"201 wrong type",
       {.status = 201, .body = " {\"user_id\":5}\n"},
       R"(emqxapi: unmarshal response failed: json: cannot unmarshal number into field user_id of type string, body={"user_id":5})"},
      {"409",
       {.status = 409, .body = " {\"code\":\"ALREADY_EXISTS\",\"message\":\"User already exists\"}\n"},
       R"(emqxapi: request failed, status=409 body={"code":"ALREADY_EXISTS","message":"User already exists"})"},
      {"500 empty", {.status = 500, .body = ""}, "emqxapi: request failed, status=500 body="},
      {"redirect not followed", {.status = 302, .body = "moved"}, "emqxapi: request failed, status=302 body=moved"},
      {"400 whose body claims success",
       {.status = 400, .body = R"({"user_id":"u"})"},
       R"(emqxapi: request failed, status=400 body={"user_id":"u"})"},
      {"oversized 201",
       {.status = 201, .body = std::string(2u << 20, ' ')},
       "emqxapi: read response failed: response body exceeds 1048576 bytes"},
  };
  auto c = client();
  for (bool async : {false, true}) {
    for (const auto& cs : cases) {
      SCOPED_TRACE(std::string(cs.name) + (async ? " (asynchronous)" : ""));
      peer.reply(cs.reply);
      auto r = create(async, *c, Context::background(), "u", "p");
      if (cs.want.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->user_id, "u");
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), cs.want);
      }
    }
  }

  // Not JSON at all: the decoder's complaint, then the trimmed body.
  peer.reply({.status = 201, .body = "\n<html>ok</html>  "});
  auto r = c->CreateAuthUser(Context::background(), "u", "p", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("emqxapi: unmarshal response failed: ")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(", body=<html>ok</html>")) << r.error().text();
}

TEST_F(EmqxClientTest, DoJSONMethodsAndBodies) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    bool wantAnswer;
    std::string contentLength;  // as the peer saw it; "-" when absent
    std::string answer;         // what doJSON returns
  } cases[] = {
      {"POST", std::nullopt, false, "0", ""},         {"POST", R"({"a":1})", true, "7", "the answer"},
      {"GET", std::nullopt, true, "-", "the answer"}, {"PUT", R"([])", false, "2", ""},
      {"DELETE", std::nullopt, false, "-", ""},
  };
  peer.reply({.status = 202, .body = "the answer"});
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.method);
    auto r = c->doJSON(Context::background(), cs.method, "/api/v5/x", cs.body, cs.wantAnswer);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, cs.answer);
    auto req = peer.requests().back();
    EXPECT_EQ(req.method, cs.method);
    EXPECT_EQ(req.target, "/api/v5/x");
    EXPECT_EQ(req.body, cs.body.value_or(""));
    EXPECT_EQ(req.hasHeader("Content-Length") ? req.header("Content-Length") : "-", cs.contentLength);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Authorization"), "Basic a2V5OnNlY3JldA==");
  }

  auto before = peer.requests().size();
  auto bad = c->doJSON(Context::background(), "PO ST", "/api/v5/x", std::nullopt, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "emqxapi: build request failed: net/http: invalid method \"PO ST\"");
  EXPECT_EQ(peer.requests().size(), before);
}

TEST_F(EmqxClientTest, NoAnswer) {
  const std::string where = "emqxapi: request failed: Post \"" + peer.baseURL() + kUsersPath + "\": ";
  peer.reply({.status = 201, .body = R"({"user_id":"u"})", .delay = 1h});

  // The client's own limit, while the caller's deadline is later.
  auto [later, cancelLater] = Context::background().withTimeout(1h);
  auto r = client(configFor(peer.baseURL()), 300ms)->CreateAuthUser(later, "u", "p", false);
  cancelLater();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with(where)) << r.error().text();
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));

  // The caller's deadline, when it comes first; the asynchronous form holds no thread meanwhile.
  for (bool async : {false, true}) {
    auto [soon, cancelSoon] = Context::background().withTimeout(300ms);
    r = create(async, *client(), soon, "u", "p");
    cancelSoon();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), where + "context deadline exceeded");
    EXPECT_TRUE(r.error().is(ErrorKind::Deadline));
  }

  // A canceled context sends nothing.
  auto before = peer.requests().size();
  auto [canceled, cancel] = Context::background().withCancel();
  cancel();
  r = client()->CreateAuthUser(canceled, "u", "p", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), where + "context canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  EXPECT_EQ(peer.requests().size(), before);

  // Nobody listening.
  r = client(configFor("http://127.0.0.1:1"))->CreateAuthUser(Context::background(), "u", "p", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("emqxapi: request failed: Post \"http://127.0.0.1:1" + kUsersPath + "\": "))
      << r.error().text();
}

TEST_F(EmqxClientTest, ErrorTextsNeverShowAPassword) {
  config::EMQXAPIConfig cfg{"http://admin:addresssecret@127.0.0.1:1/", "key", "apisecret", std::string(kAuthn)};
  auto r = client(cfg)->CreateAuthUser(Context::background(), "u", "usersecret", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("emqxapi: request failed: Post \"http://admin:***@127.0.0.1:1/"))
      << r.error().text();
  for (const char* secret : {"addresssecret", "apisecret", "usersecret"}) {
    EXPECT_EQ(r.error().text().find(secret), std::string::npos) << r.error().text();
  }
}

// One client serves many registrations at once; each request carries its own body.
TEST_F(EmqxClientTest, ConcurrentCallsShareTheClient) {
  peer.handler([](const FakeHTTP::Request& req) {
    return FakeHTTP::Reply{.status = 201, .body = req.body.substr(0, req.body.find(",\"password\"")) + "}"};
  });
  auto c = client();
  std::vector<std::future<Result<AuthUser>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&c, i] {
      return c->CreateAuthUser(Context::background(), "user-" + std::to_string(i), "p", false);
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->user_id, "user-" + std::to_string(i));
  }
  EXPECT_EQ(peer.requests().size(), 8u);
}

}  // namespace
}  // namespace vask::emqx
