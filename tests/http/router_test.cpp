// The route table, the router's own answers, the JSON answer writer and the JSON body rules.
#include <gtest/gtest.h>

#include "accounts/pc_login.hpp"
#include "api/api.hpp"
#include "http/harness.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "store/postgres.hpp"
#include "store/redis.hpp"

namespace vask::http {
namespace {

using test::makeRequest;
using test::serve;

// A router like the service's, whose handlers answer with their route name and path values.
std::shared_ptr<Router> echoRouter() {
  auto r = std::make_shared<Router>();
  auto echo = [](std::string name) {
    // The handler runs after echo has returned, so it holds its own copy of the name; a reference
    // to the parameter would dangle.
    return handlerFunc([name](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
      std::string body = name;
      // Each path value is appended as " key=value", so GET /v1/pc/login/abc/device answers
      // "device ulid=abc". One body check thus shows both which route matched and what was decoded
      // from the path.
      for (const auto& [k, v] : req.pathValues) body += " " + k + "=" + v;
      w.Header().set("Content-Type", kTextContentType);
      (void)w.Write(body);
      co_return;
    });
  };
  // No HEAD pattern is registered. The cases below expect a GET route to answer HEAD as well, and
  // to list both in "Allow".
  r->handle("GET /health", echo("health"));
  r->handle("POST /v1/register", echo("register"));
  r->handle("POST /v1/pc/login", echo("create"));
  r->handle("GET /v1/pc/login/{ulid}/confirm", echo("confirm"));
  r->handle("GET /v1/pc/login/{ulid}/device", echo("device"));
  r->handle("GET /openapi.json", echo("openapi"));
  return r;
}

// One request and the answer it must get. A null `allow` or `location` is compared as the empty
// string, so a header that turns up unexpectedly fails the case, whereas a null `body` leaves the
// body unchecked.
struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;      // expected body (exact), or nullptr to skip
  const char* allow;     // expected "Allow", or nullptr for none
  const char* location;  // expected "Location", or nullptr for none
};

TEST(Router, AnswersByTheRouteTable) {
  auto router = echoRouter();
  // Two rules show in the rows. An unclean path is redirected whether or not the result has a
  // route: "/v1/pc/login//confirm?x=1" goes to "/v1/pc/login/confirm?x=1", which matches no
  // pattern here, and the query is kept. Escapes are decoded after the path is split, so
  // "a%2Fb%20c" stays one segment and reaches the handler as "a/b c"; literal segments are
  // compared decoded too, so "/he%61lth" is "/health".
  const RouteCase cases[] = {
      {"GET", "/health", 200, "health", nullptr, nullptr},
      {"HEAD", "/health", 200, "health", nullptr, nullptr},
      {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD", nullptr},
      {"DELETE", "/openapi.json", 405, "Method Not Allowed\n", "GET, HEAD", nullptr},
      {"GET", "/v1/register", 405, "Method Not Allowed\n", "POST", nullptr},
      {"HEAD", "/v1/pc/login", 405, "Method Not Allowed\n", "POST", nullptr},
      {"POST", "/v1/register", 200, "register", nullptr, nullptr},
      {"GET", "/health/", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/v2/anything", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/HEALTH", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/v1/pc/login/01HZX3/confirm/extra", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/v1/pc/login/01HZX3N8Q4/confirm", 200, "confirm ulid=01HZX3N8Q4", nullptr, nullptr},
      {"HEAD", "/v1/pc/login/abc/device", 200, "device ulid=abc", nullptr, nullptr},
      {"GET", "/v1/pc/login/a%2Fb%20c/device", 200, "device ulid=a/b c", nullptr, nullptr},
      {"GET", "/he%61lth", 200, "health", nullptr, nullptr},
      {"GET", "//health", 301, nullptr, nullptr, "/health"},
      {"GET", "/./health", 301, nullptr, nullptr, "/health"},
      {"POST", "/v1/../v1//register", 301, "", nullptr, "/v1/register"},
      {"GET", "/v1/pc/login//confirm?x=1", 301, nullptr, nullptr, "/v1/pc/login/confirm?x=1"},
      {"GET", "/health/.", 301, nullptr, nullptr, "/health"},
      {"GET", "/a/b/../../..//health/", 301, nullptr, nullptr, "/health/"},
      // Never a redirect that a browser follows to another site ("/\\host" reads as "//host").
      {"GET", "//\\evil.example", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/./\\evil.example/", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/x/..//\\evil.example?q", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "//a\\b", 301, nullptr, nullptr, "/a\\b"},
  };
  for (const auto& c : cases) {
    // One loop runs the whole table, so a failure needs the method and target to tell which row it
    // came from.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto req = makeRequest(c.method, c.target);
    auto res = serve(*router, req);
    ASSERT_FALSE(res.fault);
    EXPECT_EQ(res.status, c.status);
    // HEAD rows expect the full body, because the GET handler writes it as usual at this level.
    // Over the wire the body is gone and its length stays, as server_test.cpp checks.
    if (c.body) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.headers.get("Allow"), c.allow ? c.allow : "");
    EXPECT_EQ(res.headers.get("Location"), c.location ? c.location : "");
    // These two statuses come from the router itself, as the echo handlers set no status, so their
    // headers are the router's own responsibility.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, RefusesAnOversizedBodyOnlyOnAMatchedRoute) {
  auto router = echoRouter();
  auto big = makeRequest("POST", "/v1/register");
  // The flag is set by hand on a request with an empty body: the router goes by the flag and does
  // not measure the body again.
  big.bodyTooLarge = true;
  auto res = serve(*router, big);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "{\"error\":\"request body too large\"}\n");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");

  // The same flag on an unknown path gives 404, which shows that the route is looked up before the
  // body limit is applied.
  auto lost = makeRequest("POST", "/nowhere");
  lost.bodyTooLarge = true;
  EXPECT_EQ(serve(*router, lost).status, 404);
}

TEST(Router, RejectsBadOrDuplicatePatterns) {
  Router r;
  auto h = handlerFunc([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; });
  r.handle("GET /a/{id}", h);
  // Wildcard names do not tell patterns apart: /a/{id} and /a/{other} match the same paths, so the
  // second counts as a duplicate.
  EXPECT_THROW(r.handle("GET /a/{other}", h), std::invalid_argument);
  // The malformed patterns in turn: no method, a path without its leading slash, an empty segment,
  // and a wildcard without a name.
  EXPECT_THROW(r.handle("/a", h), std::invalid_argument);
  EXPECT_THROW(r.handle("GET a", h), std::invalid_argument);
  EXPECT_THROW(r.handle("GET /a//b", h), std::invalid_argument);
  EXPECT_THROW(r.handle("GET /a/{}", h), std::invalid_argument);
  // The method is part of the route's identity, so the same path may be registered again under
  // another method.
  EXPECT_NO_THROW(r.handle("POST /a/{id}", h));
}

TEST(CleanPath, MatchesTheCanonicalForm) {
  // A clean path starts with a slash, has no empty, "." or ".." segments, and cannot climb above
  // the root ("/../a" gives "/a"). A trailing slash survives when the input ends in one:
  // "/a/b/../" gives "/a/" but "/a/b/.." gives "/a". Segments that merely begin with dots, such as
  // ".b" and "..b", are ordinary names.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},          {"//", "/"},       {"/a/b", "/a/b"},   {"a/b", "/a/b"},
      {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"},  {"/a/../b", "/b"}, {"/../a", "/a"},    {"/a/..", "/"},
      {"/a/b/..", "/a"},   {"/a/b/../", "/a/"}, {"/.", "/"},       {"/a/.b", "/a/.b"}, {"/a/..b/", "/a/..b/"},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(cleanPath(in), want) << in;
    // isCleanPath must agree with cleanPath: it is true exactly when cleaning changes nothing, so
    // "" is not clean because it becomes "/". The string_view makes this a comparison of text, not
    // of pointers.
    EXPECT_EQ(isCleanPath(in), std::string_view(in) == want) << in;
  }
}

// --- JSON answers and request bodies ---

TEST(WriteJSON, EscapesHTMLAndEndsWithANewline) {
  test::RecordingWriter w;
  writeError(w, 400, "<b>&</b>");
  auto res = w.take();
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, "{\"error\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
}

struct BodyCase {
  const char* body;
  const char* error;  // nullptr: decodes
};

TEST(JSONBody, FollowsTheSharedRules) {
  // Blank input counts as empty, and white space may follow the value, but a second value or stray
  // text may not. Unknown fields are refused at both levels and are reported by their own name,
  // "bar" and not "device.bar". A null where an object is expected is accepted.
  const BodyCase cases[] = {
      {"", "invalid json: EOF"},
      {" \n\t", "invalid json: EOF"},
      {"{}", nullptr},
      {"{} \n  ", nullptr},
      {"{}{}", "invalid json: trailing data"},
      {"{} {}", "invalid json: trailing data"},
      {"{\"id\":\"x\"} x", "invalid json: trailing data"},
      {"{\"foo\":1}", "invalid json: json: unknown field \"foo\""},
      {"{\"device\":{\"os\":\"a\",\"bar\":2}}", "invalid json: json: unknown field \"bar\""},
      {"{\"ID\":\"a\",\"Device\":{\"OS\":\"b\"}}", nullptr},
      {"{\"device\":null}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The schema stores pointers to these strings, so they must outlive the decoding. New ones for
    // each row keep a value from leaking into the next.
    std::string id, os;
    json::Schema device;
    device.text("os", &os);
    json::Schema schema;
    schema.text("id", &id).object("device", std::move(device));
    auto err = decodeJSONBodyError(c.body, schema);
    if (c.error) {
      // The message is dereferenced on the next line, so a missing error has to end the test here.
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, c.error);
    } else {
      // The streamed text is evaluated just when the check fails, which is when there is an error
      // to dereference.
      EXPECT_FALSE(err) << *err;
    }
  }
  // Member names match without regard to case; the values land in the fields.
  std::string id, os;
  json::Schema device;
  device.text("os", &os);
  json::Schema schema;
  schema.text("id", &id).object("device", std::move(device));
  // The loop above checks acceptance alone; this decode is the one that looks at where the values
  // end up, including through the nested schema that was moved in.
  ASSERT_FALSE(decodeJSONBodyError("{\"ID\":\"a\",\"Device\":{\"OS\":\"b\"}}", schema));
  EXPECT_EQ(id, "a");
  EXPECT_EQ(os, "b");
}

TEST(JSONBody, AFailureIsAnswered400WithTheMessage) {
  json::Schema schema;
  // The first object is valid for the schema below, so the "{}" after it is the sole reason for
  // the refusal.
  auto req = makeRequest("POST", "/v1/register", "{\"a\":\"x\"}{}");
  test::RecordingWriter w;
  std::string a;
  schema.text("a", &a);
  // False tells a handler that the answer has already been written and that it should just return;
  // the recorded 400 is that answer.
  EXPECT_FALSE(decodeJSONBody(w, req, schema));
  auto res = w.take();
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"invalid json: trailing data\"}\n");
}

// --- the service's route table ---

TEST(NewMux, ServesTheSixRoutes) {
  // Declared first, and so destroyed last: the PC login service below holds on to this runtime's
  // blocking pool.
  net::Runtime runtime(1, 1);
  // `registration` stays unset, which is what leads to the "service not initialized" answer
  // further down.
  api::Services services;
  // Both stores are built from default settings and are not connected, so a route that needs Redis
  // has to answer 503.
  services.pcLogin = std::make_shared<accounts::PCLogin>(std::make_shared<store::Redis>(config::RedisConfig{}),
                                                         std::make_shared<store::Postgres>(config::PostgresConfig{}),
                                                         runtime.blocking(), Context::background(), 0);
  auto mux = api::NewMux(std::move(services));

  auto health = makeRequest("GET", "/health");
  auto res = serve(*mux, health);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");

  auto doc = makeRequest("GET", "/openapi.json");
  res = serve(*mux, doc);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, api::embeddedOpenAPI());

  // Registration without its broker client and database answers before reading anything.
  auto reg = makeRequest("POST", "/v1/register");
  // The request has no body. Had the body been read first, the answer would be 400 "invalid json:
  // EOF", as it is for PC login below.
  res = serve(*mux, reg);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"service not initialized\"}\n");
  // PC login, without Redis in this process: the body is read first, the rest needs Redis.
  const std::tuple<const char*, const char*, int, const char*> pcLogin[] = {
      {"POST", "/v1/pc/login", 400, "{\"error\":\"invalid json: EOF\"}\n"},
      {"GET", "/v1/pc/login/01HZX3N8Q4M2V7K9T5R6W1Y0ZB/confirm", 503, "{\"error\":\"redis unavailable\"}\n"},
      {"GET", "/v1/pc/login/01HZX3N8Q4M2V7K9T5R6W1Y0ZB/device", 503, "{\"error\":\"redis unavailable\"}\n"},
  };
  for (auto [method, target, status, body] : pcLogin) {
    auto req = makeRequest(method, target);
    res = serve(*mux, req);
    EXPECT_EQ(res.status, status) << target;
    EXPECT_EQ(res.body, body) << target;
    // What they answer (a login id, a PC's key, a user's encrypted password) is never cached.
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store") << target;
  }
  auto wrong = makeRequest("GET", "/v1/register");
  res = serve(*mux, wrong);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.get("Allow"), "POST");
  // Stopped while the mux and the services that refer to the runtime still exist.
  runtime.stop();
}

}  // namespace
}  // namespace vask::http
