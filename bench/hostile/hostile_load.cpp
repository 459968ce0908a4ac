// Well-behaved devices beside a hostile client: does one client take the service from the others?
//
// Processes, all on this machine (loopback only):
//   - vask-server: the binary of this build tree in a temporary directory with a generated
//     config/prod.yaml against the devstack's broker, PostgreSQL and Redis, with a fake Ark (bots)
//     and a fake SAUC (speech) in this driver; a fresh server for each phase;
//   - this driver: the well-behaved devices, each an MQTT client with a broker account of its own;
//   - the flooder: this binary again (`--flooder`), started under `nice -n 10` so that it cannot
//     win the cores by priority, only by what the service lets it do.
//
// Well-behaved devices (--devices, default 20), for --seconds (default 30) each:
//   speech    streams back to back: "start", then 6,400-byte chunks (200 ms of 16 kHz audio) every
//             200 ms from 200 ms after the start, at real-time pace, 5 s per stream, the last chunk
//             numbered negatively; then it waits for the final result before the next stream.
//             The fake SAUC answers each upgrade after --dial-delay (default 300 ms, so the first
//             chunk arrives while the stream connects) and each chunk with a result.
//   optimize  one request at a time, a pause of 0.5-1.5 s between them; the fake Ark answers
//             these after 50 ms.
// Figures per phase: chunks sent, results back, error answers (refused), chunks whose result never
// came (lost), finals; optimize requests, texts, refused, lost; the p50/p99/max of the speech result
// latency (a chunk published by the device -> its result at the device) and of the optimize round
// trip (request published -> text at the device). The first chunk of a stream is sent while the
// stream connects and waits for the upgrade: its latency is shown apart.
//
// The flooder, for the same window (every kind at once, each in a thread of its own):
//   PEM bomb     POST /v1/pc/login whose publicKey is ~1 MB of "-----BEGIN PUBLIC KEY-----" lines,
//                back to back on 2 connections (expected: 400 "publicKey is too large");
//   starts       one device sends 1,000 speech starts (fresh stream ids) at once, every 10 s
//                (expected: 4 streams, then "too many streams");
//   optimize     one device keeps 64 requests open against a slow bot (the fake Ark answers them
//                after 8 s): 64 at once, again when all are answered (expected: 4 texts, 60
//                "server busy" per round);
//   headers      requests with 1 MiB of junk header lines, one connection after another
//                (expected: 431);
//   register     160 connections POST /v1/register back to back, beyond the hashing rate
//                (expected: some 200, the rest 503 with "Retry-After: 1").
// It prints what it got, counted by answer.
//
// --flood pem,register (a comma-separated list) sends only those kinds, to see which one costs the
// devices what.
//
// Phases: "calm" (the devices alone) and "flood" (the devices and the flooder), one after the other
// (--phase calm|flood|both, default both). The exit status is 1 when a well-behaved device had
// anything refused or lost.
//
//   scripts/build release --target hostile_load vask_broker_plugin vask-broker-passwd
//   VASK_PRESET=release tools/devstack/devstack up /tmp/hostile-stack
//   set -a; . /tmp/hostile-stack/env; set +a
//   nice -n 19 build/release/bench/hostile/hostile_load [--seconds 30] [--devices 20] [--phase both]
//                                                       [--dial-delay 300ms] [--flood all]
//   tools/devstack/devstack down /tmp/hostile-stack
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "percentiles.hpp"
#include "core/ulid.hpp"
#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/fake_ark.hpp"
#include "support/fake_sauc.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/rsa_key.hpp"
#include "support/services.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using vask::test::DeviceClient;
using vask::test::Received;

constexpr std::size_t kChunkBytes = 6400;
constexpr auto kChunkPeriod = 200ms;
constexpr int kStreamChunks = 25;  // 5 s of audio per stream
constexpr auto kGoodBotDelay = 50ms;
constexpr auto kSlowBotDelay = 8s;
// The flooder's optimize texts carry this word; the fake Ark answers them after kSlowBotDelay.
constexpr std::string_view kSlowMarker = "slowbotplease";
// More registrations at once than the hashing queue has places (2 cores: about 2 x 3 s / 80 ms).
constexpr int kRegisterConnections = 160;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// 500ms, 2s.
Millis parseDuration(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) throw std::invalid_argument("duration without a number: " + text);
  long value = std::stol(text.substr(0, digits));
  auto unit = text.substr(digits);
  if (unit == "ms") return Millis(value);
  if (unit == "s") return Millis(value * 1000);
  throw std::invalid_argument("duration unit ms or s: " + text);
}

// The "error" member of an answer (JSON escapes left as they are), or empty.
std::string errorText(std::string_view body) {
  constexpr std::string_view key = R"("error":")";
  auto at = body.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  auto end = at;
  while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
  return std::string(body.substr(at, std::min(end, body.size()) - at));
}

// A JSON member's string value (no escapes expected), or empty.
std::string member(std::string_view body, std::string_view name) {
  auto key = "\"" + std::string(name) + "\":\"";
  auto at = body.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  auto end = body.find('"', at);
  return std::string(body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

using vask::bench::Percentiles;
using vask::bench::percentiles;

// Answers counted by a label ("400 publicKey is too large", "server busy", ...).
class Tally {
 public:
  void add(const std::string& label, long n = 1) {
    std::lock_guard lk(mu_);
    counts_[label] += n;
  }
  void print(const char* title) {
    std::lock_guard lk(mu_);
    std::printf("  %s\n", title);
    if (counts_.empty()) std::printf("    (nothing)\n");
    for (const auto& [label, n] : counts_) std::printf("    %8ld  %s\n", n, label.c_str());
  }

 private:
  std::mutex mu_;
  std::map<std::string, long> counts_;
};

// Pseudo-random audio (it does not compress to nothing on the way to the speech service).
std::string pcmChunk() {
  std::string out(kChunkBytes, '\0');
  std::mt19937 rng(7);
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// --- the well-behaved devices ---

struct Good {
  std::unique_ptr<DeviceClient> client;
  std::string uid;
  std::mutex mu;
  std::condition_variable cv;
  // the stream in progress: when each chunk was published (index = chunk number - 1)
  std::vector<std::int64_t> chunkSentNs;
  int results = 0;  // of the stream in progress
  bool final = false;
  // the optimize request in progress
  std::string requestID;
  std::int64_t requestSentNs = 0;
  bool answered = false;
  // totals of the phase
  long chunksSent = 0, resultsBack = 0, chunksLost = 0, speechRefused = 0, streams = 0, finals = 0;
  long requests = 0, texts = 0, optimizeRefused = 0, optimizeLost = 0;
  std::vector<std::int64_t> firstLatency, resultLatency, roundTrip;  // first chunk of a stream, later ones
  std::map<std::string, long> refusals;                              // error answers by text
};

// Files what arrives at a device: speech results (matched to their chunk by the fake's "heard N
// bytes"), error answers, optimize answers.
void readAnswers(Good& g, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    auto r = g.client->next(100ms);
    if (!r) continue;
    auto at = nowNs();
    std::lock_guard lk(g.mu);
    bool speech = r->topic.starts_with("doubao/sauc/");
    if (r->payload.find(R"("success":false)") != std::string::npos) {
      ++(speech ? g.speechRefused : g.optimizeRefused);
      ++g.refusals[(speech ? "speech: " : "optimize: ") + errorText(r->payload)];
      if (!speech && member(r->payload, "request_id") == g.requestID) g.answered = true;
      g.cv.notify_all();
      continue;
    }
    if (speech) {
      auto heard = r->payload.find("heard ");
      if (heard == std::string::npos) continue;
      auto bytes = std::strtoul(r->payload.c_str() + heard + 6, nullptr, 10);
      auto chunk = bytes / kChunkBytes;  // the chunk this result answers, 1-based
      if (chunk >= 1 && chunk <= g.chunkSentNs.size() && g.chunkSentNs[chunk - 1] > 0) {
        (chunk == 1 ? g.firstLatency : g.resultLatency).push_back(at - g.chunkSentNs[chunk - 1]);
        ++g.results;
      }
      if (r->payload.find(R"("is_final":true)") != std::string::npos) g.final = true;
    } else if (member(r->payload, "request_id") == g.requestID && !g.answered) {
      g.answered = true;
      ++g.texts;
      g.roundTrip.push_back(at - g.requestSentNs);
    }
    g.cv.notify_all();
  }
}

void streamSpeech(Good& g, Clock::time_point begin, Clock::time_point end, const std::string& pcm) {
  const std::string topic = "doubao/sauc/" + g.uid + "/req";
  std::this_thread::sleep_until(begin);
  while (Clock::now() + kChunkPeriod * (kStreamChunks + 1) < end) {
    const std::string id = vask::newID();
    {
      std::lock_guard lk(g.mu);
      g.chunkSentNs.assign(kStreamChunks, 0);
      g.results = 0;
      g.final = false;
      ++g.streams;
    }
    auto start = Clock::now();
    g.client->publish(topic, "", {{"stream_id", id}, {"type", "start"}, {"sequence", "0"}}, 1);
    for (int c = 1; c <= kStreamChunks; ++c) {
      std::this_thread::sleep_until(start + kChunkPeriod * c);
      int seq = c == kStreamChunks ? -c : c;
      {
        std::lock_guard lk(g.mu);
        g.chunkSentNs[std::size_t(c - 1)] = nowNs();
        ++g.chunksSent;
      }
      g.client->publish(topic, pcm, {{"stream_id", id}, {"type", "audio"}, {"sequence", std::to_string(seq)}}, 1);
    }
    std::unique_lock lk(g.mu);
    g.cv.wait_for(lk, 10s, [&] { return g.final; });
    g.resultsBack += g.results;
    g.chunksLost += kStreamChunks - g.results;
    g.finals += g.final;
  }
}

void sendOptimize(Good& g, Clock::time_point begin, Clock::time_point end, unsigned seed) {
  const std::string topic = "doubao/optimize/" + g.uid + "/req";
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause(500, 1500);
  std::this_thread::sleep_until(begin);
  while (Clock::now() + 3s < end) {
    auto id = vask::newID();
    {
      std::lock_guard lk(g.mu);
      g.requestID = id;
      g.answered = false;
      g.requestSentNs = nowNs();
      ++g.requests;
    }
    g.client->publish(topic, R"({"request_id":")" + id + R"(","text":"  please make this sentence better  "})",
                      {{"sequence", "1"}}, 1);
    {
      std::unique_lock lk(g.mu);
      if (!g.cv.wait_for(lk, 10s, [&] { return g.answered; })) ++g.optimizeLost;
    }
    std::this_thread::sleep_for(Millis(pause(rng)));
  }
}

// Runs a device's sender; a publish that fails (it throws) ends it and is counted as refused.
template <typename F>
void guarded(const char* what, Good& g, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::lock_guard lk(g.mu);
    ++g.refusals[std::string(what) + ": publish failed: " + e.what()];
    ++(std::string_view(what) == "speech" ? g.speechRefused : g.optimizeRefused);
  }
}

// --- the flooder (a process of its own) ---

std::string pcDevice() {
  return R"({"os":"windows","osVersion":"11","appVersion":"1.0.0","networkType":"ethernet","deviceModel":"PC",)"
         R"("deviceId":"flood","screenWidth":"1920","screenHeight":"1080","language":"en","timezone":"UTC"})";
}

std::string registerBody() {
  return R"({"id":")" + vask::newID() +
         R"(","device":{"os":"android","osVersion":"14","appVersion":"1.0.0","networkType":"wifi",)"
         R"("deviceModel":"Pixel 8","deviceId":"flood-)" +
         vask::newID() + R"(","screenWidth":"1080","screenHeight":"2400","language":"en","timezone":"UTC"}})";
}

std::string statusLabel(const vask::Result<vask::test::HTTPResponse>& r) {
  if (!r) return "no answer (" + r.error().text() + ")";
  auto text = errorText(r->body);
  auto label = std::to_string(r->status) + (text.empty() ? "" : " " + text);
  if (r->hasHeader("Retry-After")) label += " (Retry-After: " + r->header("Retry-After") + ")";
  return label;
}

// `kinds`: "all" or a comma-separated list of pem, starts, optimize, headers, register.
int runFlooder(int port, int seconds, const std::string& kinds) {
  auto on = [&](std::string_view kind) {
    return kinds == "all" || ("," + kinds + ",").find("," + std::string(kind) + ",") != std::string::npos;
  };
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  Tally pem, starts, optimize, headers, reg;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  // Each kind of flood in a thread of its own; one that throws ends early and says why.
  auto flood = [&](auto f) {
    ts.emplace_back([&failures, f] {
      try {
        f();
      } catch (const std::exception& e) {
        ++failures;
        std::fprintf(stderr, "hostile_load flooder: %s\n", e.what());
      }
    });
  };

  // PEM bombs: a publicKey of ~1 MB of BEGIN lines (the body limit is 1 MiB).
  std::string bomb;
  while (bomb.size() < 1'000'000) bomb += "-----BEGIN PUBLIC KEY-----\\n";
  const std::string bombBody =
      R"({"id":")" + vask::newID() + R"(","device":)" + pcDevice() + R"(,"publicKey":")" + bomb + "\"}";
  for (int i = 0; i < 2 && on("pem"); ++i) {
    flood([&] {
      vask::test::HTTPClient c("127.0.0.1", port, 30s);
      while (Clock::now() < end) pem.add(statusLabel(c.request("POST", "/v1/pc/login", {}, bombBody)));
    });
  }

  // 1,000 starts from one device, every 10 s.
  if (on("starts"))
    flood([&] {
      auto dev = DeviceClient::create();
      const std::string uid = dev->username();
      dev->subscribe("doubao/sauc/" + uid + "/res", 1);
      long sent = 0, startAnswers = 0;
      auto count = [&](const Received& r) {
        startAnswers += r.property("sequence") == "0";
        starts.add(r.payload.find(R"("success":false)") != std::string::npos ? errorText(r.payload) : "other answer");
      };
      while (Clock::now() < end) {
        auto round = Clock::now();
        for (int i = 0; i < 1000; ++i) {
          dev->publish("doubao/sauc/" + uid + "/req", "",
                       {{"stream_id", vask::newID()}, {"type", "start"}, {"sequence", "0"}}, 1);
          ++sent;
        }
        while (Clock::now() < std::min(end, round + 10s)) {
          if (auto r = dev->next(100ms)) count(*r);
        }
      }
      for (auto r = dev->next(1s); r; r = dev->next(1s)) count(*r);
      starts.add("(starts sent)", sent);
      starts.add(
          "(starts without an answer: the streams that opened, and starts dropped by the device's share "
          "of the route, whose busy answer is rate-limited)",
          sent - startAnswers);
    });

  // 64 open optimize requests from one device against the slow bot.
  if (on("optimize"))
    flood([&] {
      auto dev = DeviceClient::create();
      const std::string uid = dev->username();
      dev->subscribe("doubao/optimize/" + uid + "/res", 1);
      long sent = 0;
      while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
          dev->publish(
              "doubao/optimize/" + uid + "/req",
              R"({"request_id":")" + vask::newID() + R"(","text":"please )" + std::string(kSlowMarker) + R"("})",
              {{"sequence", "1"}}, 1);
          ++sent;
        }
        int answers = 0;
        auto until = Clock::now() + kSlowBotDelay + 4s;
        while (answers < 64 && Clock::now() < until) {
          auto r = dev->next(100ms);
          if (!r) continue;
          ++answers;
          optimize.add(r->payload.find(R"("success":false)") != std::string::npos ? errorText(r->payload)
                                                                                  : "text from the bot");
        }
        if (answers < 64) {
          optimize.add("no answer (refused by the device's share; the busy answer is rate-limited)", 64 - answers);
        }
      }
      optimize.add("(requests sent)", sent);
    });

  // 1 MiB of junk header lines.
  if (on("headers"))
    flood([&] {
      std::string junk;
      for (int i = 0; junk.size() < (1 << 20); ++i)
        junk += "X-Junk-" + std::to_string(i) + ": " + std::string(100, 'j') + "\r\n";
      while (Clock::now() < end) {
        vask::test::RawConnection c(port);
        bool all = c.send("GET /health HTTP/1.1\r\nHost: flood\r\n") && c.send(junk) && c.send("\r\n");
        auto answer = c.readAll(5s);
        auto sp = answer.find(' ');
        auto status = answer.starts_with("HTTP/1.1 ") ? answer.substr(sp + 1, 3) : "no answer";
        headers.add(status + (all ? "" : " (closed before the whole request was sent)"));
      }
    });

  // Registrations beyond the hashing rate.
  vask::test::RSAKeyPair key(2048);
  const std::string pub = key.publicBase64();
  for (int i = 0; i < kRegisterConnections && on("register"); ++i) {
    flood([&] {
      vask::test::HTTPClient c("127.0.0.1", port, 30s);
      while (Clock::now() < end) {
        reg.add(statusLabel(c.request("POST", "/v1/register", {{"X-Client-Public-Key", pub}}, registerBody())));
      }
    });
  }

  for (auto& t : ts) t.join();
  if (failures.load() > 0)
    std::printf("flooder: %d of its threads ended early (see standard error)\n", failures.load());
  std::printf("flooder (nice 10), %d s, floods %s: what it got, by answer\n", seconds, kinds.c_str());
  pem.print("PC login with a ~1 MB publicKey of BEGIN lines (2 connections):");
  starts.print("speech starts, 1,000 at once from one device every 10 s (error answers):");
  optimize.print("optimize, 64 open requests from one device, slow bot (8 s):");
  headers.print("requests with 1 MiB of junk header lines (status):");
  reg.print("registrations on 160 connections:");
  std::fflush(stdout);
  return 0;
}

// --- a phase ---

struct Options {
  int seconds = 30;
  int devices = 20;
  bool calm = true, flood = true;
  Millis dialDelay{300};
  std::string kinds = "all";  // which kinds the flooder sends
};

pid_t spawnFlooder(int port, int seconds, const std::string& kinds) {
  char self[4096];
  auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  self[n] = '\0';
  std::string portText = std::to_string(port), secondsText = std::to_string(seconds);
  const char* argv[] = {"nice",        "-n",   "10", self, "--flooder", portText.c_str(), secondsText.c_str(),
                        kinds.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "nice", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    throw std::runtime_error("spawn the flooder");
  }
  return pid;
}

// One phase with a fresh server; true when no well-behaved device had anything refused or lost.
bool runPhase(const Options& o, bool withFlood, std::vector<Good>& devices, vask::test::FakeArk& ark,
              vask::test::FakeSauc& sauc) {
  const int port = vask::test::freePort();
  vask::test::ServerProcess server(
      vask::test::configYaml({{"http.address", "\"127.0.0.1:" + std::to_string(port) + "\""},
                              {"ark.baseURL", "\"" + ark.baseURL() + "\""},
                              {"ark.doubao.sauc.url", "\"" + sauc.url() + "\""}}));
  if (!server.waitForMessage("HTTP server started", 30s)) {
    throw std::runtime_error("the server did not start:\n" + server.output());
  }
  for (auto& g : devices) {
    std::lock_guard lk(g.mu);
    g.chunksSent = g.resultsBack = g.chunksLost = g.speechRefused = g.streams = g.finals = 0;
    g.requests = g.texts = g.optimizeRefused = g.optimizeLost = 0;
    g.firstLatency.clear();
    g.resultLatency.clear();
    g.roundTrip.clear();
    g.refusals.clear();
  }
  std::printf("\n=== phase: %s (%d devices, %d s) ===\n", withFlood ? "flood" : "calm", o.devices, o.seconds);
  std::fflush(stdout);

  // The flooder starts first and floods for the whole window of the devices plus a second.
  const auto begin = Clock::now() + 1s;
  const auto end = begin + std::chrono::seconds(o.seconds);
  pid_t flooder = withFlood ? spawnFlooder(port, o.seconds + 2, o.kinds) : -1;
  const std::string pcm = pcmChunk();
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto& g = devices[i];
    auto offset = Millis(1000 * long(i) / long(devices.size()));
    ts.emplace_back([&g, &stop] { readAnswers(g, stop); });
    ts.emplace_back(
        [&g, &pcm, begin, end, offset] { guarded("speech", g, [&] { streamSpeech(g, begin + offset, end, pcm); }); });
    ts.emplace_back([&g, begin, end, offset, i] {
      guarded("optimize", g, [&] { sendOptimize(g, begin + offset, end, unsigned(i)); });
    });
  }
  // Wait for the senders (every other thread but the readers), then stop the readers.
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (i % 3 != 0) ts[i].join();
  }
  stop = true;
  for (std::size_t i = 0; i < ts.size(); i += 3) ts[i].join();
  if (flooder > 0) {
    int st = 0;
    ::waitpid(flooder, &st, 0);
  }

  Good total;
  std::vector<std::int64_t> first, latency, roundTrip;
  for (auto& g : devices) {
    total.chunksSent += g.chunksSent, total.resultsBack += g.resultsBack, total.chunksLost += g.chunksLost;
    total.speechRefused += g.speechRefused, total.streams += g.streams, total.finals += g.finals;
    total.requests += g.requests, total.texts += g.texts, total.optimizeRefused += g.optimizeRefused;
    total.optimizeLost += g.optimizeLost;
    first.insert(first.end(), g.firstLatency.begin(), g.firstLatency.end());
    latency.insert(latency.end(), g.resultLatency.begin(), g.resultLatency.end());
    roundTrip.insert(roundTrip.end(), g.roundTrip.begin(), g.roundTrip.end());
    for (const auto& [text, n] : g.refusals) total.refusals[text] += n;
  }
  std::printf("well-behaved devices (%s):\n", withFlood ? "beside the flooder" : "alone");
  std::printf("  speech:   streams %ld, chunks sent %ld, results back %ld, refused %ld, lost %ld, finals %ld/%ld\n",
              total.streams, total.chunksSent, total.resultsBack, total.speechRefused, total.chunksLost, total.finals,
              total.streams);
  std::printf("  optimize: requests %ld, texts %ld, refused %ld, lost %ld\n", total.requests, total.texts,
              total.optimizeRefused, total.optimizeLost);
  for (const auto& [text, n] : total.refusals) std::printf("    %6ld  %s\n", n, text.c_str());
  std::printf("  latency, ms                                    n      p50      p99      max\n");
  auto row = [](const char* label, const std::vector<std::int64_t>& v) {
    auto p = percentiles(v);
    std::printf("    %-38s %7zu %8.2f %8.2f %8.2f\n", label, p.n, p.p50, p.p99, p.max);
  };
  row("speech result, chunks 2-25", latency);
  row("speech result, chunk 1 (while dialling)", first);
  row("optimize round trip (bot 50 ms)", roundTrip);
  std::fflush(stdout);
  return total.speechRefused == 0 && total.chunksLost == 0 && total.finals == total.streams &&
         total.optimizeRefused == 0 && total.optimizeLost == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--flooder") {
    try {
      return runFlooder(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hostile_load flooder: %s\n", e.what());
      return 1;
    }
  }
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + a);
        return argv[++i];
      };
      if (a == "--seconds") {
        o.seconds = std::stoi(value());
      } else if (a == "--devices") {
        o.devices = std::stoi(value());
      } else if (a == "--dial-delay") {
        o.dialDelay = parseDuration(value());
      } else if (a == "--flood") {
        o.kinds = value();
      } else if (a == "--phase") {
        auto v = value();
        o.calm = v == "calm" || v == "both";
        o.flood = v == "flood" || v == "both";
        if (!o.calm && !o.flood) throw std::invalid_argument("--phase calm, flood or both");
      } else {
        throw std::invalid_argument("unknown argument " + a);
      }
    }
    if (o.seconds < 10 || o.devices < 1) throw std::invalid_argument("--seconds at least 10, --devices at least 1");
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "hostile_load: %s\nusage: hostile_load [--seconds 30] [--devices 20] [--phase calm|flood|both] "
                 "[--dial-delay 300ms]\n                    [--flood all|pem,starts,optimize,headers,register]\n",
                 e.what());
    return 2;
  }
  if (!vask::test::brokerEnv() || !vask::test::postgresEnv()) {
    std::fprintf(stderr, "hostile_load: run with the devstack's env (tools/devstack/devstack up DIR)\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  bool clean = true;
  try {
    vask::test::FakeArk ark;
    ark.handler([](const vask::test::FakeHTTP::Request& r) {
      auto reply = vask::test::FakeArk::completion("A better sentence.");
      reply.delay = r.body.find(kSlowMarker) != std::string::npos ? Millis(kSlowBotDelay) : Millis(kGoodBotDelay);
      return reply;
    });
    vask::test::FakeSauc sauc;
    sauc.defaults({.handshakeDelay = o.dialDelay});
    std::vector<Good> devices(static_cast<std::size_t>(o.devices));
    for (auto& g : devices) {
      g.client = DeviceClient::create();
      g.uid = g.client->username();
      g.client->subscribe("doubao/sauc/" + g.uid + "/res", 1);
      g.client->subscribe("doubao/optimize/" + g.uid + "/res", 1);
    }
    std::printf(
        "hostile load: %d devices stream speech (5-s streams, 200-ms chunks at real-time pace, upgrade after "
        "%lld ms) and send optimize requests (bot 50 ms) for %d s; server %s; %ld cores\n",
        o.devices, static_cast<long long>(o.dialDelay.count()), o.seconds, VASK_SERVER_BINARY,
        sysconf(_SC_NPROCESSORS_ONLN));
    if (o.calm) clean = runPhase(o, false, devices, ark, sauc) && clean;
    if (o.flood) clean = runPhase(o, true, devices, ark, sauc) && clean;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hostile_load: %s\n", e.what());
    return 1;
  }
  std::printf("\n%s\n", clean ? "well-behaved devices: nothing refused, nothing lost"
                              : "well-behaved devices: something was refused or lost (see above)");
  return clean ? 0 : 1;
}
