/*
 * Runs a private Mosquitto process for a test. The constructor derives the stored credentials
 * through the command-line tool, writes a configuration with two free ports, and calls start(),
 * which spawns the broker and waits until both ports answer. pid_ is the shared state: it is -1
 * whenever no broker is known to run, and start(), stop(), kill() and running() change it under
 * one recursive mutex. Ports, configuration and directory outlive a stop, so a later start()
 * brings back the same broker.
 */
#include "support/test_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace vask::test {

namespace {

// A variable that is set but empty counts as unset.
std::string fromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Probes a loopback port by connecting and closing at once; true means something is listening
// there, not necessarily this broker.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Exit status when the child has ended within `timeout`, else nothing.
std::optional<int> waitChild(int pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    auto r = ::waitpid(pid, &st, WNOHANG);
    // A normal exit gives its status and a signal its negative number: exit 3 gives 3, SIGKILL
    // gives -9.
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    if (r < 0 && errno == ECHILD) return -1;  // already reaped
    // The deadline is checked after waitpid, so a zero timeout still polls once and returns
    // without sleeping.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Started as root, Mosquitto drops to its own user, which must own its directory.
void giveToBrokerUser(const std::string& path) {
  // Only root may give files away, and only a Mosquitto started as root changes its user.
  if (::geteuid() != 0) return;
  const passwd* pw = ::getpwnam("mosquitto");
  if (!pw) return;
  for (auto& e : std::filesystem::recursive_directory_iterator(path)) {
    (void)::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

// The tool's answers for this process: brokers of one test binary share the stored forms of
// equal credentials instead of hashing them again.
std::string cachedCli(const std::vector<std::string>& args, const std::string& input) {
  static std::mutex mu;
  static std::map<std::pair<std::vector<std::string>, std::string>, std::string> cache;
  // Held while the tool runs, so threads asking for the same credentials wait for one result. A
  // run that throws stores nothing and is tried again on the next call.
  std::lock_guard lock(mu);
  auto key = std::make_pair(args, input);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, runBrokerCli(args, input)).first;
  return it->second;
}

}  // namespace

std::string TestBroker::pluginPath() {
  return fromEnv("VASK_BROKER_PLUGIN", VASK_BROKER_PLUGIN_PATH);
}

std::string TestBroker::cliPath() {
  return fromEnv("VASK_BROKER_CLI", VASK_BROKER_CLI_PATH);
}

std::string runBrokerCli(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2];
  // Close-on-exec leaves the child only the copies made on descriptors 0 and 1. If it inherited
  // the write end of its own input, it would never see end of file there.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string bin = TestBroker::cliPath();
  std::vector<std::string> argvStrings{bin};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argvStrings, so that vector must be complete before this loop and stay
  // unchanged until the spawn.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pid = -1;
  int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The child's pipe ends are closed here by now; an open out[1] in this process would keep the
  // read loop below from reaching end of file.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot run " + bin + " (build the vask-broker-passwd target)");
  }
  // A tool that exits before reading its input must not take the test down with SIGPIPE.
  sigset_t pipeSet, previous;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
  std::string_view rest = input;
  while (!rest.empty()) {
    auto n = ::write(in[1], rest.data(), rest.size());
    // A tool that stopped reading is not an error yet; its exit status decides further down.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in[1]);
  // A SIGPIPE raised while blocked stays pending for this thread. It is consumed here with a zero
  // timeout, because restoring the mask first would deliver it.
  timespec zero{};
  while (::sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::string output;
  char buf[4096];
  for (;;) {
    auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error(bin + " failed");
  if (output.ends_with("\n")) output.pop_back();
  return output;
}

// Prepares everything a start needs, then makes up to three attempts, each with new ports and a
// rewritten configuration.
TestBroker::TestBroker(TestBrokerOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/vask-broker-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  try {
    auto account =
        cachedCli({"scram", "-i", std::to_string(options_.iterations), options_.username}, options_.password + "\n");
    // The configuration gets the tool's stored forms of the password and the API secret, while
    // options_ keeps the plain ones for clients.
    auto secret = cachedCli({"secret"}, options_.apiSecret + "\n");
    // A port is free when chosen but may be taken before the broker binds it (tests run in
    // parallel); a start that fails for that reason is tried again on other ports.
    for (int attempt = 1;; ++attempt) {
      port_ = freePort();
      do {
        apiPort_ = freePort();
      } while (apiPort_ == port_);
      // Logs of a failed attempt must go, since the search for "in use" below reads the log text
      // carried by the exception and would match an old message.
      std::filesystem::remove(dir_ + "/mosquitto.log");
      std::filesystem::remove(dir_ + "/stdout.log");
      std::ofstream conf(dir_ + "/mosquitto.conf", std::ios::trunc);
      conf << "per_listener_settings false\n"
           << "allow_anonymous false\n"
           << "set_tcp_nodelay true\n"
           << "persistence false\n"
           << "log_dest file " << dir_ << "/mosquitto.log\n"
           << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
           << "connection_messages true\n"
           << "listener " << port_ << " 127.0.0.1\n"
           << "plugin " << pluginPath() << "\n"
           << "plugin_opt_scram_account " << account << "\n"
           << "plugin_opt_accounts_file " << dir_ << "/accounts.jsonl\n"
           << "plugin_opt_api_address 127.0.0.1\n"
           << "plugin_opt_api_port " << apiPort_ << "\n"
           << "plugin_opt_api_key " << options_.apiKey << "\n"
           << "plugin_opt_api_secret_hash " << secret << "\n"
           << "plugin_opt_authn_id " << options_.authnId << "\n"
           << "plugin_opt_test_no_server_final " << (options_.noServerFinal ? "true" : "false") << "\n"
           << "plugin_opt_test_bad_server_signature " << (options_.badServerSignature ? "true" : "false") << "\n";
      // Closing flushes the stream, so a failed write shows in its state before the broker reads
      // the file.
      conf.close();
      if (!conf) throw std::runtime_error("cannot write " + dir_ + "/mosquitto.conf");
      // Done after the configuration is written and before the start, so that the file changes
      // owner as well.
      giveToBrokerUser(dir_);
      try {
        start();
        return;
      } catch (const std::runtime_error& e) {
        // Only a taken port is worth another attempt; any other failure, or the third one, leaves
        // the loop at once.
        if (attempt == 3 || std::string_view(e.what()).find("in use") == std::string_view::npos) throw;
      }
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the directory is removed here. The
    // error_code form keeps a failed removal from replacing the original exception.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

TestBroker::~TestBroker() {
  stop();
  removeTestDir(dir_);
}

void TestBroker::start() {
  // The mutex is recursive because this method calls running() and kill() while holding it.
  std::lock_guard lk(mu_);
  if (running()) return;
  std::string bin = fromEnv("VASK_MOSQUITTO", "/usr/sbin/mosquitto");
  std::string conf = dir_ + "/mosquitto.conf";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier runs in the log across a stop and a restart.
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of descriptor 1, so that standard error goes to the same file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  char* argv[] = {bin.data(), const_cast<char*>("-c"), conf.data(), nullptr};
  int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + bin);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // The child is checked before the ports: a broker that lost its port to another process has
    // exited, yet that process could answer the probe.
    if (auto st = waitChild(pid_, std::chrono::milliseconds(0))) {
      pid_ = -1;
      throw std::runtime_error("mosquitto exited with " + std::to_string(*st) + " during start-up:\n" + log());
    }
    // The MQTT listener and the account API have separate ports, and tests may use either once
    // this returns.
    if (accepts(port_) && accepts(apiPort_)) return;
    if (std::chrono::steady_clock::now() >= until) {
      // Reaps the process and resets pid_, so a failed start leaves nothing running and start()
      // may be called again.
      kill();
      throw std::runtime_error("mosquitto did not accept connections within 10 s:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TestBroker::stop() {
  std::lock_guard lk(mu_);
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // Nothing returned means the process outlived the five seconds, so it is forced to end and then
  // reaped.
  if (!waitChild(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitChild(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

void TestBroker::kill() {
  std::lock_guard lk(mu_);
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  waitChild(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

bool TestBroker::running() {
  std::lock_guard lk(mu_);
  if (pid_ < 0) return false;
  // Also notices a broker that ended by itself: it is reaped and its pid forgotten, so a later
  // stop() or kill() cannot signal an unrelated process that got the same number.
  if (waitChild(pid_, std::chrono::milliseconds(0))) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string TestBroker::address() const {
  return host() + ":" + std::to_string(port_);
}

std::string TestBroker::apiAddress() const {
  return "http://" + host() + ":" + std::to_string(apiPort_);
}

BrokerEnv TestBroker::settings() const {
  return BrokerEnv{address(),       options_.username,  options_.password, apiAddress(),
                   options_.apiKey, options_.apiSecret, options_.authnId};
}

std::string TestBroker::log() const {
  std::stringstream ss;
  // Early output comes first, then the broker's own log; a file that does not exist yet is
  // skipped.
  for (auto* name : {"/stdout.log", "/mosquitto.log"}) {
    std::ifstream in(dir_ + name);
    // Inserting an empty file sets failbit, which would swallow the files after it.
    if (in && in.peek() != std::ifstream::traits_type::eof()) ss << in.rdbuf();
  }
  return ss.str();
}

}  // namespace vask::test
