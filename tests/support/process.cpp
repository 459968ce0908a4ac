/*
 * Runs the server binary as a child process in its own temporary directory, with stdout and stderr
 * redirected to files there, and polls it for exit or log messages. The exit status is collected
 * once and cached; the other methods consult that cache, because a collected pid may be reused by
 * the system and must not be signalled. Output is read from the file anew on each call.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/log_capture.hpp"

extern char** environ;

namespace vask::test {

ServerProcess::ServerProcess(std::optional<std::string> config, std::vector<std::pair<std::string, std::string>> env) {
  char tmpl[] = "/tmp/vask-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (config) {
    std::filesystem::create_directories(dir_ + "/config");
    std::ofstream(dir_ + "/config/prod.yaml") << *config;
  }

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool overridden = false;
    // Comparing with the "=" included keeps an override of PORT from also dropping PORT_RANGE.
    for (auto& [k, v] : env) overridden |= kv.starts_with(k + "=");
    if (!overridden) envStrings.emplace_back(kv);
  }
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, since growing the vector would move the
  // strings and leave them dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Applied in the child before the binary starts, so the server finds config/prod.yaml relative
  // to its working directory.
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string bin = VASK_SERVER_BINARY;
  char* argv[] = {bin.data(), nullptr};
  if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    throw std::runtime_error("cannot start " + bin);
  }
  posix_spawn_file_actions_destroy(&fa);
}

ServerProcess::~ServerProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child, so no zombie remains and the process is gone before its directory
    // is removed.
    waitExit(std::chrono::seconds(5));
  }
  removeTestDir(dir_);
}

void removeTestDir(const std::string& dir) {
  if (std::getenv("VASK_KEEP_TEST_DIRS") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool ServerProcess::running() {
  if (status_) return false;
  // A zero time-out makes waitExit check exactly once without sleeping, and caches the status if
  // the child has ended.
  return !waitExit(std::chrono::milliseconds(0)).has_value();
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    auto r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit codes stay non-negative and signals become negative: exit(3) gives 3, a kill by
      // SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ServerProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::string ServerProcess::output() const {
  std::ifstream in(dir_ + "/stdout.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ServerProcess::outputLines() const {
  std::vector<std::string> lines;
  std::istringstream in(output());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool ServerProcess::waitForMessage(std::string_view message, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& l : outputLines()) {
      // A line caught half-written does not parse and yields an empty string; the next pass reads
      // the file again and sees it whole.
      if (stringField(l, "message") == message) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Binds to port 0 and asks which port the system assigned. The socket is closed before returning,
// so the port is not reserved for the caller.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace vask::test
