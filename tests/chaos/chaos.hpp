// Helpers of the reliability tests: the real binary on a private broker, its records counted by
// message, and the figure line each test prints ("chaos: ...").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ulid.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/test_broker.hpp"

namespace vask::test::chaos {

inline std::string yamlText(const std::string& s) {
  return "\"" + s + "\"";
}

// Configuration keys that point the service at a private broker (MQTT and account API).
inline std::map<std::string, std::string> brokerConfig(const TestBroker& b) {
  return {
      {"mqtt5.address", yamlText(b.address())},           {"mqtt5.username", yamlText(b.options().username)},
      {"mqtt5.password", yamlText(b.options().password)}, {"emqxAPI.address", yamlText(b.apiAddress())},
      {"emqxAPI.username", yamlText(b.options().apiKey)}, {"emqxAPI.password", yamlText(b.options().apiSecret)},
      {"emqxAPI.id", yamlText(b.options().authnId)},
  };
}

// The service's records with this message, in the order written; with `key`, only those whose
// string member `key` is `value`.
inline std::vector<std::string> records(const ServerProcess& p, std::string_view message, std::string_view key = {},
                                        std::string_view value = {}) {
  std::vector<std::string> out;
  for (auto& l : p.outputLines()) {
    if (stringField(l, "message") != message) continue;
    if (!key.empty() && stringField(l, key) != value) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// Waits until at least `n` records with this message have been written; false after `limit`.
inline bool waitForRecords(const ServerProcess& p, std::string_view message, std::size_t n,
                           std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (records(p, message).size() >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The figure line, on standard output where CTest's log keeps it.
inline void report(const std::string& line) {
  std::printf("chaos: %s\n", line.c_str());
  std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One HTTP request of a load and its outcome.
struct Attempt {
  std::string kind;  // what was asked ("register", "create", ...)
  std::string id;    // the id it concerned
  int status = 0;    // 0: no answer (the connection failed or closed)
  std::string body;  // the answer's body, or the client's error
  Clock::time_point sent, answered;
};

// Sends one request on `http` and records it.
inline Attempt send(HTTPClient& http, std::string kind, std::string id, std::string_view method,
                    std::string_view target, const HeaderList& headers = {}, std::string body = {}) {
  Attempt a{std::move(kind), std::move(id), 0, {}, Clock::now(), {}};
  auto r = http.request(method, target, headers, std::move(body));
  a.answered = Clock::now();
  if (r) {
    a.status = r->status;
    a.body = r->body;
  } else {
    a.body = r.error().text();
    http.close();
  }
  return a;
}

// The attempts sent after `from` and answered before `until` (a service taken away at `from` and
// started again at `until` cannot have served them).
inline std::vector<Attempt> sentAndAnsweredBetween(const std::vector<Attempt>& as, Clock::time_point from,
                                                   Clock::time_point until) {
  std::vector<Attempt> out;
  for (const auto& a : as)
    if (a.sent > from && a.answered < until) out.push_back(a);
  return out;
}

// True when at least `n` attempts were sent after `since` and the last `n` of them got 200.
inline bool lastAnswered200(const std::vector<Attempt>& as, Clock::time_point since, std::size_t n) {
  std::vector<const Attempt*> after;
  for (const auto& a : as)
    if (a.sent > since) after.push_back(&a);
  if (after.size() < n) return false;
  for (auto i = after.size() - n; i < after.size(); ++i)
    if (after[i]->status != 200) return false;
  return true;
}

// Closed-loop HTTP clients on threads of their own: each runs `step` (which sends requests and
// appends what happened) until stopped.
class Load {
 public:
  using Step = std::function<void(HTTPClient&, std::vector<Attempt>&)>;

  Load(int threads, int port, Step step) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, step] {
        HTTPClient http("127.0.0.1", port, std::chrono::seconds(30));
        while (!stop_.load()) {
          std::vector<Attempt> got;
          step(http, got);
          bool refused = false;
          for (const auto& a : got) refused |= a.status == 0;
          {
            std::lock_guard lk(mu_);
            attempts_.insert(attempts_.end(), got.begin(), got.end());
          }
          // A server that is gone refuses at once: no busy loop against a closed port.
          if (refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
  }
  ~Load() { stop(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<Attempt> attempts() const {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  // Waits until `pred` holds for the attempts so far; false after `limit`.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (pred(attempts())) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Attempt> attempts_;
  std::vector<std::thread> threads_;
};

// POST /v1/register with a fresh id and a fresh device id, as a newly installed app does.
inline Attempt registerApp(HTTPClient& http, const std::string& publicKey) {
  auto id = newID();
  auto body = R"({"id":")" + id +
              R"(","device":{"os":"android","osVersion":"14","appVersion":"1.0.0","networkType":"wifi",)"
              R"("deviceModel":"Pixel 8","deviceId":"dev-)" +
              newID() + R"(","screenWidth":"1080","screenHeight":"2400","language":"en","timezone":"UTC"}})";
  return send(http, "register", id, "POST", "/v1/register",
              {{"Content-Type", "application/json"}, {"X-Client-Public-Key", publicKey}}, std::move(body));
}

}  // namespace vask::test::chaos
