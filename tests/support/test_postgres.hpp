// A private PostgreSQL 15 cluster for one test, as tools/devstack starts the shared one: initdb
// under the `postgres` system user (PostgreSQL refuses to run as root) in a temporary directory,
// a server on a free loopback port, and a login role with a database of its own. A test can stop
// it abruptly and start it again while the service under test keeps running.
//
//   TestPostgres pg;                      // starts at once; throws std::runtime_error when it cannot
//   ... configYaml({{"postgresql.address", "\"" + pg.address() + "\""}, ...}) ...
//   pg.crash();  ... pg.start();          // same port, same data
//
// Commits are acknowledged only once written (synchronous_commit stays on), so an abrupt stop
// loses no committed transaction; fsync is off (the machine does not crash under a test).
// The binaries are taken from PGBIN, else /usr/lib/postgresql/15/bin.
// Not thread-safe: one test thread drives it.
#pragma once

#include <string>

namespace vask::test {

class TestPostgres {
 public:
  TestPostgres();
  // Stops the server at once and removes its directory (kept when VASK_KEEP_TEST_DIRS is set).
  ~TestPostgres();
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;

  // Starts the server again on the same port and returns once it accepts connections; does
  // nothing while running. Throws std::runtime_error (with the server's log) when it cannot.
  void start();
  // Abrupt stop (pg_ctl stop -m immediate): every server process ends without a clean-up, as in a
  // crash; the next start runs crash recovery.
  void crash();
  bool running() const { return running_; }

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  std::string user() const { return "vask"; }
  std::string password() const { return "vask-test-pg-password"; }
  std::string db() const { return "vask"; }
  // A libpq connection string for the login role over TCP.
  std::string conninfo() const;
  const std::string& dir() const { return dir_; }
  std::string log() const;  // the server's log so far, for failure messages

 private:
  std::string dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace vask::test
