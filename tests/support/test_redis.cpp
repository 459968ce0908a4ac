/*
 * Runs a Redis server as a direct child process, with its pid as the only record of whether it
 * runs: above 0 while it does, -1 otherwise. start() spawns the server and polls until it answers
 * an authenticated PING, so a test that gets control back can connect at once. kill() ends and
 * reaps the child, and the port picked in the constructor stays for the next start.
 */
#include "support/test_redis.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace vask::test {

namespace {

// True once the server answers PING (with its password) on the port.
bool answersPing(int port, const std::string& password) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Both commands go out in one write and the replies may come back in pieces, so the loop
    // gathers them until +PONG shows up. If it does not come, the read ends at the 1 s receive
    // timeout or a closed connection and the result is false.
    std::string cmd = "AUTH " + password + "\r\nPING\r\n";
    if (::write(fd, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size())) {
      std::string got;
      char buf[256];
      while (got.find("+PONG") == std::string::npos) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ok = got.find("+PONG") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

TestRedis::TestRedis() {
  char tmpl[] = "/tmp/vask-redis-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  port_ = freePort();
  try {
    start();
  } catch (...) {
    // start() leaves no child behind when it throws one of its own errors, so only the directory
    // needs removing here.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

TestRedis::~TestRedis() {
  kill();
  removeTestDir(dir_);
}

void TestRedis::start() {
  if (pid_ > 0) return;
  const char* fromEnv = std::getenv("VASK_REDIS_SERVER");
  std::vector<std::string> args{fromEnv && *fromEnv ? fromEnv : "redis-server",
                                "--port",
                                std::to_string(port_),
                                "--bind",
                                "127.0.0.1",
                                "--save",
                                "",
                                "--appendonly",
                                "no",
                                "--requirepass",
                                password(),
                                "--dir",
                                dir_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/redis.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // After a failed spawn the value in pid_ is unspecified, and a positive one would make
    // running() true.
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start ") + argv[0]);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int st = 0;
    // Looked at before the ping, so a server that died, for instance because its port was taken,
    // is reported with its log at once instead of after 10 s. The child is reaped at this point
    // and its pid must be forgotten, or kill() could later signal an unrelated process.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited during start-up:\n" + log());
    }
    if (answersPing(port_, password())) return;
    if (std::chrono::steady_clock::now() >= until) {
      kill();
      throw std::runtime_error("redis-server did not answer within 10 s:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TestRedis::kill() {
  // Given -1, kill(2) signals every process the caller may signal, so this guard does more than
  // skip a repeated call.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting until the process is gone frees the port for the next start() and leaves no zombie.
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::string TestRedis::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string TestRedis::log() const {
  std::ifstream in(dir_ + "/redis.log");
  std::stringstream ss;
  if (in && in.peek() != std::ifstream::traits_type::eof()) ss << in.rdbuf();
  return ss.str();
}

}  // namespace vask::test
