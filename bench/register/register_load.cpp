// Registrations per second end to end (HTTP → the development broker's account API → scrypt →
// PostgreSQL) beside the scrypt-only limit of the same cores, measured in one run, with the
// latency of GET /health while the registration load runs (the I/O thread must stay free).
//
//   phase 1, scrypt only:  one thread per core hashing passwords with the service's parameters
//                          (N=16384, r=8, p=1) for the measured window: the CPU-bound ceiling.
//   phase 2, end to end:   the real vask-server (build/<preset>/src/app/vask-server) in a
//                          temporary directory with the devstack's services; C clients in closed
//                          loops POST /v1/register with fresh ids and one 2048-bit key (at a
//                          lower priority); one more client polls GET /health every 10 ms.
//
//   set -a; source /tmp/<stack>/env; set +a
//   build/release/bench/register/register_load [--seconds N] [--clients C]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ulid.hpp"
#include "crypto/crypto.hpp"
#include "support/config_yaml.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/rsa_key.hpp"
#include "support/services.hpp"

using namespace std::chrono;
using namespace vask;
using namespace vask::test;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double scryptOnly(seconds window) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  const auto start = steady_clock::now();
  for (unsigned i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        if (crypto::hashPassword("abcdefghijklmnopqrstuvwxyz012345")) done.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(window);
  stop = true;
  for (auto& t : ts) t.join();
  return static_cast<double>(done.load()) / duration<double>(steady_clock::now() - start).count();
}

// CPU time (user + system) of one process, in seconds.
double cpuOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of every process whose command name is `comm` (PostgreSQL's backends).
double cpuOfAll(const std::string& comm) {
  double total = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (auto* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream c("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(c, name);
    if (name == comm) total += cpuOf(pid);
  }
  closedir(d);
  return total;
}

int pidFromFile(const std::string& path) {
  std::ifstream in(path);
  int pid = -1;
  in >> pid;
  return pid;
}

std::string registerBody() {
  return std::string(R"({"id":")") + newID() +
         R"(","device":{"os":"android","osVersion":"14","appVersion":"1.0.0","networkType":"wifi",)"
         R"("deviceModel":"Pixel 8","deviceId":"bench-)" +
         newID() + R"(","screenWidth":"1080","screenHeight":"2400","language":"en","timezone":"UTC"}})";
}

}  // namespace

int main(int argc, char** argv) {
  int secondsArg = 10, clients = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) secondsArg = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
  }
  if (!brokerEnv() || !postgresEnv()) {
    std::fprintf(stderr, "register_load: source the devstack's env first (tools/devstack/devstack up DIR)\n");
    return 2;
  }
  const seconds window(secondsArg);

  std::printf("scrypt only (%u threads, %d s) ...\n", std::max(1u, std::thread::hardware_concurrency()), secondsArg);
  std::fflush(stdout);
  const double limit = scryptOnly(window);

  const int port = freePort();
  ServerProcess server(configYaml({{"http.address", "\"127.0.0.1:" + std::to_string(port) + "\""}}));
  if (!server.waitForMessage("HTTP server started", 30s)) {
    std::fprintf(stderr, "register_load: the server did not start:\n%s\n", server.output().c_str());
    return 1;
  }
  RSAKeyPair key(2048);
  const std::string pub = key.publicBase64();

  std::mutex mu;
  std::vector<double> regLatency, healthLatency;
  std::atomic<long> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  std::printf("end to end (%d clients, %d s) ...\n", clients, secondsArg);
  std::fflush(stdout);
  const int brokerPid = pidFromFile(env("VASK_BROKER_PIDFILE"));
  const double server0 = cpuOf(server.pid()), broker0 = brokerPid > 0 ? cpuOf(brokerPid) : 0,
               pg0 = cpuOfAll("postgres");
  const auto start = steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      // The load's own threads yield to the /health probe, so that its figure is the server's.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
      HTTPClient c("127.0.0.1", port, 30s);
      std::vector<double> mine;
      while (!stop.load()) {
        auto t0 = steady_clock::now();
        auto r = c.request("POST", "/v1/register", {{"X-Client-Public-Key", pub}}, registerBody());
        if (stop.load()) break;  // an answer after the window is not counted
        if (r && r->status == 200) {
          ok.fetch_add(1);
          mine.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        } else {
          failed.fetch_add(1);
          if (failed.load() <= 3) std::fprintf(stderr, "refused: %s\n", r ? r->body.c_str() : r.error().text().c_str());
        }
      }
      std::lock_guard lk(mu);
      regLatency.insert(regLatency.end(), mine.begin(), mine.end());
    });
  }
  ts.emplace_back([&] {
    HTTPClient c("127.0.0.1", port, 10s);
    std::vector<double> mine;
    while (!stop.load()) {
      auto t0 = steady_clock::now();
      auto r = c.get("/health");
      if (r && r->status == 200) mine.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu);
    healthLatency = std::move(mine);
  });
  std::this_thread::sleep_for(window);
  stop = true;
  const double elapsed = duration<double>(steady_clock::now() - start).count();
  const double serverCPU = cpuOf(server.pid()) - server0, brokerCPU = brokerPid > 0 ? cpuOf(brokerPid) - broker0 : 0,
               pgCPU = cpuOfAll("postgres") - pg0;
  for (auto& t : ts) t.join();

  const double rate = static_cast<double>(ok.load()) / elapsed;
  std::printf("\nscrypt-only limit      %8.1f hashes/s\n", limit);
  std::printf("registrations          %8.1f /s   (%.2fx the scrypt-only limit)\n", rate, rate / limit);
  std::printf("  latency              p50 %.1f ms   p99 %.1f ms   (%ld ok, %ld failed)\n", percentile(regLatency, 0.5),
              percentile(regLatency, 0.99), ok.load(), failed.load());
  const double n = std::max<double>(1, static_cast<double>(ok.load()));
  std::printf("  CPU per registration server %.1f ms (scrypt alone %.1f ms), broker %.1f ms, PostgreSQL %.1f ms\n",
              1000 * serverCPU / n, 1000 * std::max(1u, std::thread::hardware_concurrency()) / limit,
              1000 * brokerCPU / n, 1000 * pgCPU / n);
  // What the cores allow when the broker and PostgreSQL share them with the service.
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  const double ceiling = cores / ((serverCPU + brokerCPU + pgCPU) / n);
  std::printf("  ceiling of these cores at that CPU cost %.1f /s; measured rate %.2fx of it\n", ceiling,
              rate / ceiling);
  std::printf("GET /health under load p50 %.2f ms   p99 %.2f ms   (%zu probes)\n", percentile(healthLatency, 0.5),
              percentile(healthLatency, 0.99), healthLatency.size());
  return failed.load() == 0 ? 0 : 1;
}
