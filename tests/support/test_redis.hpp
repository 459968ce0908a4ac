// A private Redis server for one test, as tools/devstack starts the shared one (no persistence,
// a password) but as a child process of the test on a free loopback port, so that a test can kill
// it and start it again while the service under test keeps running.
//
//   TestRedis redis;                      // starts at once; throws std::runtime_error when it cannot
//   redis.kill();  ... redis.start();     // same port and password, empty again
//
// The server is taken from VASK_REDIS_SERVER, else redis-server on the PATH.
// Not thread-safe: one test thread drives it.
#pragma once

#include <string>

namespace vask::test {

class TestRedis {
 public:
  TestRedis();
  ~TestRedis();
  TestRedis(const TestRedis&) = delete;
  TestRedis& operator=(const TestRedis&) = delete;

  // Starts the server again on the same port; returns once it accepts connections, does nothing
  // while running. Throws std::runtime_error (with its log) when it does not come up in 10 s.
  void start();
  // Abrupt loss (SIGKILL): open connections are reset, the data is gone.
  void kill();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  std::string password() const { return "vask-test-redis-password"; }
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace vask::test
