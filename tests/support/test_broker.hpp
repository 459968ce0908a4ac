// A private development broker for one test: Debian's Mosquitto with the project's plugin
// (tools/devstack/broker/) on free loopback ports, in its own temporary directory.
//
//   TestBroker broker({.iterations = 1000});        // starts at once; throws when it cannot
//   connect(broker.address(), broker.options().username, broker.options().password);
//   broker.stop();  ... broker.start();             // same ports, same accounts
//
// The plugin and vask-broker-passwd are taken from VASK_BROKER_PLUGIN / VASK_BROKER_CLI when
// set, else from this build tree; the broker from VASK_MOSQUITTO, else /usr/sbin/mosquitto.
// start(), stop(), kill() and running() may be called from different threads (a test's own
// thread and a callback of the code under test): they take turns.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/services.hpp"

namespace vask::test {

struct TestBrokerOptions {
  // The service's SCRAM-SHA-512 account.
  std::string username = "vask-service";
  std::string password = "vask-test-mqtt-password";
  // Iteration count of that account, advertised as it is: below 4096 makes the broker one that
  // standard clients must refuse.
  int iterations = 4096;
  // Misbehaviour: a successful SCRAM login's CONNACK carries no server-final message.
  bool noServerFinal = false;
  // Misbehaviour: the server-final message carries a wrong server signature.
  bool badServerSignature = false;
  // The account API (EMQX management API stand-in).
  std::string apiKey = "vask-test-api-key";
  std::string apiSecret = "vask-test-api-secret";
  std::string authnId = "password_based:built_in_database";
};

class TestBroker {
 public:
  // Writes the configuration (ports chosen here and kept for the broker's life) and starts.
  // Throws std::runtime_error (with the broker's log) when the broker does not come up.
  explicit TestBroker(TestBrokerOptions options = {});
  // Stops the broker and removes its directory (kept when VASK_KEEP_TEST_DIRS is set).
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // Starts the broker again after stop()/kill(), on the same ports with the same accounts, and
  // returns once both ports accept connections. Throws std::runtime_error (with the broker's log)
  // when it does not come up within 10 seconds; does nothing while running.
  void start();
  // Graceful stop (SIGTERM; SIGKILL after 5 seconds). Connected clients see the connection end.
  void stop();
  // Abrupt loss (SIGKILL).
  void kill();
  bool running();

  const TestBrokerOptions& options() const { return options_; }
  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  int apiPort() const { return apiPort_; }
  std::string apiAddress() const;  // "http://127.0.0.1:<port>"
  const std::string& dir() const { return dir_; }
  std::string log() const;  // the broker's log so far, for failure messages
  // Its addresses and credentials in the form of the shared broker's settings (brokerEnv()).
  BrokerEnv settings() const;

  static std::string pluginPath();
  static std::string cliPath();

 private:
  TestBrokerOptions options_;
  std::string dir_;
  int port_ = 0;
  int apiPort_ = 0;
  // Held across a whole start, stop or kill: a start from another thread waits until a kill
  // has reaped the old process, instead of the kill forgetting the new one.
  std::recursive_mutex mu_;
  int pid_ = -1;
};

// Runs vask-broker-passwd with `args`, writing `input` to its standard input; returns its
// standard output without the final line feed. Throws std::runtime_error when it fails.
std::string runBrokerCli(const std::vector<std::string>& args, const std::string& input);

}  // namespace vask::test
