// The HTTP API of the real vask-server binary: it serves /health with request ids, shuts down on
// SIGTERM, and refuses to start when its port is taken.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/config_yaml.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/services.hpp"

namespace vask::test {
namespace {

using namespace std::chrono_literals;

// A complete configuration on the local services, with the HTTP settings of the test.
std::string config(int port, bool rateLimit) {
  // The address brings its own quotes and the flag has none, so that YAML reads the one as a
  // string and the other as a boolean.
  return configYaml({{"http.address", "\"127.0.0.1:" + std::to_string(port) + "\""},
                     {"http.rateLimit.enabled", rateLimit ? "true" : "false"}});
}

TEST(HttpE2E, ServesHealthWithRequestIdsAndStopsOnSignal) {
  VASK_REQUIRE_SERVICE(brokerEnv() && postgresEnv(), "the broker and PostgreSQL");
  const int port = freePort();
  // The limiter is on so that its start-up line can be checked, and DEBUG is set because the
  // access record of a successful request is expected at debug level.
  ServerProcess proc(config(port, true), {{"DEBUG", "true"}});
  // The port accepts connections only from this message on; a request sent earlier could be
  // refused.
  ASSERT_TRUE(proc.waitForMessage("HTTP server started", 20s)) << proc.output();

  HTTPClient c("127.0.0.1", port);
  // The spaces around the id test the trimming: " e2e-id " must come back as "e2e-id".
  auto r = c.get("/health", {{"X-Request-Id", " e2e-id "}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->header("X-Request-Id"), "e2e-id");
  // Without an id from the client the server makes one: 32 lower-case hex digits.
  r = c.get("/health");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(std::regex_match(r->header("X-Request-Id"), std::regex("^[0-9a-f]{32}$")));
  // A path that exists with another method gives 405. It is also the third request, whose access
  // record is expected at warn.
  r = c.get("/v1/register");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 405);

  proc.signal(SIGTERM);
  // Exit status 0 shows that the signal was handled, not that it killed the process. The log is
  // read after the exit, when it is complete.
  auto status = proc.waitExit(20s);
  ASSERT_TRUE(status) << proc.output();
  EXPECT_EQ(*status, 0);

  std::string started, limiter;
  std::vector<std::string> access;
  for (auto& l : proc.outputLines()) {
    auto msg = stringField(l, "message");
    if (msg == "HTTP server started") started = l;
    if (msg == "rate limiter: enabled") limiter = l;
    if (msg == "http request") access.push_back(l);
  }
  EXPECT_EQ(stringField(started, "addr"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(field(limiter, "rate"), "10");
  // One record for each of the three requests, in their order: index 0 is the one with its own id,
  // index 2 the 405.
  ASSERT_EQ(access.size(), 3u);
  EXPECT_EQ(stringField(access[0], "rid"), "e2e-id");
  EXPECT_EQ(stringField(access[0], "level"), "debug");
  EXPECT_EQ(stringField(access[2], "level"), "warn");
}

TEST(HttpE2E, ABusyPortEndsStartUp) {
  VASK_REQUIRE_SERVICE(brokerEnv() && postgresEnv(), "the broker and PostgreSQL");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the zeroed struct, so the kernel picks a free one, and getsockname below
  // tells which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket keeps the port until the server has exited. The port is thus taken during the whole
  // start-up, with no moment at which the server could bind it.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  ServerProcess proc(config(port, false));
  // No message is awaited here: the process must end by itself within the time, with status 1.
  auto status = proc.waitExit(20s);
  ::close(fd);
  ASSERT_TRUE(status) << proc.output();
  EXPECT_EQ(*status, 1);
  std::string fatal;
  for (auto& l : proc.outputLines()) {
    if (stringField(l, "message") == "failed to initialize service") fatal = l;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The whole text is compared, so each layer's prefix and the system's reason must stay as they
  // are, with the address in it twice.
  EXPECT_EQ(stringField(fatal, "error"),
            "app: http listen " + addr + " failed: listen tcp " + addr + ": bind: Address already in use")
      << proc.output();
}

}  // namespace
}  // namespace vask::test
