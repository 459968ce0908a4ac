// A private plain Mosquitto (anonymous, no SCRAM) on a free loopback port, for tests of the client
// session layer. Can be stopped, restarted on the same port, paused (SIGSTOP) and resumed.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/process.hpp"

extern char** environ;

namespace vask::test {

// Owns one child process and one temporary directory; a positive pid_ means a child was started
// and not yet reaped. Copying is deleted because two owners would kill the same process and remove
// the same directory.
class PlainBroker {
 public:
  // `extra`: more lines for mosquitto.conf (e.g. "max_packet_size 1000").
  explicit PlainBroker(std::string extra = {}) : extra_(std::move(extra)) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/vask-mqtt-broker-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Mosquitto started as root drops to its own user, which writes the log here.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    port_ = freePort();
    // Comes last because start() writes both dir_ and port_ into the configuration.
    start();
  }
  ~PlainBroker() {
    stop();
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PlainBroker(const PlainBroker&) = delete;
  PlainBroker& operator=(const PlainBroker&) = delete;

  static bool available() { return ::access("/usr/sbin/mosquitto", X_OK) == 0; }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  void start() {
    if (pid_ > 0) return;
    {
      // The inner scope closes and flushes the file before the broker is spawned to read it.
      std::ofstream conf(dir_ + "/mosquitto.conf");
      conf << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << "set_tcp_nodelay true\n"
           << "persistence false\n"
           << "log_dest file " << dir_ << "/mosquitto.log\n"
           << "log_type all\n"
           << extra_ << "\n";
    }
    std::string bin = "/usr/sbin/mosquitto";
    std::string conf = dir_ + "/mosquitto.conf";
    char* argv[] = {bin.data(), const_cast<char*>("-c"), conf.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start mosquitto");
    }
    // Polls up to 200 times, 25 ms apart, so about five seconds pass before giving up.
    for (int i = 0; i < 200; ++i) {
      if (accepting()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("mosquitto did not start listening");
  }

  void stop() {
    // Makes a repeated stop() harmless. Below, SIGCONT wakes a paused broker, and waitpid reaps
    // the child before the method returns.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Lets a later start() get past its own check.
    pid_ = -1;
  }
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

  std::string log() const {
    std::ifstream in(dir_ + "/mosquitto.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  // Uses a new socket for each probe; a completed connect means the listener is up.
  bool accepting() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string extra_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vask::test
