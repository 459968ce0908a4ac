// The server over real sockets: the full pipeline, transport limits and time-outs, keep-alive,
// shutdown, listening, and handlers that offload blocking work.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>
#include <thread>

#include "accounts/pc_login.hpp"
#include "api/api.hpp"
#include "http/access_log.hpp"
#include "http/harness.hpp"
#include "http/pipeline.hpp"
#include "http/response.hpp"
#include "net/async.hpp"
#include "store/postgres.hpp"
#include "store/redis.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace vask::http {
namespace {

using namespace std::chrono_literals;
using test::HTTPClient;
using test::LogCapture;
using test::RawConnection;
using test::TestServer;

// The service's pipeline (access log, router) over the service's route table.
struct ServicePipeline {
  // The lambda from make() reads this through `this`, so the object has to outlive the server's
  // construction. The tests declare it before their TestServer, which also makes it the later of
  // the two to be destroyed.
  config::HTTPConfig cfg;
  // The tests here take the default, so rate limiting does not affect the many requests they send
  // from one address.
  explicit ServicePipeline(bool rateLimit = false) { cfg.rateLimit.enabled = rateLimit; }
  // Returns a factory and not a handler: the pipeline needs the blocking pool and the I/O executor
  // of a runtime, which the TestServer supplies when it calls the factory.
  std::function<HandlerPtr(net::Runtime&)> make() {
    return [this](net::Runtime& rt) {
      api::Services services;
      // The stores are not connected and `registration` is left unset, so the tests use just those
      // routes and answers that need neither.
      services.pcLogin = std::make_shared<accounts::PCLogin>(
          std::make_shared<store::Redis>(config::RedisConfig{}),
          std::make_shared<store::Postgres>(config::PostgresConfig{}), rt.blocking(), Context::background(), 0);
      return NewPipeline(api::NewMux(std::move(services)), cfg, rt.io().get_executor());
    };
  }
};

TEST(Server, AnswersTheRouteTableOverTheWire) {
  ServicePipeline p;
  TestServer srv(p.make());
  HTTPClient c("127.0.0.1", srv.port());

  auto r = c.get("/health");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("Content-Length"), "2");
  // The request id is 32 lowercase hexadecimal digits.
  EXPECT_TRUE(std::regex_match(r->header("X-Request-Id"), std::regex("^[0-9a-f]{32}$")));

  r = c.request("HEAD", "/health");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // HEAD reports the length that GET would send, "ok" being 2 bytes, while the body itself is left
  // out.
  EXPECT_EQ(r->header("Content-Length"), "2");

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* header;
    const char* value;
  };
  const Case cases[] = {
      {"POST", "/health", 405, "Allow", "GET, HEAD"},
      {"GET", "/v1/register", 405, "Allow", "POST"},
      {"GET", "/health/", 404, "Content-Type", "text/plain; charset=utf-8"},
      {"GET", "/v2/x", 404, "X-Content-Type-Options", "nosniff"},
      {"GET", "//health", 301, "Location", "/health"},
      {"GET", "/./health", 301, "Location", "/health"},
      {"POST", "/v1/pc/login", 400, "Content-Type", "application/json; charset=utf-8"},
  };
  // All cases go through one client, and each row checks the one header that is telling for its
  // status. The request id is expected on the router's own 301, 404 and 405 answers too, since the
  // pipeline wraps the router. The client hands a redirect back as it is, so the 301 stays
  // visible.
  for (const auto& k : cases) {
    r = c.request(k.method, k.target);
    ASSERT_TRUE(r) << k.target << ": " << r.error().text();
    EXPECT_EQ(r->status, k.status) << k.target;
    EXPECT_EQ(r->header(k.header), k.value) << k.target;
    EXPECT_FALSE(r->header("X-Request-Id").empty()) << k.target;
  }
  r = c.request("POST", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Method Not Allowed\n");
  r = c.get("/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "404 page not found\n");
}

TEST(Server, ServesTheOpenAPIDocumentByteForByte) {
  ServicePipeline p;
  TestServer srv(p.make());
  HTTPClient c("127.0.0.1", srv.port());
  auto a = c.get("/openapi.json");
  auto b = c.get("/openapi.json");
  // Both results are dereferenced below, so either one failing must stop the test.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(a->body, api::embeddedOpenAPI());
  // The length is compared with the bytes received, so a truncated document cannot pass.
  EXPECT_EQ(a->header("Content-Length"), std::to_string(a->body.size()));
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  // The answer is the peer address with its port. A second connection open beside the first would
  // have another port, so the bodies show whether a connection was reused.
  auto echoPeer = handlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    (void)w.Write(r.remoteAddr);
    co_return;
  });
  TestServer srv(echoPeer);
  HTTPClient c("127.0.0.1", srv.port());
  auto a = c.get("/a");
  auto b = c.get("/b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body);  // same peer address: one connection
  EXPECT_TRUE(a->body.starts_with("127.0.0.1:"));

  RawConnection raw(srv.port());
  // Both requests go out in one write, so the second is waiting before the first is answered. Its
  // "Connection: close" ends the stream, which lets readAll finish without using up its time.
  raw.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto all = raw.readAll(5s);
  auto first = all.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << all;
  // The search resumes just past the first status line, so a hit here is the second answer.
  EXPECT_NE(all.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << all;
}

TEST(Server, RefusesAHeaderBlockOverOneMebibyte) {
  TestServer srv(handlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (void)w.Write("ok");
    co_return;
  }));
  RawConnection raw(srv.port());
  std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n";
  // 32 fields of 64 KiB make 2 MiB, twice the limit, while the number of fields stays far below
  // 100, the limit tested separately. It is therefore the size that is refused.
  for (int i = 0; i < 32; ++i) req += "X-Filler-" + std::to_string(i) + ": " + std::string(64 * 1024, 'a') + "\r\n";
  req += "\r\n";
  raw.send(req);
  raw.shutdownWrite();
  auto answer = raw.readAll(10s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer.substr(0, 100);

  // A large header block under the limit is fine.
  HTTPClient c("127.0.0.1", srv.port());
  test::HeaderList big;
  // 14 fields of 64,000 bytes are 896,000 bytes, which with their names still fit in 1,048,576.
  for (int i = 0; i < 14; ++i) big.emplace_back("X-Big-" + std::to_string(i), std::string(64000, 'b'));
  auto r = c.get("/health", big);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
}

TEST(Server, RefusesAHeaderWithTooManyFields) {
  TestServer srv(handlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (void)w.Write("ok");
    co_return;
  }));
  // A header of `fields` fields in all (Host and Connection included), then `more` lines.
  auto request = [](int fields, const std::string& more = "") {
    std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // Host and Connection are already two fields, so counting starts at 2: request(100) adds X-F2
    // to X-F99, which is 98 more and 100 in all.
    for (int i = 2; i < fields; ++i) req += "X-F" + std::to_string(i) + ": v\r\n";
    return req + more + "\r\n";
  };
  std::string empties;
  // Each line is 4 bytes, so 200,000 of them take 800,000 bytes. That is under the one mebibyte
  // size limit, which leaves the field count as the reason for the refusal.
  for (int i = 0; i < 200'000; ++i) empties += "a:\r\n";
  struct Case {
    std::string request;
    const char* answer;
  };
  // The limit is inclusive: 100 fields are served and 101 are refused.
  const Case cases[] = {
      {request(100), "HTTP/1.1 200 OK\r\n"},
      {request(101), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // Empty fields by the hundred thousand (under the size limit), with a declared body that
      // never comes: refused as soon as the header is read, not held while the body is awaited.
      {request(2, "Content-Length: 10\r\n" + empties), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection raw(srv.port());
    raw.send(c.request);
    // Waiting for the close first means the answer is complete when it is read. The accepted
    // request closes because it asks to; the refused ones are closed by the server.
    EXPECT_TRUE(raw.waitClosed(10s));
    EXPECT_TRUE(raw.received().starts_with(c.answer)) << raw.received().substr(0, 100);
  }
}

TEST(Server, RefusesConnectionsBeyondItsLimit) {
  config::HTTPConfig cfg;
  // The default is checked before it is lowered to 2, a number the test can reach with a few
  // sockets.
  EXPECT_EQ(NewServerOptions(cfg).maxConnections, 10'000u);
  cfg.maxConnections = 2;
  auto opts = NewServerOptions(cfg);
  opts.readHeaderTimeout = 1min;  // the silent connections stay
  LogCapture logs;
  TestServer srv(handlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                   (void)w.Write("ok");
                   co_return;
                 }),
                 opts);
  const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Held by pointer so that the test can close it part way through with reset().
  auto first = std::make_unique<RawConnection>(srv.port());
  RawConnection second(srv.port());
  // A client's connect can succeed before the server has accepted the connection. Without this
  // wait the third could arrive while fewer than two are counted.
  ASSERT_TRUE(test::eventually([&] { return srv.server().connections() == 2; }));

  // One more is closed at once, without an answer, and said so.
  RawConnection third(srv.port());
  EXPECT_TRUE(third.waitClosed(10s));
  EXPECT_EQ(third.received(), "");
  const auto refusals = [&] { return logs.withMessage("HTTP connection refused: too many connections"); };
  ASSERT_TRUE(test::eventually([&] { return !refusals().empty(); }));  // written after the close
  auto recs = refusals();
  // One refused connection gives one record, with a count of 1.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(test::stringField(recs[0], "level"), "warn");
  EXPECT_EQ(test::field(recs[0], "max"), "2");
  EXPECT_EQ(test::field(recs[0], "count"), "1");

  // The connections it holds are served; once they have ended there is room again.
  ASSERT_TRUE(second.send(get));
  // The request carries "Connection: close", so serving it also gives back this connection's
  // place.
  EXPECT_TRUE(second.readAll(10s).starts_with("HTTP/1.1 200 OK\r\n"));
  first.reset();
  // The server notices a closed socket in its own time, so the count is polled. Zero means that
  // both places are free again.
  ASSERT_TRUE(test::eventually([&] { return srv.server().connections() == 0; }));
  RawConnection fourth(srv.port());
  ASSERT_TRUE(fourth.send(get));
  EXPECT_TRUE(fourth.readAll(10s).starts_with("HTTP/1.1 200 OK\r\n"));
}

// One address holding many connections leaves room for the others; a trusted proxy, which
// carries many clients, is not held to one client's share. Off unless configured.
TEST(Server, RefusesConnectionsBeyondThePerAddressLimitButNotFromTrustedProxies) {
  config::HTTPConfig cfg;
  // Zero means no limit for each address, so a configuration that does not mention it behaves as
  // if there were none.
  EXPECT_EQ(NewServerOptions(cfg).maxConnectionsPerPeer, 0u);
  cfg.maxConnectionsPerPeer = 2;
  cfg.trustedProxies = std::vector<std::string>{"127.0.0.3/32"};
  auto opts = NewServerOptions(cfg);
  opts.readHeaderTimeout = 1min;  // the silent connections stay
  LogCapture logs;
  TestServer srv(handlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                   (void)w.Write("ok");
                   co_return;
                 }),
                 opts);
  const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Uses the connection up: the request asks for a close and readAll runs to the end of the
  // stream. A served connection then no longer counts against its address.
  auto served = [&](RawConnection& c) { return c.send(get) && c.readAll(10s).starts_with("HTTP/1.1 200 OK\r\n"); };
  auto first = std::make_unique<RawConnection>(srv.port(), "127.0.0.1");
  RawConnection second(srv.port(), "127.0.0.1");
  ASSERT_TRUE(test::eventually([&] { return srv.server().connections() == 2; }));

  RawConnection third(srv.port(), "127.0.0.1");
  EXPECT_TRUE(third.waitClosed(10s));
  EXPECT_EQ(third.received(), "");
  const auto refusals = [&] {
    return logs.withMessage("HTTP connection refused: too many connections from one address");
  };
  ASSERT_TRUE(test::eventually([&] { return !refusals().empty(); }));
  // The record names the address without a port, since the limit is counted over the connections
  // of one address.
  EXPECT_EQ(test::stringField(refusals()[0], "addr"), "127.0.0.1");
  EXPECT_EQ(test::field(refusals()[0], "max"), "2");

  // Another address, and the proxy with more than the limit, are served meanwhile.
  RawConnection other(srv.port(), "127.0.0.2");
  EXPECT_TRUE(served(other));
  std::vector<std::unique_ptr<RawConnection>> proxied;
  // The three are opened before any is served, so the proxy holds more than 2 at once. Serving
  // each as it was opened would not test the exemption.
  for (int i = 0; i < 3; ++i) proxied.push_back(std::make_unique<RawConnection>(srv.port(), "127.0.0.3"));
  for (auto& c : proxied) EXPECT_TRUE(served(*c));

  // Once one of its connections has ended, the address has room again.
  first.reset();
  // The other address's connection and the proxied ones ended when they were served, so the one
  // left is `second`.
  ASSERT_TRUE(test::eventually([&] { return srv.server().connections() == 1; }));
  RawConnection again(srv.port(), "127.0.0.1");
  // `second` is still open here, so this connection takes the address's other place.
  EXPECT_TRUE(served(again));
  EXPECT_TRUE(served(second));
}

TEST(Server, BoundsTheRequestBody) {
  // Written by the handler on a server thread and read by the test, hence atomic. They are
  // declared before the server because the handler refers to them for as long as it lives.
  std::atomic<std::int64_t> seenLength{0};
  std::atomic<std::size_t> seenBody{0};
  auto router = std::make_shared<Router>();
  router->handle("POST /echo", handlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
                   seenLength = r.contentLength;
                   seenBody = r.body.size();
                   (void)w.Write(std::to_string(r.body.size()));
                   co_return;
                 }));
  // The router sits inside the access log here, and it is the router that turns an oversized body
  // into the JSON 413.
  TestServer srv(HTTPAccessLog(router));
  HTTPClient c("127.0.0.1", srv.port());

  // The limit is inclusive: a body of 1,048,576 bytes is accepted, and one byte more is refused
  // below.
  auto r = c.request("POST", "/echo", {}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(1 << 20));

  r = c.request("POST", "/echo", {}, std::string((1 << 20) + 1, 'x'));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "{\"error\":\"request body too large\"}\n");
  // The connection is not reused after a refusal; leftover bytes of the body could otherwise be
  // taken for the next request.
  EXPECT_FALSE(r->keepAlive);

  // A declared length over the limit is refused without waiting for the body.
  RawConnection raw(srv.port());
  // Not one of the 5,000,000 declared bytes is sent, so a server that waited for them would not
  // close in time.
  raw.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
  EXPECT_TRUE(raw.waitClosed(10s));
  EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 413 ")) << raw.received();

  // Chunked bodies (the client sends the body as one chunk): the length is unknown (-1) and the
  // same limit applies.
  r = c.request("POST", "/echo", {{"Transfer-Encoding", "chunked"}}, std::string(600 * 1024, 'c'));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // 600 KiB is 614,400 bytes, under the limit. The handler sees -1 as the length but the whole
  // body, so code that needs the size must take it from the body.
  EXPECT_EQ(seenLength.load(), -1);
  EXPECT_EQ(seenBody.load(), 600u * 1024);
  // 1200 KiB is 1,228,800 bytes. There is no declared length to go by, so the limit has to be
  // applied to what is received.
  r = c.request("POST", "/echo", {{"Transfer-Encoding", "chunked"}}, std::string(1200 * 1024, 'c'));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 413);
}

TEST(Server, FramesAnswersItselfAndKeepsHandlerHeadersFromInjecting) {
  TestServer srv(handlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Framing belongs to the server: this length and the transfer encoding below are discarded,
    // and "body" goes out with Content-Length 4.
    w.Header().set("Content-Length", "999");
    w.Header().set("Transfer-Encoding", "chunked");
    // CR and LF each become a space, so the value arrives as "a  X-Injected: 1" on one line and no
    // second header appears.
    w.Header().set("X-Echo", "a\r\nX-Injected: 1");
    // A space is not allowed in a field name, so this header is left out of the answer altogether.
    w.Header().set("Bad Name", "x");
    if (r.path == "/empty") {
      // A 204 has no body: the text written next is discarded and no Content-Length is sent.
      w.WriteHeader(204);
      (void)w.Write("dropped");
    } else {
      (void)w.Write("body");
    }
    co_return;
  }));
  RawConnection raw(srv.port());
  // The requests are pipelined on one connection. The HTTP/1.0 one must come last, since its
  // answer closes the connection and lets readAll end.
  raw.send(
      "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /x HTTP/1.0\r\n\r\n");
  auto all = raw.readAll(5s);
  const std::string first =
      "HTTP/1.1 200 OK\r\nX-Echo: a  X-Injected: 1\r\nContent-Length: 4\r\n\r\nbody"
      "HTTP/1.1 204 No Content\r\nX-Echo: a  X-Injected: 1\r\n\r\n"
      // HTTP/1.0 without keep-alive: answered, then closed.
      "HTTP/1.1 200 OK\r\nX-Echo: a  X-Injected: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
  // The whole stream is compared, so an extra header, a changed order or a stray body byte in any
  // of the three answers fails the test.
  EXPECT_EQ(all, first);

  RawConnection keep(srv.port());
  keep.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // Staying open is the expected result. The 300 ms also give the answer time to arrive before it
  // is inspected.
  EXPECT_FALSE(keep.waitClosed(300ms));
  EXPECT_NE(keep.received().find("Connection: keep-alive\r\n"), std::string::npos) << keep.received();
}

TEST(Server, AnswersMalformedRequestsWith400) {
  // This handler writes nothing, so a 400 can come from nowhere but the server's own parsing.
  TestServer srv(handlerFunc([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }));
  // In turn: a line that is no request line, an invalid percent escape, and a target without a
  // leading slash. Each one also ends the connection.
  for (const char* bad :
       {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET relative HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    RawConnection raw(srv.port());
    raw.send(bad);
    EXPECT_TRUE(raw.waitClosed(5s)) << bad;
    EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 400 Bad Request")) << bad << " -> " << raw.received();
  }
}

TEST(Server, DropsSlowAndIdleClients) {
  ServerOptions opts;
  // Short limits keep the test quick, while the waits of 10 s below leave room for a slow machine.
  opts.readHeaderTimeout = 300ms;
  opts.idleTimeout = 300ms;
  TestServer srv(handlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                   (void)w.Write("ok");
                   co_return;
                 }),
                 opts);

  // A header that does not complete in time: closed without an answer.
  RawConnection slow(srv.port());
  // The blank line that ends a header is missing, so the server keeps waiting until its time for
  // reading the header runs out.
  slow.send("GET /health HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.waitClosed(10s));
  EXPECT_EQ(slow.received(), "");

  // A silent new connection is dropped the same way.
  RawConnection silent(srv.port());
  EXPECT_TRUE(silent.waitClosed(10s));

  // A kept-alive connection that stays idle is closed after its answer.
  RawConnection idle(srv.port());
  // The request does not ask for a close, so it is the idle limit that ends the connection after
  // the answer.
  idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.waitClosed(10s));
  EXPECT_TRUE(idle.received().starts_with("HTTP/1.1 200 OK")) << idle.received();
}

TEST(Server, ShutdownLetsRequestsInFlightFinishAndClosesIdleConnections) {
  std::atomic<bool> started{false};
  auto router = std::make_shared<Router>();
  router->handle("GET /slow", handlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                   started = true;
                   // The timer suspends the coroutine without blocking its thread, so the server
                   // can go on with the shutdown while this request is in flight.
                   asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
                   co_await t.async_wait(asio::use_awaitable);
                   (void)w.Write("done");
                 }));
  router->handle("GET /fast", handlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                   (void)w.Write("fast");
                   co_return;
                 }));
  TestServer srv(router);

  HTTPClient idle("127.0.0.1", srv.port());
  // This leaves a connection open with nothing in flight. It is the idle one that Shutdown has to
  // close by itself.
  ASSERT_TRUE(idle.get("/fast"));
  ASSERT_TRUE(idle.connected());

  // Starts out as a failure, so a request that was not made cannot pass for a success.
  Result<test::HTTPResponse> slow = fail("not run");
  // get() blocks until the answer comes, so it needs a thread of its own while the test calls
  // Shutdown.
  std::thread client([&] {
    HTTPClient c("127.0.0.1", srv.port());
    slow = c.get("/slow");
  });
  while (!started) std::this_thread::sleep_for(5ms);

  // 10 s is far more than the handler's 500 ms, so the shutdown should end because the work is
  // done and not because time ran out.
  auto [ctx, cancel] = Context::background().withTimeout(10s);
  EXPECT_TRUE(srv.server().Shutdown(ctx));
  cancel();
  // The thread writes `slow` without a lock, so it must be joined before the result is read.
  client.join();
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->body, "done");
  // The answer itself tells the client that the connection will not be reused.
  EXPECT_FALSE(slow->keepAlive);
  // Zero covers the idle connection as well as the one that was just answered.
  EXPECT_EQ(srv.server().connections(), 0u);

  // Not accepting any more.
  HTTPClient late("127.0.0.1", srv.port());
  EXPECT_FALSE(late.get("/fast"));
}

TEST(Server, ShutdownDropsWhatIsLeftAtTheDeadline) {
  std::atomic<bool> started{false};
  std::atomic<bool> sawCancel{false};
  TestServer srv(handlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    started = true;
    co_await net::waitDone(r.ctx);  // a handler that only ends when its request is cancelled
    // Reached after the wait on the request's context ends, so it records that dropping the
    // connection also cancelled the handler.
    sawCancel = r.ctx.done();
    (void)w.Write("late");
  }));
  Result<test::HTTPResponse> stuck = fail("not run");
  std::thread client([&] {
    HTTPClient c("127.0.0.1", srv.port());
    stuck = c.get("/stuck");
  });
  while (!started) std::this_thread::sleep_for(5ms);
  // The handler does not finish by itself, so these 200 ms are bound to run out and Shutdown must
  // report the deadline.
  auto [ctx, cancel] = Context::background().withTimeout(200ms);
  auto st = srv.server().Shutdown(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Deadline)) << st.error().text();
  // The join can return because dropping the connection makes the client's get() fail.
  client.join();
  EXPECT_FALSE(stuck);  // no answer: the connection was dropped
  // The handler may still be waking up when Shutdown returns, so the flag is polled for up to 200
  // times 10 ms, or 2 s.
  for (int i = 0; i < 200 && !sawCancel; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sawCancel);
}

TEST(Server, HandlersOffloadBlockingWorkAndResumeOnTheirConnection) {
  std::atomic<bool> ranElsewhere{false};
  std::atomic<bool> backOnConnection{false};
  TestServer srv([&](net::Runtime& rt) {
    // `rt` is captured as a reference to the runtime itself, because the handler runs after the
    // factory has returned.
    return handlerFunc([&, &rt = rt](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Taken before the offload suspends the coroutine, so it is the thread the connection was
      // running on.
      auto io = std::this_thread::get_id();
      auto worker = co_await net::offload(rt.blocking(), [] { return std::this_thread::get_id(); });
      ranElsewhere = worker != io;
      // Executors are compared and not threads: an executor may be run by several threads, so a
      // different thread id after the wait would prove nothing.
      backOnConnection = (co_await asio::this_coro::executor) == ex;
      (void)w.Write("offloaded");
    });
  });
  HTTPClient c("127.0.0.1", srv.port());
  auto r = c.get("/x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "offloaded");
  EXPECT_TRUE(ranElsewhere);
  EXPECT_TRUE(backOnConnection);
}

TEST(Listen, OpensOrSaysWhy) {
  net::Runtime rt(1, 1);
  // Port 0 lets the system pick a free port, and port() reports which one it was.
  auto a = Listen(rt.io(), "127.0.0.1:0");
  ASSERT_TRUE(a) << a.error().text();
  auto port = std::to_string(a->port());

  // `a` is still listening, so the same port must be refused. The text names the address and the
  // step that failed.
  auto busy = Listen(rt.io(), "127.0.0.1:" + port);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "listen tcp 127.0.0.1:" + port + ": bind: Address already in use");

  const std::pair<const char*, const char*> bad[] = {
      {"nonsense", "listen tcp nonsense: missing port in address"},
      {"1:2:3", "listen tcp 1:2:3: too many colons in address"},
      {"[::1", "listen tcp [::1: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port"},
  };
  for (auto [addr, want] : bad) {
    auto r = Listen(rt.io(), addr);
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().text(), want);
  }
  // Just the prefix is compared here, as the reason differs by case. 99999 is above 65535 and must
  // not wrap round to 34463, and an empty port must not be read as port 0.
  for (const char* addr : {"127.0.0.1:99999", "127.0.0.1:", "127.0.0.1:no-such-service"}) {
    auto r = Listen(rt.io(), addr);
    ASSERT_FALSE(r) << addr << " listened on " << r->port();
    EXPECT_TRUE(r.error().text().starts_with("listen tcp " + std::string(addr) + ": ")) << r.error().text();
  }

  // ":port" listens on every interface, loopback included.
  auto any = Listen(rt.io(), ":0");
  ASSERT_TRUE(any) << any.error().text();
  RawConnection conn(any->port());
  (void)conn;
}

TEST(Server, LogsItsStart) {
  LogCapture logs;
  net::Runtime rt(2, 1);
  auto ln = Listen(rt.io(), "127.0.0.1:0");
  ASSERT_TRUE(ln);
  Server s(rt.io(), handlerFunc([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }));
  // The logged address is the text given here and not the one the listener is bound to. The suffix
  // makes the two differ, so the check on "addr" can tell them apart.
  s.Serve(std::move(*ln), "127.0.0.1:0-configured");
  // The record may be written after Serve returns, so it is awaited for up to 500 times 2 ms, or 1
  // s.
  for (int i = 0; i < 500 && logs.count("HTTP server started") == 0; ++i) std::this_thread::sleep_for(2ms);
  auto recs = logs.withMessage("HTTP server started");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(test::stringField(recs[0], "addr"), "127.0.0.1:0-configured");
  EXPECT_EQ(test::stringField(recs[0], "level"), "info");
  auto [ctx, cancel] = Context::background().withTimeout(5s);
  EXPECT_TRUE(s.Shutdown(ctx));
  cancel();
  // A shutdown that was asked for must not be reported as an unexpected stop, so this is checked
  // after Shutdown has returned.
  EXPECT_EQ(logs.count("HTTP server stopped unexpectedly"), 0u);
}

}  // namespace
}  // namespace vask::http
