// Cross-origin answers: the CORS steps in the service's pipeline, for listed and other origins,
// preflights and real requests, and with no origin listed.
#include <gtest/gtest.h>

#include "http/cors.hpp"
#include "http/harness.hpp"
#include "http/pipeline.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "net/runtime.hpp"
#include "support/log_capture.hpp"

namespace vask::http {
namespace {

using test::makeRequest;
using test::serve;

// The listed origin of the three tests. The refused rows of the first table differ from it by one
// detail each, such as a final slash or port 8091, so they show that the comparison is exact.
constexpr const char* kConsole = "http://127.0.0.1:8090";

// The service's route table, each route answering 200 with its name.
HandlerPtr routes() {
  auto r = std::make_shared<Router>();
  // Each handler keeps its own copy of the name, because it runs long after routes() has returned.
  auto named = [](std::string name) {
    return handlerFunc([name](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      (void)w.Write(name);
      // Nothing is awaited here, so this statement is what makes the lambda a coroutine. Without
      // it the function would have to return an awaitable itself.
      co_return;
    });
  };
  // No pattern takes OPTIONS. An OPTIONS request that the CORS steps let through therefore ends as
  // the router's 405 on these paths, which is how the tests tell it from an answered preflight
  // (204).
  r->handle("GET /health", named("health"));
  r->handle("POST /v1/register", named("register"));
  r->handle("POST /v1/pc/login", named("create"));
  r->handle("GET /v1/pc/login/{ulid}/confirm", named("confirm"));
  return r;
}

// Sets nothing but the origins. The limiter test changes its settings on top of the result.
config::HTTPConfig listing(std::vector<std::string> origins) {
  config::HTTPConfig cfg;
  cfg.corsOrigins = std::move(origins);
  return cfg;
}

// One request and the CORS answer it must get. The two flags are separate because a listed origin
// is also named on answers that are no preflight; in the table `preflight` is set only together
// with `allowed`.
struct CORSCase {
  const char* name;
  const char* method;
  const char* target;
  const char* origin;         // nullptr: no Origin header
  const char* requestMethod;  // Access-Control-Request-Method, nullptr: none
  int status;
  bool allowed;    // Access-Control-Allow-Origin names the origin, with the exposed headers
  bool preflight;  // the allowed methods and headers, and the max age, are listed
};

TEST(CORS, AnswersListedOriginsOnly) {
  // Declared before the pipeline, which is given its executor. Locals are destroyed in reverse
  // order, so the runtime outlives the pipeline.
  net::Runtime runtime(1, 1);
  auto pipeline = NewPipeline(routes(), listing({"https://console.example", kConsole}), runtime.io().get_executor());
  // A preflight from a listed origin is answered before routing, hence 204 even for /nowhere. From
  // another origin it goes on to the router and gets 405, while a real POST from there still gets
  // its 200, only without the CORS headers.
  const CORSCase cases[] = {
      {"preflight of a JSON POST", "OPTIONS", "/v1/register", kConsole, "POST", 204, true, true},
      {"preflight of a poll", "OPTIONS", "/v1/pc/login/01HZX3N8Q4/confirm", kConsole, "GET", 204, true, true},
      {"preflight of the second origin", "OPTIONS", "/v1/pc/login", "https://console.example", "POST", 204, true, true},
      {"preflight of a path without route", "OPTIONS", "/nowhere", kConsole, "GET", 204, true, true},
      {"preflight from another origin", "OPTIONS", "/v1/register", "http://evil.example", "POST", 405, false, false},
      {"origin with a trailing slash", "OPTIONS", "/v1/register", "http://127.0.0.1:8090/", "POST", 405, false, false},
      {"origin in other letter case", "OPTIONS", "/v1/register", "HTTP://127.0.0.1:8090", "POST", 405, false, false},
      {"origin on another port", "OPTIONS", "/v1/register", "http://127.0.0.1:8091", "POST", 405, false, false},
      {"OPTIONS that is no preflight", "OPTIONS", "/v1/register", kConsole, nullptr, 405, true, false},
      {"preflight without origin", "OPTIONS", "/v1/register", nullptr, "POST", 405, false, false},
      {"real request", "POST", "/v1/register", kConsole, nullptr, 200, true, false},
      {"real request without route", "GET", "/nowhere", kConsole, nullptr, 404, true, false},
      {"real request from another origin", "POST", "/v1/register", "http://evil.example", nullptr, 200, false, false},
      {"same-origin request", "GET", "/health", nullptr, nullptr, 200, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = makeRequest(c.method, c.target);
    if (c.origin) req.header.add("Origin", c.origin);
    // Both preflight headers go together, so the row without a requested method sends OPTIONS with
    // an Origin alone and must not be taken for a preflight.
    if (c.requestMethod) {
      req.header.add("Access-Control-Request-Method", c.requestMethod);
      req.header.add("Access-Control-Request-Headers", "content-type,x-client-public-key");
    }
    auto res = serve(*pipeline, req);
    // Ends the test at once, because the recorder reports 200 when nothing was written and a
    // handler that threw could pass for a success.
    ASSERT_FALSE(res.fault);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Vary"), "Origin");  // every answer depends on the origin
    EXPECT_FALSE(res.headers.get("X-Request-Id").empty());
    // A header that must be missing is expected to read as empty. A row with `allowed` set needs
    // an origin, since that pointer is the expected value here.
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    EXPECT_EQ(res.headers.get("Access-Control-Expose-Headers"), c.allowed ? kCORSExposeHeaders : "");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), c.preflight ? kCORSAllowMethods : "");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Headers"), c.preflight ? kCORSAllowHeaders : "");
    EXPECT_EQ(res.headers.get("Access-Control-Max-Age"), c.preflight ? kCORSMaxAge : "");
    if (c.preflight) {
      EXPECT_EQ(res.body, "");
    }
  }
  runtime.stop();
}

TEST(CORS, NoListedOriginSendsNoCORSHeader) {
  net::Runtime runtime(1, 1);
  auto pipeline = NewPipeline(routes(), listing({}), runtime.io().get_executor());
  // With the origin listed, the OPTIONS request would be a preflight and get 204. With an empty
  // list both requests go straight to the router: 405 for OPTIONS, 200 for POST.
  for (const char* method : {"OPTIONS", "POST"}) {
    SCOPED_TRACE(method);
    auto req = makeRequest(method, "/v1/register");
    req.header.add("Origin", kConsole);
    req.header.add("Access-Control-Request-Method", "POST");
    auto res = serve(*pipeline, req);
    EXPECT_EQ(res.status, std::string_view(method) == "OPTIONS" ? 405 : 200);
    // Goes through all headers instead of asking for known names, so a CORS header added later is
    // caught too. Vary must also be gone, as no answer depends on the origin now.
    for (const auto& [name, value] : res.headers) {
      EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
      EXPECT_NE(name, "Vary");
    }
  }
  runtime.stop();
}

// Preflights are requests like any other: the limiter counts them and the access log records
// them, and a refusal still names the origin so that the page can read the 429.
TEST(CORS, PreflightsPassTheAccessLogAndTheLimiter) {
  test::LogCapture logs(log::Level::Info);
  net::Runtime runtime(1, 1);
  auto cfg = listing({kConsole});
  cfg.rateLimit.enabled = true;
  // With a burst of 1 the first request uses up the allowance, and at this rate nothing has come
  // back by the second one, which gets 429.
  cfg.rateLimit.rate = 0.001;
  cfg.rateLimit.burst = 1;
  auto pipeline = NewPipeline(routes(), cfg, runtime.io().get_executor());
  std::vector<int> statuses;
  for (int i = 0; i < 2; ++i) {
    auto req = makeRequest("OPTIONS", "/v1/register");
    req.header.add("Origin", kConsole);
    req.header.add("Access-Control-Request-Method", "POST");
    auto res = serve(*pipeline, req);
    statuses.push_back(res.status);
    // Checked for the 204 and the 429 alike: the origin is named before the limiter decides. The
    // allowed methods are missing on the 429, so the preflight itself is answered only behind the
    // limiter.
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), kConsole);
    if (res.status == 429) {
      EXPECT_EQ(res.headers.get("Retry-After"), "1");
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), "");
    }
  }
  // Also proves that the 429 branch in the loop was entered once.
  EXPECT_EQ(statuses, (std::vector<int>{204, 429}));
  auto records = logs.withMessage("http request");
  ASSERT_EQ(records.size(), 2u);
  // The records come in the order of the requests, so record 0 must carry 204 and record 1 must
  // carry 429.
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(test::stringField(records[i], "method"), "OPTIONS");
    EXPECT_EQ(test::field(records[i], "status"), std::to_string(statuses[i]));
  }
  runtime.stop();
}

}  // namespace
}  // namespace vask::http
