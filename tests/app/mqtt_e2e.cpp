// The real binary and its MQTT connection: start-up against a broker that is down, and the
// DISCONNECT of a signal-driven shut-down.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <thread>

#include "support/config_yaml.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/test_broker.hpp"

namespace vask::test {
namespace {

using namespace std::chrono_literals;

// Starts the server binary and judges its MQTT connection from the outside, by exit status, its
// own log lines and the broker's log. One test points it at a port without a broker and expects a
// fatal log entry and status 1. The other lets it connect to a private broker, sends SIGTERM and
// then counts the ways in which the broker saw the client leave.
std::string yamlText(const std::string& s) {
  return "\"" + s + "\"";
}

// Counts the matches that do not overlap: the iterator walks from one to the next until it equals
// the default-constructed end iterator. A dot does not match a newline, so a pattern with ".*"
// stays within one log line.
std::size_t matches(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST(ProcessMQTT, BrokerDownAtStartUpEndsWithStatus1) {
  auto address = "127.0.0.1:" + std::to_string(freePort());
  std::map<std::string, std::string> overrides;
  overrides["mqtt5.address"] = yamlText(address);
  ServerProcess p(configYaml(overrides));
  ASSERT_EQ(p.waitExit(60s), 1) << p.output();
  auto fatal = std::string();
  // Keeps the last matching line; the string stays empty when there is none, which the assertion
  // below reports with the whole output.
  for (auto& l : p.outputLines()) {
    if (stringField(l, "message") == "failed to initialize service") fatal = l;
  }
  ASSERT_FALSE(fatal.empty()) << p.output();
  EXPECT_EQ(stringField(fatal, "level"), "fatal");
  EXPECT_TRUE(stringField(fatal, "error").starts_with("mqtt5: dial " + address + " failed: ")) << fatal;
  EXPECT_EQ(p.output().find("MQTT disconnected, start reconnect loop"), std::string::npos)
      << "the start-up connection is not retried";
}

TEST(ProcessMQTT, ShutdownEndsTheConnectionWithOneDisconnect) {
  VASK_REQUIRE_SERVICE(postgresEnv(), "PostgreSQL");
  TestBroker broker;
  std::map<std::string, std::string> overrides;
  overrides["mqtt5.address"] = yamlText(broker.address());
  overrides["mqtt5.username"] = yamlText(broker.options().username);
  overrides["mqtt5.password"] = yamlText(broker.options().password);
  ServerProcess p(configYaml(overrides));
  // Start-up is done when the process runs with its connection in place.
  auto connected = [&] {
    return matches(broker.log(), R"(New client connected from \S+ as auto-\S+ .*u'vask-service')") == 1;
  };
  // Waits for at most 300 × 50 ms = 15 s, and gives up early if the process has ended.
  for (int i = 0; i < 300 && !connected() && p.running(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(connected()) << p.output() << broker.log();
  // The broker can log the connection before the process has finished starting, so this leaves it
  // some time and then checks that it is still running.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(p.running()) << p.output();

  p.signal(SIGTERM);
  ASSERT_EQ(p.waitExit(30s), 0) << p.output();
  // The broker is stopped only after the process has exited, so its own stop cannot be what ended
  // the client's connection.
  broker.stop();
  auto log = broker.log();
  // The two wordings tell a client that sent DISCONNECT from one whose socket just closed. Exactly
  // one of the first and none of the second is wanted.
  EXPECT_EQ(matches(log, R"(Client auto-\S+ disconnected\.)"), 1u) << log;
  EXPECT_EQ(matches(log, R"(Client auto-\S+ closed its connection)"), 0u) << log;
  EXPECT_EQ(p.output().find("MQTT disconnected, start reconnect loop"), std::string::npos)
      << "shut-down is not a reason to reconnect\n"
      << p.output();
}

}  // namespace
}  // namespace vask::test
