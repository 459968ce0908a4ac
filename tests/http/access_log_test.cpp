// The access log: request ids, the record, its level rules, and handler faults.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <regex>
#include <stdexcept>

#include "core/log.hpp"
#include "http/access_log.hpp"
#include "http/harness.hpp"
#include "http/response.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace vask::http {
namespace {

using test::LogCapture;
using test::makeRequest;
using test::serve;

// A handler that answers `status` with `body` (status 0: writes the body without a status).
HandlerPtr answering(int status, std::string body = "x") {
  return handlerFunc([status, body](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    if (status != 0) w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
    co_return;
  });
}

std::string onlyRecord(const LogCapture& logs) {
  auto recs = logs.withMessage("http request");
  EXPECT_EQ(recs.size(), 1u);
  return recs.empty() ? std::string() : recs.front();
}

TEST(AccessLog, EchoesTheClientsRequestIdTrimmed) {
  LogCapture logs;
  auto h = HTTPAccessLog(answering(200));
  auto req = makeRequest("GET", "/x");
  req.header.add("X-Request-Id", "  abc \t");
  auto res = serve(*h, req);
  EXPECT_EQ(res.headers.get("X-Request-Id"), "abc");
  EXPECT_EQ(test::stringField(onlyRecord(logs), "rid"), "abc");
}

TEST(AccessLog, GeneratesRandomIdsWhenTheClientSendsNone) {
  LogCapture logs;
  auto h = HTTPAccessLog(answering(200));
  const std::regex hex32("^[0-9a-f]{32}$");
  std::vector<std::string> ids;
  for (const char* sent : {"", "   "}) {
    auto req = makeRequest("GET", "/x");
    if (*sent) req.header.add("X-Request-Id", sent);
    auto res = serve(*h, req);
    auto id = std::string(res.headers.get("X-Request-Id"));
    EXPECT_TRUE(std::regex_match(id, hex32)) << id;
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  auto recs = logs.withMessage("http request");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(test::stringField(recs[0], "rid"), ids[0]);
  EXPECT_EQ(test::stringField(recs[1], "rid"), ids[1]);
}

TEST(AccessLog, FallsBackToTheClockWhenTheRandomSourceFails) {
  auto before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto id = newRequestID([](unsigned char*, std::size_t) { return false; });
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{16,}$"))) << id;
  EXPECT_GE(std::stoull(id, nullptr, 16), static_cast<unsigned long long>(before.count()));
}

TEST(AccessLog, WritesTheFieldsInOrder) {
  LogCapture logs;
  auto h = HTTPAccessLog(answering(201, "hello"));
  auto req = makeRequest("POST", "/v1/x%20y?q=1", "{}");
  req.header.add("X-Forwarded-For", " 203.0.113.1, 10.0.0.1 ");
  req.header.add("X-Forwarded-For", "198.51.100.2");
  req.header.add("X-Real-IP", " 203.0.113.9 ");
  req.header.add("User-Agent", std::string(300, 'u'));
  req.header.add("X-Request-Id", "rid-1");
  serve(*h, req);

  auto rec = onlyRecord(logs);
  auto obj = boost::json::parse(rec).as_object();
  std::vector<std::string> order;
  for (const auto& kv : obj) order.emplace_back(kv.key());
  const std::vector<std::string> want = {
      "level",     "rid",        "method",         "path",       "status", "duration_ms", "x_forwarded_for",
      "x_real_ip", "user_agent", "content_length", "resp_bytes", "time",   "caller",      "message"};
  EXPECT_EQ(order, want);
  EXPECT_EQ(obj.at("level").as_string(), "info");
  EXPECT_EQ(obj.at("method").as_string(), "POST");
  EXPECT_EQ(obj.at("path").as_string(), "/v1/x y");
  EXPECT_EQ(obj.at("status").as_int64(), 201);
  EXPECT_GE(obj.at("duration_ms").as_int64(), 0);
  EXPECT_EQ(obj.at("x_forwarded_for").as_string(), "203.0.113.1, 10.0.0.1");
  EXPECT_EQ(obj.at("x_real_ip").as_string(), "203.0.113.9");
  EXPECT_EQ(obj.at("user_agent").as_string(), std::string(256, 'u'));
  EXPECT_EQ(obj.at("content_length").as_int64(), 2);
  EXPECT_EQ(obj.at("resp_bytes").as_int64(), 5);
}

// A request of a megabyte must not make a record of one: what the client chose is cut to a
// bound with a marker saying how much was left out (the answer still echoes the id whole).
TEST(AccessLog, CutsLongClientValuesWithAMarker) {
  LogCapture logs;
  auto h = HTTPAccessLog(answering(200));
  const std::string longPath = "/" + std::string(4000, 'p');
  auto req = makeRequest("GET", longPath);
  const std::string rid(100'000, 'r');
  req.header.add("X-Request-Id", rid);
  req.header.add("X-Forwarded-For", std::string(5000, '1'));
  req.header.add("X-Real-IP", std::string(300, '2') + "\xC3\xA9");
  auto res = serve(*h, req);
  EXPECT_EQ(res.headers.get("X-Request-Id"), rid);

  auto obj = boost::json::parse(onlyRecord(logs)).as_object();
  EXPECT_EQ(obj.at("rid").as_string(), std::string(256, 'r') + "...[+99744 bytes]");
  EXPECT_EQ(obj.at("path").as_string(), "/" + std::string(1023, 'p') + "...[+2977 bytes]");
  EXPECT_EQ(obj.at("x_forwarded_for").as_string(), std::string(256, '1') + "...[+4744 bytes]");
  EXPECT_EQ(obj.at("x_real_ip").as_string(), std::string(256, '2') + "...[+46 bytes]");

  // A character is never split: the cut backs up to its first byte.
  EXPECT_EQ(log::clip("ab\xC3\xA9", 3), "ab...[+2 bytes]");
  EXPECT_EQ(log::clip("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

TEST(AccessLog, LevelFollowsStatusAndPath) {
  struct Case {
    const char* path;
    int status;
    const char* level;
  };
  const Case cases[] = {
      {"/health", 200, "debug"},     {"/health", 429, "warn"},       {"/health", 500, "error"},
      {"/v1/register", 200, "info"}, {"/v1/register", 409, "warn"},  {"/v1/register", 502, "error"},
      {"/health/", 404, "warn"},     {"/openapi.json", 301, "info"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto h = HTTPAccessLog(answering(c.status));
    auto req = makeRequest("GET", c.path);
    serve(*h, req);
    auto rec = onlyRecord(logs);
    EXPECT_EQ(test::stringField(rec, "level"), c.level) << c.path << " " << c.status;
  }
  // With the usual info level, successful health checks leave no record at all.
  LogCapture quiet(log::Level::Info);
  auto h = HTTPAccessLog(answering(200));
  auto req = makeRequest("GET", "/health");
  serve(*h, req);
  EXPECT_EQ(quiet.count("http request"), 0u);
}

TEST(AccessLog, CountsStatusAndBytesLikeTheWrapperSeesThem) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    int status;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"body without status", [](ResponseWriter& w) { (void)w.Write("abc"); }, 200, 3},
      {"nothing written", [](ResponseWriter&) {}, 200, 0},
      {"two status calls",
       [](ResponseWriter& w) {
         w.WriteHeader(202);
         w.WriteHeader(409);
       },
       409, 0},
      {"status then two writes",
       [](ResponseWriter& w) {
         w.WriteHeader(404);
         (void)w.Write("ab");
         (void)w.Write("cde");
       },
       404, 5},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto fn = c.handler;
    auto h = HTTPAccessLog(handlerFunc([fn](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      fn(w);
      co_return;
    }));
    auto req = makeRequest("GET", "/x");
    serve(*h, req);
    auto rec = onlyRecord(logs);
    EXPECT_EQ(test::field(rec, "status"), std::to_string(c.status)) << c.name;
    EXPECT_EQ(test::field(rec, "resp_bytes"), std::to_string(c.bytes)) << c.name;
  }
}

TEST(AccessLog, ChunkedBodyHasUnknownLength) {
  LogCapture logs;
  auto h = HTTPAccessLog(answering(200));
  auto req = makeRequest("POST", "/x", "abc");
  req.contentLength = -1;
  serve(*h, req);
  EXPECT_EQ(test::field(onlyRecord(logs), "content_length"), "-1");
}

TEST(AccessLog, RecordsAFaultAndHandsItOn) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> fault;
    const char* level;
    int status;
    const char* type;
    std::string msg;
  };
  const std::string longText(1000, 'm');
  const Case cases[] = {
      {"runtime_error before writing", [](ResponseWriter&) { throw std::runtime_error("boom"); }, "error", 500,
       "std::runtime_error", "boom"},
      {"after setting 404",
       [](ResponseWriter& w) {
         w.WriteHeader(404);
         throw std::logic_error("late");
       },
       "warn", 404, "std::logic_error", "late"},
      {"plain text", [](ResponseWriter&) { throw "text fault"; }, "error", 500, "const char*", "text fault"},
      {"long message", [longText](ResponseWriter&) { throw std::runtime_error(longText); }, "error", 500,
       "std::runtime_error", std::string(512, 'm')},
      {"other value", [](ResponseWriter&) { throw 42; }, "error", 500, "int", "unknown fault"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto fn = c.fault;
    auto h = HTTPAccessLog(handlerFunc([fn](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      fn(w);
      co_return;
    }));
    auto req = makeRequest("GET", "/x");
    auto res = serve(*h, req);
    EXPECT_TRUE(res.fault) << c.name;
    auto rec = onlyRecord(logs);
    auto obj = boost::json::parse(rec).as_object();
    auto first = obj.begin();
    ++first;  // after "level"
    EXPECT_EQ(first->key(), "panic_type") << c.name;
    EXPECT_EQ(obj.at("level").as_string(), c.level) << c.name;
    EXPECT_EQ(obj.at("status").as_int64(), c.status) << c.name;
    EXPECT_EQ(obj.at("panic_type").as_string(), c.type) << c.name;
    EXPECT_EQ(obj.at("panic_msg").as_string(), c.msg) << c.name;
  }
}

// Over the wire: a faulting handler's connection is closed without an answer; the server, other
// connections and later requests go on.
TEST(AccessLog, AFaultClosesOnlyItsConnection) {
  LogCapture logs(log::Level::Info);
  auto router = std::make_shared<Router>();
  router->handle("GET /fault", handlerFunc([](ResponseWriter&, Request&) -> asio::awaitable<void> {
                   throw std::runtime_error("handler exploded");
                   co_return;
                 }));
  router->handle("GET /ok", answering(200, "fine"));
  test::TestServer srv(HTTPAccessLog(router));

  test::HTTPClient bystander("127.0.0.1", srv.port());
  ASSERT_TRUE(bystander.get("/ok"));

  test::HTTPClient victim("127.0.0.1", srv.port());
  auto lost = victim.get("/fault");
  EXPECT_FALSE(lost) << "got status " << lost->status;

  auto next = victim.get("/ok");  // a new connection
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "fine");
  auto again = bystander.get("/ok");  // the kept-alive one
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->status, 200);

  auto faults = logs.withMessage("http request");
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_EQ(test::stringField(faults[1], "panic_msg"), "handler exploded");
  EXPECT_EQ(test::stringField(faults[1], "level"), "error");
}

}  // namespace
}  // namespace vask::http
