// The request metrics step: every answer is counted under its route's pattern and status, and
// the registration outcome follows the status class.
#include "http/metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "harness.hpp"
#include "http/response.hpp"
#include "metrics/metrics.hpp"

namespace vask::http {
namespace {

using test::makeRequest;
using test::serve;

// Lines of the exposition that start with `prefix`.
std::vector<std::string> linesOf(const std::string& text, std::string_view prefix) {
  // Keeps the order of the text, so the comparisons below also fix the order in which the series
  // are exposed.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    auto line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

TEST(RequestMetrics, CountsEveryAnswerByRoutePatternAndStatus) {
  auto router = std::make_shared<Router>();
  router->handle("GET /health", handlerFunc([](ResponseWriter& w, Request&) {
                   (void)w.Write("ok");
                   // The lambda is a plain function: it writes first and then hands back a
                   // finished awaitable, so it needs no co_return.
                   return answered();
                 }));
  // Answers with the status the request asks for.
  router->handle("POST /v1/register", handlerFunc([](ResponseWriter& w, Request& r) {
                   // The header must hold a number, since std::stoi throws otherwise. Each
                   // register call in the table therefore sets `want`.
                   writeError(w, std::stoi(std::string(r.header.get("X-Want"))), "x");
                   return answered();
                 }));
  router->handle("GET /v1/pc/login/{ulid}/confirm", handlerFunc([](ResponseWriter&, Request&) {
                   return answered();  // writes nothing: the server answers 200
                 }));
  // The co_return is never reached, but it makes the lambda a coroutine. The exception then comes
  // out when the handler is awaited, not when it is called.
  router->handle("GET /boom", handlerFunc([](ResponseWriter&, Request&) -> asio::awaitable<void> {
                   throw std::runtime_error("fault");
                   co_return;
                 }));
  metrics::Registry reg;
  // Reads the patterns once, so it has to come after the last handle() call for every route to be
  // known to the metrics.
  auto m = std::make_shared<RequestMetrics>(reg, router->patterns());
  // The step wraps the bare router without the rest of the pipeline, so the 301, 404 and 405
  // answers below are the router's own.
  auto pipeline = RequestMetricsMiddleware(m)(router);

  struct Call {
    const char* method;
    const char* target;
    const char* want;  // X-Want for the register handler
  };
  // The twelve calls add up to the twelve counts expected below. HEAD /health counts under "GET
  // /health", which gives 2, and the two confirm calls with different ids share one pattern, which
  // also gives 2.
  const Call calls[] = {
      {"GET", "/health", ""},
      {"HEAD", "/health", ""},
      {"GET", "/v1/pc/login/01ARZ3NDEKTSV4RRFFQ69G5FAV/confirm", ""},
      {"GET", "/v1/pc/login/01ARZ3NDEKTSV4RRFFQ69G5FAW/confirm", ""},
      {"POST", "/v1/register", "200"},
      {"POST", "/v1/register", "409"},
      {"POST", "/v1/register", "400"},
      {"POST", "/v1/register", "500"},
      {"GET", "/nothing/here", ""},  // 404
      {"POST", "/health", ""},       // 405
      {"GET", "//health", ""},       // 301
      {"GET", "/boom", ""},          // a fault: counted as 500, then handed on
  };
  for (const auto& c : calls) {
    auto r = makeRequest(c.method, c.target);
    // Tests the first character: an empty string means that the header is not sent.
    if (*c.want) r.header.set("X-Want", c.want);
    auto out = serve(*pipeline, r);
    // Only /boom may end with an exception. It must still reach the caller, which shows that the
    // step counts the fault and does not swallow it.
    EXPECT_EQ(out.fault != nullptr, std::string_view(c.target) == "/boom") << c.target;
  }

  const auto text = reg.expose();
  // The brace in the prefix leaves out the HELP and TYPE lines. Routes come in the order of
  // registration with their codes ascending, and requests without a route share the label
  // "unmatched", so made-up paths add no series of their own.
  EXPECT_EQ(linesOf(text, "vask_http_requests_total{"),
            (std::vector<std::string>{
                R"(vask_http_requests_total{route="GET /health",code="200"} 2)",
                R"(vask_http_requests_total{route="POST /v1/register",code="200"} 1)",
                R"(vask_http_requests_total{route="POST /v1/register",code="400"} 1)",
                R"(vask_http_requests_total{route="POST /v1/register",code="409"} 1)",
                R"(vask_http_requests_total{route="POST /v1/register",code="500"} 1)",
                R"(vask_http_requests_total{route="GET /v1/pc/login/{ulid}/confirm",code="200"} 2)",
                R"(vask_http_requests_total{route="GET /boom",code="500"} 1)",
                R"(vask_http_requests_total{route="unmatched",code="301"} 1)",
                R"(vask_http_requests_total{route="unmatched",code="404"} 1)",
                R"(vask_http_requests_total{route="unmatched",code="405"} 1)",
            }))
      << text;
  // The 409 and the 400 fall together into 4xx, giving 2. The 5xx count is 1 although two requests
  // ended as 500, because /boom is no registration.
  EXPECT_EQ(linesOf(text, "vask_registrations_total{"), (std::vector<std::string>{
                                                            R"(vask_registrations_total{outcome="2xx"} 1)",
                                                            R"(vask_registrations_total{outcome="4xx"} 2)",
                                                            R"(vask_registrations_total{outcome="5xx"} 1)",
                                                        }));
  // Every route has its histogram from the start; each request is in its route's count.
  EXPECT_EQ(linesOf(text, "vask_http_request_duration_seconds_count{"),
            (std::vector<std::string>{
                R"(vask_http_request_duration_seconds_count{route="GET /health"} 2)",
                R"(vask_http_request_duration_seconds_count{route="POST /v1/register"} 4)",
                R"(vask_http_request_duration_seconds_count{route="GET /v1/pc/login/{ulid}/confirm"} 2)",
                R"(vask_http_request_duration_seconds_count{route="GET /boom"} 1)",
                R"(vask_http_request_duration_seconds_count{route="unmatched"} 3)",
            }));
}

}  // namespace
}  // namespace vask::http
