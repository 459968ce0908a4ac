/*
 * Runs a throwaway PostgreSQL server by calling its command-line tools one at a time and waiting
 * for each. The constructor runs initdb, picks a port, starts the server and creates the role and
 * database in that order, since each step builds on the one before. Data, socket and both logs
 * share one directory, so a stop and a new start find the same cluster. Error messages carry the
 * log text, which would otherwise go with the directory when set-up fails.
 */
#include "support/test_postgres.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace vask::test {

namespace {

std::string pgBin(const std::string& tool) {
  const char* dir = std::getenv("PGBIN");
  return std::string(dir && *dir ? dir : "/usr/lib/postgresql/15/bin") + "/" + tool;
}

// A missing or empty file gives an empty string, so logs can be asked for before they exist. The
// peek is there because streaming an empty buffer would set the failbit on ss.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  if (in && in.peek() != std::ifstream::traits_type::eof()) ss << in.rdbuf();
  return ss.str();
}

// Runs a PostgreSQL tool to its end, as the `postgres` user when we are root, with its output
// appended to `logPath`; returns its exit status (-1 when it could not be started).
int runTool(std::vector<std::string> args, const std::string& logPath) {
  // The -- ends runuser's own options, so flags such as -D reach the tool. This must come before
  // argv is built, which keeps raw pointers into the strings of args.
  if (::geteuid() == 0) args.insert(args.begin(), {"runuser", "-u", "postgres", "--"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal has no exit status and gives -1 too, so callers need only compare
  // with 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TestPostgres::TestPostgres() {
  char tmpl[] = "/tmp/vask-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) throw std::runtime_error("no postgres user to run PostgreSQL as");
    (void)::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid);
  }
  try {
    const auto tools = dir_ + "/tools.log";
    if (runTool({pgBin("initdb"), "-D", dir_ + "/data", "-U", "postgres", "--auth-local=trust",
                 "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"},
                tools) != 0) {
      throw std::runtime_error("initdb failed:\n" + readAll(tools));
    }
    port_ = freePort();
    start();
    // The -h value begins with a slash, so psql connects through the socket that start() places in
    // dir_, where local trust asks for no password. Each statement has its own -c because CREATE
    // DATABASE cannot run inside a transaction, and statements in one -c would share one.
    if (runTool({pgBin("psql"), "-h", dir_, "-p", std::to_string(port_), "-U", "postgres", "-d", "postgres", "-q", "-v",
                 "ON_ERROR_STOP=1", "-c", "CREATE ROLE " + user() + " LOGIN PASSWORD '" + password() + "'", "-c",
                 "CREATE DATABASE " + db() + " OWNER " + user()},
                tools) != 0) {
      throw std::runtime_error("creating the role and database failed:\n" + readAll(tools));
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the server is stopped
    // here before its directory goes. The error_code overload keeps a failed removal from
    // replacing the exception being rethrown.
    crash();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

TestPostgres::~TestPostgres() {
  crash();
  removeTestDir(dir_);
}

void TestPostgres::start() {
  if (running_) return;
  const auto opts = "-p " + std::to_string(port_) + " -k " + dir_ +
                    " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off";
  if (runTool(
          {pgBin("pg_ctl"), "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o", opts, "start"},
          dir_ + "/tools.log") != 0) {
    throw std::runtime_error("PostgreSQL did not start:\n" + log());
  }
  running_ = true;
}

void TestPostgres::crash() {
  if (!running_) return;
  (void)runTool({pgBin("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, dir_ + "/tools.log");
  running_ = false;
}

std::string TestPostgres::address() const {
  return host() + ":" + std::to_string(port_);
}

std::string TestPostgres::conninfo() const {
  return "host=" + host() + " port=" + std::to_string(port_) + " user=" + user() + " password=" + password() +
         " dbname=" + db() + " sslmode=disable";
}

std::string TestPostgres::log() const {
  return readAll(dir_ + "/tools.log") + readAll(dir_ + "/server.log");
}

}  // namespace vask::test
