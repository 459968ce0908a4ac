// Text optimisation round trips through the development broker: the real vask-server against an
// echo responder written with libmosquitto, with the same devices and the same load, in one run.
//
//   ours:      build/release/src/app/vask-server in a temporary directory with a generated
//              config/prod.yaml (broker, PostgreSQL and Redis of tools/devstack, ark.baseURL = a fake
//              Ark in this process that answers at once); its standard output goes to /dev/null.
//   baseline:  a libmosquitto MQTT 5 client subscribed to $share/prod/doubao/optimize/+/req at QoS 1
//              that answers every request on .../res at QoS 1 with the request's payload, content
//              type application/json and the "sequence" user property copied: the broker's own
//              round-trip limit.
//
// Devices are broker accounts made through the account API, each an MQTT client of its own
// (tests/support/device_client.hpp) in a closed loop: publish a request at QoS 1 on
// doubao/optimize/{uid}/req, wait for the answer with the same "sequence" on .../res, repeat.
// Each phase (1 and 16 devices, baseline and ours) runs a warm-up second and then the measured
// window; rounds alternate which side goes first and the medians are printed.
//
//   set -a; source /tmp/<stack>/env; set +a
//   build/release/bench/optimize/optimize_bench [--seconds N] [--rounds N] [--devices 1,16]
//                                               [--side both|ours|baseline] [--server PATH]
//
// With one side only (for profiling: the server's pid is printed on standard error) no ratio is
// printed.
//
// Burst: optimize_bench --burst 64 [--bot-delay 2s] [--max-inflight 32] [--server PATH]
// The server only, with optimize.maxInflight set and a fake Ark that takes --bot-delay to answer.
// `--burst` devices each send one request (its own request_id) at the same moment and collect
// what arrives on their answer topics for the bot delay plus 5 s. Figures: answers with the bot's
// text, "server busy" answers (and at which QoS), other answers, devices that heard nothing
// (silent) or more than one answer, and when the answers came. Expected with 64 devices and a
// window of 32: 32 texts after the bot delay, 32 "server busy" at once, none silent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ulid.hpp"
#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/fake_ark.hpp"
#include "support/process.hpp"
#include "support/services.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vask::test::DeviceClient;

constexpr auto kAnswerWait = 5s;
constexpr auto kWarmup = 1s;
const std::string kShareTopic = "$share/prod/doubao/optimize/+/req";
const std::string kBotAnswer = "Hello, world: this sentence was optimised.";

struct Options {
  int seconds = 10;
  int rounds = 1;
  std::vector<int> devices{1, 16};
  bool baseline = true;
  bool ours = true;
  std::string server = VASK_SERVER_BINARY;
  // --burst: that many devices, one request each at once
  int burst = 0;
  std::chrono::milliseconds botDelay{2000};
  int maxInflight = 32;
};

// 500ms, 2s.
std::chrono::milliseconds parseDuration(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) throw std::runtime_error("duration without a number: " + text);
  long value = std::stol(text.substr(0, digits));
  auto unit = text.substr(digits);
  if (unit == "ms") return std::chrono::milliseconds(value);
  if (unit == "s") return std::chrono::milliseconds(value * 1000);
  throw std::runtime_error("duration unit ms or s: " + text);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::stoi(value());
    } else if (a == "--rounds") {
      o.rounds = std::stoi(value());
    } else if (a == "--devices") {
      o.devices.clear();
      std::stringstream ss(value());
      for (std::string n; std::getline(ss, n, ',');) o.devices.push_back(std::stoi(n));
    } else if (a == "--server") {
      o.server = value();
    } else if (a == "--burst") {
      o.burst = std::stoi(value());
    } else if (a == "--bot-delay") {
      o.botDelay = parseDuration(value());
    } else if (a == "--max-inflight") {
      o.maxInflight = std::stoi(value());
    } else if (a == "--side") {
      auto v = value();
      o.baseline = v == "baseline" || v == "both";
      o.ours = v == "ours" || v == "both";
      if (!o.baseline && !o.ours) throw std::runtime_error("--side: baseline, ours or both");
    } else {
      throw std::runtime_error(
          "usage: optimize_bench [--seconds N] [--rounds N] [--devices 1,16] [--side both|ours|baseline] "
          "[--server PATH]\n"
          "       optimize_bench --burst N [--bot-delay 2s] [--max-inflight 32] [--server PATH]");
    }
  }
  if (o.seconds < 1 || o.rounds < 1 || o.devices.empty() || o.burst < 0 || o.maxInflight < 1 ||
      o.botDelay.count() < 0) {
    throw std::runtime_error("bad arguments");
  }
  if (o.burst > 256) throw std::runtime_error("--burst: 1 to 256 devices");
  for (int d : o.devices) {
    if (d < 1 || d > 256) throw std::runtime_error("--devices: 1 to 256 per phase");
  }
  return o;
}

// CPU time (user + system) of a process or a thread so far, from /proc.
double cpuSeconds(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::set<int> threadIds() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(std::stoi(e.path().filename().string()));
  }
  return out;
}

int brokerPid() {
  auto path = vask::test::env("VASK_BROKER_PIDFILE");
  if (path.empty()) return 0;
  int pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

// ---------------------------------------------------------------------------------------------
// The echo responder (baseline).

void check(int rc, const char* what) {
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(rc));
}

class EchoResponder {
 public:
  EchoResponder(const std::string& host, int port, const std::string& user, const std::string& password) {
    m_ = mosquitto_new(nullptr, true, this);
    if (!m_) throw std::runtime_error("mosquitto_new failed");
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    check(mosquitto_username_pw_set(m_, user.c_str(), password.c_str()), "echo credentials");
    mosquitto_connect_v5_callback_set(m_, [](mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
      auto* self = static_cast<EchoResponder*>(obj);
      self->tid_ = static_cast<int>(::syscall(SYS_gettid));
      self->signal([&] { self->connectRc_ = rc; });
    });
    mosquitto_subscribe_v5_callback_set(
        m_, [](mosquitto*, void* obj, int, int n, const int* qos, const mosquitto_property*) {
          auto* self = static_cast<EchoResponder*>(obj);
          self->signal([&] { self->subackQos_ = n > 0 ? qos[0] : 0x80; });
        });
    mosquitto_message_v5_callback_set(m_, [](mosquitto* m, void*, const mosquitto_message* msg,
                                             const mosquitto_property* props) { answer(m, msg, props); });
    check(mosquitto_connect_bind_v5(m_, host.c_str(), port, 30, nullptr, nullptr), "echo connect");
    check(mosquitto_loop_start(m_), "echo loop");
    wait([&] { return connectRc_ >= 0; }, "echo CONNACK");
    if (connectRc_ != 0) throw std::runtime_error("echo: CONNACK reason code " + std::to_string(connectRc_));
    check(mosquitto_subscribe_v5(m_, nullptr, kShareTopic.c_str(), 1, 0, nullptr), "echo subscribe");
    wait([&] { return subackQos_ >= 0; }, "echo SUBACK");
    if (subackQos_ != 1) throw std::runtime_error("echo: SUBACK " + std::to_string(subackQos_));
  }

  ~EchoResponder() {
    mosquitto_disconnect_v5(m_, 0, nullptr);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }

  // CPU time of the client's network thread, where every answer is made and sent.
  double cpuSeconds() const { return ::cpuSeconds("/proc/self/task/" + std::to_string(tid_) + "/stat"); }

 private:
  // The request topic with its last level "req" turned into "res"; the answer carries the
  // request's payload, content type application/json and the first "sequence" property.
  static void answer(mosquitto* m, const mosquitto_message* msg, const mosquitto_property* props) {
    std::string_view topic(msg->topic);
    if (!topic.ends_with("/req")) return;
    std::string res(topic.substr(0, topic.size() - 3));
    res += "res";
    mosquitto_property* out = nullptr;
    mosquitto_property_add_string(&out, MQTT_PROP_CONTENT_TYPE, "application/json");
    bool skip = false;
    char* name = nullptr;
    char* value = nullptr;
    for (auto* p = props; (p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, skip));
         skip = true) {
      bool found = std::string_view(name) == "sequence";
      if (found && value[0] != '\0') mosquitto_property_add_string_pair(&out, MQTT_PROP_USER_PROPERTY, name, value);
      std::free(name);
      std::free(value);
      if (found) break;
    }
    mosquitto_publish_v5(m, nullptr, res.c_str(), msg->payloadlen, msg->payload, 1, false, out);
    mosquitto_property_free_all(&out);
  }

  template <class F>
  void signal(F&& f) {
    std::lock_guard lk(mu_);
    f();
    cv_.notify_all();
  }
  template <class P>
  void wait(P&& pred, const char* what) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, pred)) throw std::runtime_error(std::string("echo: no ") + what);
  }

  mosquitto* m_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int connectRc_ = -1;
  int subackQos_ = -1;
  std::atomic<int> tid_{0};
};

// ---------------------------------------------------------------------------------------------
// The service (ours): the real binary with standard output to /dev/null.

class Server {
 public:
  Server(const std::string& bin, const std::string& config, int httpPort) {
    char tmpl[] = "/tmp/vask-optbench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/config");
    std::ofstream(dir_ + "/config/prod.yaml") << config;

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (!kv.starts_with("DEBUG=")) envStrings.emplace_back(kv);  // info level, as in production
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string path = bin;
    char* argv[] = {path.data(), nullptr};
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + path);

    // The HTTP listener opens after the MQTT subscriptions: once it accepts, requests are served.
    auto until = Clock::now() + 60s;
    while (!accepts(httpPort)) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("vask-server exited during start-up; see the records under " + dir_ + "/logs");
      }
      if (Clock::now() > until) throw std::runtime_error("vask-server did not start within 60 s");
      std::this_thread::sleep_for(50ms);
    }
  }

  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 300 && ::waitpid(pid_, &st, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(50ms);
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int pid() const { return pid_; }

 private:
  static bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The devices and one measured phase.

struct Device {
  std::unique_ptr<DeviceClient> client;
  std::string reqTopic;
  std::string resTopic;
};

struct PhaseResult {
  double rps = 0;
  double p50ms = 0;
  double p99ms = 0;
  long errors = 0;
  double brokerCpuUs = 0;     // broker CPU per measured request
  double responderCpuUs = 0;  // responder CPU per measured request
  double driverCpuUs = 0;     // this process (devices, fake Ark or echo responder) per request
  double arkCpuUs = 0;        // the fake Ark's thread per request (ours only)
  std::string firstError;
  int arkConnections = 0;  // TCP connections the fake Ark accepted during the phase
};

const std::string& requestPayload() {
  static const std::string p =
      R"({"request_id":")" + vask::newID() + R"(","text":"  hello world, please make this sentence better  "})";
  return p;
}

// Closed loop on `n` devices for the warm-up and `seconds`; every answer must carry `expected`.
PhaseResult runPhase(std::vector<Device>& devices, int n, int seconds, const std::string& expected,
                     const std::function<double()>& responderCpu, const std::function<double()>& arkCpu = {}) {
  struct PerDevice {
    std::vector<double> rtts;  // ms, answers completed inside the window
    long errors = 0;
    std::string firstError;
  };
  std::vector<PerDevice> per(static_cast<std::size_t>(n));
  const auto start = Clock::now() + 50ms;
  const auto windowStart = start + kWarmup;
  const auto end = windowStart + std::chrono::seconds(seconds);
  int broker = brokerPid();
  double brokerCpu0 = 0, responderCpu0 = 0, driverCpu0 = 0, arkCpu0 = 0;
  std::thread sampler([&] {
    std::this_thread::sleep_until(windowStart);
    brokerCpu0 = broker ? cpuSeconds("/proc/" + std::to_string(broker) + "/stat") : 0;
    responderCpu0 = responderCpu();
    driverCpu0 = cpuSeconds("/proc/self/stat");
    arkCpu0 = arkCpu ? arkCpu() : 0;
  });

  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto& dev = devices[static_cast<std::size_t>(i)];
      auto& me = per[static_cast<std::size_t>(i)];
      auto error = [&](std::string what) {
        ++me.errors;
        if (me.firstError.empty()) me.firstError = std::move(what);
      };
      me.rtts.reserve(1 << 16);
      std::this_thread::sleep_until(start);
      for (long seq = 1;; ++seq) {
        auto t0 = Clock::now();
        if (t0 >= end) break;
        auto seqText = std::to_string(seq);
        try {
          dev.client->publish(dev.reqTopic, requestPayload(), {{"sequence", seqText}}, 1);
        } catch (const std::exception& e) {
          error(e.what());
          continue;
        }
        // Answers of earlier requests that came too late are skipped.
        std::optional<vask::test::Received> r;
        for (;;) {
          auto left = t0 + kAnswerWait - Clock::now();
          r = dev.client->next(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::max(left, Clock::duration{})));
          if (!r || r->property("sequence") == seqText) break;
        }
        auto t1 = Clock::now();
        if (!r) {
          error("no answer within 5 s");
          continue;
        }
        if (r->topic != dev.resTopic || r->payload != expected || r->contentType != "application/json") {
          error("unexpected answer on " + r->topic + ": " + r->payload);
          continue;
        }
        if (t1 >= windowStart && t1 < end)
          me.rtts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  sampler.join();
  double brokerCpu = broker ? cpuSeconds("/proc/" + std::to_string(broker) + "/stat") - brokerCpu0 : 0;
  double responderCpuUsed = responderCpu() - responderCpu0;
  double driverCpuUsed = cpuSeconds("/proc/self/stat") - driverCpu0;
  double arkCpuUsed = arkCpu ? arkCpu() - arkCpu0 : 0;

  PhaseResult out;
  std::vector<double> all;
  for (auto& d : per) {
    all.insert(all.end(), d.rtts.begin(), d.rtts.end());
    out.errors += d.errors;
    if (out.firstError.empty()) out.firstError = d.firstError;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
  };
  out.rps = static_cast<double>(all.size()) / seconds;
  out.p50ms = pct(0.50);
  out.p99ms = pct(0.99);
  if (!all.empty()) {
    out.brokerCpuUs = brokerCpu * 1e6 / static_cast<double>(all.size());
    out.responderCpuUs = responderCpuUsed * 1e6 / static_cast<double>(all.size());
    out.driverCpuUs = driverCpuUsed * 1e6 / static_cast<double>(all.size());
    out.arkCpuUs = arkCpuUsed * 1e6 / static_cast<double>(all.size());
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The burst: every device sends one request at the same moment to a server whose window is
// `maxInflight` and whose bot takes `botDelay`; each device files what arrives for its request.
int runBurst(const Options& opts, vask::test::FakeArk& ark) {
  auto reply = vask::test::FakeArk::completion("  " + kBotAnswer + "\n");
  reply.delay = opts.botDelay;
  ark.reply(reply);
  struct Burst {
    std::unique_ptr<DeviceClient> client;
    std::string reqTopic, resTopic, requestID;
    std::vector<vask::test::Received> answers;
    std::vector<double> answerSeconds;  // since the burst
  };
  std::vector<Burst> devices(static_cast<std::size_t>(opts.burst));
  for (auto& d : devices) {
    d.client = DeviceClient::create();
    d.reqTopic = "doubao/optimize/" + d.client->username() + "/req";
    d.resTopic = "doubao/optimize/" + d.client->username() + "/res";
    d.requestID = vask::newID();
    d.client->subscribe(d.resTopic, 1);
  }
  int httpPort = vask::test::freePort();
  Server server(opts.server,
                vask::test::configYaml({{"http.address", "\"127.0.0.1:" + std::to_string(httpPort) + "\""},
                                        {"ark.baseURL", "\"" + ark.baseURL() + "\""},
                                        {"ark.bots.id", "\"bot-bench\""},
                                        {"optimize.maxInflight", std::to_string(opts.maxInflight)}}),
                httpPort);
  const int requestsBefore = static_cast<int>(ark.requests().size());

  // Every device's thread publishes at `start` and then listens until `end`.
  const auto start = Clock::now() + 200ms;
  const auto end = start + opts.botDelay + 5s;
  std::vector<std::thread> threads;
  std::atomic<int> publishFailures{0};
  for (auto& d : devices) {
    threads.emplace_back([&d, &publishFailures, start, end] {
      std::this_thread::sleep_until(start);
      try {
        d.client->publish(d.reqTopic,
                          R"({"request_id":")" + d.requestID + R"(","text":"  make this sentence nicer  "})",
                          {{"sequence", "1"}}, 1);
      } catch (const std::exception&) {
        ++publishFailures;
        return;
      }
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        auto r = d.client->next(left);
        if (!r) break;
        d.answerSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        d.answers.push_back(std::move(*r));
      }
    });
  }
  for (auto& t : threads) t.join();

  int texts = 0, busy = 0, busyQos0 = 0, other = 0, silent = 0, several = 0, busyWithID = 0;
  std::vector<double> textAt, busyAt;
  std::string firstOther;
  for (auto& d : devices) {
    if (d.answers.empty()) {
      ++silent;
      continue;
    }
    several += d.answers.size() > 1;
    for (std::size_t i = 0; i < d.answers.size(); ++i) {
      const auto& a = d.answers[i];
      const std::string text =
          R"({"success":true,"request_id":")" + d.requestID + R"(","text":")" + kBotAnswer + R"("})";
      if (a.topic == d.resTopic && a.payload == text) {
        ++texts;
        textAt.push_back(d.answerSeconds[i]);
      } else if (a.topic == d.resTopic && a.payload.find(R"("error":"server busy")") != std::string::npos) {
        ++busy;
        busyQos0 += a.qos == 0;
        busyWithID += a.payload.find(d.requestID) != std::string::npos;
        busyAt.push_back(d.answerSeconds[i]);
      } else {
        ++other;
        if (firstOther.empty()) firstOther = a.topic + " " + a.payload;
      }
    }
  }
  auto range = [](std::vector<double> v) {
    if (v.empty()) return std::string("-");
    std::sort(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f-%.2f s", v.front(), v.back());
    return std::string(buf);
  };
  std::printf(
      "optimize burst: %d devices, one request each at once; optimize.maxInflight %d; the bot answers after "
      "%.1f s\n",
      opts.burst, opts.maxInflight, std::chrono::duration<double>(opts.botDelay).count());
  std::printf("  server: %s\n", opts.server.c_str());
  std::printf("  requests sent %d (publish failures %d); bot calls made %d\n", opts.burst - publishFailures.load(),
              publishFailures.load(), static_cast<int>(ark.requests().size()) - requestsBefore);
  std::printf(
      "  answers: %d with the bot's text (at %s), %d \"server busy\" (at %s; QoS 0: %d, with the request_id: "
      "%d), other %d\n",
      texts, range(textAt).c_str(), busy, range(busyAt).c_str(), busyQos0, busyWithID, other);
  std::printf("  devices silent (no answer within %.1f s) %d; devices with more than one answer %d\n",
              std::chrono::duration<double>(end - start).count(), silent, several);
  if (!firstOther.empty()) std::printf("  first other answer: %s\n", firstOther.c_str());
  return silent == 0 && other == 0 && several == 0 && texts + busy == opts.burst ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto opts = parseArgs(argc, argv);
    auto broker = vask::test::brokerEnv();
    if (!broker || !vask::test::postgresEnv() || !vask::test::redisEnv()) {
      throw std::runtime_error(
          "the devstack environment is missing: tools/devstack/devstack up <dir>; set -a; source <dir>/env; set +a");
    }
    mosquitto_lib_init();
    auto colon = broker->address.rfind(':');
    auto brokerHost = broker->address.substr(0, colon);
    int brokerPort = std::stoi(broker->address.substr(colon + 1));

    // The fake Ark's thread is the one its constructor adds to this process.
    auto threadsBefore = threadIds();
    vask::test::FakeArk ark;
    std::string arkStat;
    for (int tid : threadIds()) {
      if (!threadsBefore.contains(tid)) arkStat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    }
    if (opts.burst > 0) {
      int status = runBurst(opts, ark);
      mosquitto_lib_cleanup();
      return status;
    }
    ark.reply(vask::test::FakeArk::completion("  " + kBotAnswer + "\n"));
    int maxDevices = *std::max_element(opts.devices.begin(), opts.devices.end());
    std::vector<Device> devices;
    for (int i = 0; i < maxDevices; ++i) {
      Device d;
      d.client = DeviceClient::create();
      d.reqTopic = "doubao/optimize/" + d.client->username() + "/req";
      d.resTopic = "doubao/optimize/" + d.client->username() + "/res";
      d.client->subscribe(d.resTopic, 1);
      devices.push_back(std::move(d));
    }
    // The echo responder logs in with a device account of its own.
    auto echoUser = vask::newID();
    auto echoPassword = "pw-" + vask::newID();
    if (int st = vask::test::createBrokerAccount(echoUser, echoPassword); st != 201) {
      throw std::runtime_error("account API answered " + std::to_string(st));
    }

    const std::string& reqPayload = requestPayload();
    auto rid = reqPayload.substr(std::string_view(R"({"request_id":")").size(), 26);
    const std::string oursAnswer = R"({"success":true,"request_id":")" + rid + R"(","text":")" + kBotAnswer + R"("})";

    std::printf("optimize round trips through the development broker at %s, closed loop per device\n",
                broker->address.c_str());
    std::printf(
        "(QoS 1 request, wait for the answer with the same sequence, repeat); %d s measured per phase after "
        "%lld s of warm-up, %d round(s)\n",
        opts.seconds, static_cast<long long>(kWarmup.count()), opts.rounds);
    std::printf("  baseline: libmosquitto echo responder on %s (QoS 1 answers)\n", kShareTopic.c_str());
    std::printf(
        "  ours:     %s, release build, generated config, stdout to /dev/null; fake Ark (%s) answering at once\n",
        opts.server.c_str(), ark.baseURL().c_str());
    std::fflush(stdout);

    struct Row {
      std::vector<PhaseResult> base, ours;
    };
    std::vector<Row> rows(opts.devices.size());
    auto runBaseline = [&](std::size_t k) {
      EchoResponder echo(brokerHost, brokerPort, echoUser, echoPassword);
      return runPhase(devices, opts.devices[k], opts.seconds, reqPayload, [&] { return echo.cpuSeconds(); });
    };
    auto runOurs = [&](std::size_t k) {
      int httpPort = vask::test::freePort();
      Server server(opts.server,
                    vask::test::configYaml({{"http.address", "\"127.0.0.1:" + std::to_string(httpPort) + "\""},
                                            {"ark.baseURL", "\"" + ark.baseURL() + "\""},
                                            {"ark.bots.id", "\"bot-bench\""}}),
                    httpPort);
      std::fprintf(stderr, "vask-server pid %d (%d device(s))\n", server.pid(), opts.devices[k]);
      auto stat = "/proc/" + std::to_string(server.pid()) + "/stat";
      int arkConnections = ark.connections();
      auto r = runPhase(
          devices, opts.devices[k], opts.seconds, oursAnswer, [&] { return cpuSeconds(stat); },
          [&] { return arkStat.empty() ? 0.0 : cpuSeconds(arkStat); });
      r.arkConnections = ark.connections() - arkConnections;
      return r;
    };
    auto show = [](const char* side, int round, int n, const PhaseResult& r) {
      std::printf("round %d, %2d device(s), %-8s: %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  errors %ld", round, n, side,
                  r.rps, r.p50ms, r.p99ms, r.errors);
      if (std::string_view(side) == "ours") std::printf("  (fake Ark connections opened: %d)", r.arkConnections);
      if (!r.firstError.empty()) std::printf("  first error: %s", r.firstError.c_str());
      std::printf("\n");
      std::fflush(stdout);
    };
    for (int round = 1; round <= opts.rounds; ++round) {
      for (std::size_t k = 0; k < opts.devices.size(); ++k) {
        // Alternate which side goes first, so that neither always meets a warmer broker.
        bool baseFirst = (round + static_cast<int>(k)) % 2 == 1;
        for (int side = 0; side < 2; ++side) {
          if ((side == 0) == baseFirst) {
            if (!opts.baseline) continue;
            rows[k].base.push_back(runBaseline(k));
            show("baseline", round, opts.devices[k], rows[k].base.back());
          } else {
            if (!opts.ours) continue;
            rows[k].ours.push_back(runOurs(k));
            show("ours", round, opts.devices[k], rows[k].ours.back());
          }
        }
      }
    }

    std::printf(
        "\nmedians of %d round(s); CPU: microseconds per request of the broker, the responder (vask-server "
        "process, or the echo's network thread), the fake Ark's thread (ours), and this whole driver process "
        "(devices, plus the fake Ark or the echo)\n",
        opts.rounds);
    std::printf("%-8s %-9s %11s %9s %9s %11s %14s %8s %11s %8s\n", "devices", "side", "requests/s", "p50 ms", "p99 ms",
                "broker CPU", "responder CPU", "Ark CPU", "driver CPU", "errors");
    auto med = [](const std::vector<PhaseResult>& v, double PhaseResult::*f) {
      std::vector<double> xs;
      for (auto& r : v) xs.push_back(r.*f);
      return median(xs);
    };
    auto errors = [](const std::vector<PhaseResult>& v) {
      long e = 0;
      for (auto& r : v) e += r.errors;
      return e;
    };
    struct Ratio {
      int devices;
      double ofMedians;
      std::vector<double> perRound;  // ours/baseline of the same round: both ran within a minute
    };
    std::vector<Ratio> ratios;
    for (std::size_t k = 0; k < opts.devices.size(); ++k) {
      for (auto [name, v] : {std::pair{"baseline", &rows[k].base}, std::pair{"ours", &rows[k].ours}}) {
        if (v->empty()) continue;
        std::printf("%-8d %-9s %11.0f %9.2f %9.2f %11.1f %14.1f %8.1f %11.1f %8ld\n", opts.devices[k], name,
                    med(*v, &PhaseResult::rps), med(*v, &PhaseResult::p50ms), med(*v, &PhaseResult::p99ms),
                    med(*v, &PhaseResult::brokerCpuUs), med(*v, &PhaseResult::responderCpuUs),
                    med(*v, &PhaseResult::arkCpuUs), med(*v, &PhaseResult::driverCpuUs), errors(*v));
      }
      if (rows[k].base.empty() || rows[k].ours.empty()) continue;
      Ratio r{opts.devices[k], med(rows[k].ours, &PhaseResult::rps) / med(rows[k].base, &PhaseResult::rps), {}};
      for (std::size_t i = 0; i < rows[k].ours.size() && i < rows[k].base.size(); ++i) {
        r.perRound.push_back(rows[k].ours[i].rps / rows[k].base[i].rps);
      }
      ratios.push_back(std::move(r));
    }
    if (!ratios.empty()) {
      std::printf("\nratio ours/baseline of requests/s (goal >= 0.80x):\n");
      for (const auto& r : ratios) {
        std::printf("  %2d device(s): %.2fx of the medians; per round", r.devices, r.ofMedians);
        for (double x : r.perRound) std::printf(" %.2f", x);
        std::printf(" (median %.2fx)\n", median(r.perRound));
      }
    }
    devices.clear();
    mosquitto_lib_cleanup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "optimize_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
