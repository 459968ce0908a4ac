// Runs the real vask-server binary in a fresh temporary working directory, as an operator would:
// config/prod.yaml beside it, records on standard output (captured to a file) and under ./logs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vask::test {

class ServerProcess {
 public:
  // `config`: the text of config/prod.yaml; none leaves the directory without a config.
  explicit ServerProcess(std::optional<std::string> config, std::vector<std::pair<std::string, std::string>> env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Exit status, or nothing when the process is still running after `timeout` (or died by a
  // signal: then -signal).
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  void signal(int sig);
  bool running();

  const std::string& dir() const { return dir_; }
  int pid() const { return pid_; }
  std::string output() const;  // standard output so far
  std::vector<std::string> outputLines() const;
  // Waits until a record with this message appears on standard output.
  bool waitForMessage(std::string_view message, std::chrono::milliseconds timeout) const;

 private:
  std::string dir_;
  int pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Removes a test's working directory, unless VASK_KEEP_TEST_DIRS is set (to read it afterwards).
void removeTestDir(const std::string& dir);

}  // namespace vask::test
