// A stand-in for the Ark bots chat-completion API: a plain HTTP/1.1 server on a free loopback
// port that answers every request with a scripted reply and records what it received.
//
// Thread-safe: the server runs on a thread of its own; every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vask::test {

class FakeArk {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;
    // The first value of a header (case-insensitive name); empty when absent.
    std::string header(std::string_view name) const;
  };

  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};  // wait this long before answering
  };

  FakeArk();
  ~FakeArk();
  FakeArk(const FakeArk&) = delete;
  FakeArk& operator=(const FakeArk&) = delete;

  // http://127.0.0.1:<port>
  std::string baseURL() const;

  // Answer every following request with `r` (until changed). The default is completion("ok").
  void reply(Reply r);
  // Answer by calling `f` (on the server's thread).
  void handler(std::function<Reply(const Request&)> f);

  std::vector<Request> requests() const;
  int connections() const;  // TCP connections accepted so far

  // A 200 answer with one choice whose message content is `content`.
  static Reply completion(const std::string& content, const std::string& id = "chatcmpl-fake-1");

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace vask::test
