// A scriptable HTTP/1.1 peer for the service's outgoing HTTP clients: a plain server on a free
// loopback port that answers every request with a scripted reply (status, body, delay) and
// records what it received. Keep-alive is honoured, so connection reuse can be observed.
//
// Thread-safe: the server runs on a thread of its own; every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vask::test {

class FakeHTTP {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;
    // The first value of a header (case-insensitive name); empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
  };

  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};  // wait this long before answering (the wait ends with the server)
  };

  // Until `reply` or `handler` is called, every request is answered with `defaultReply` (an empty
  // 200 answer when none is given).
  FakeHTTP();
  explicit FakeHTTP(Reply defaultReply);
  ~FakeHTTP();
  FakeHTTP(const FakeHTTP&) = delete;
  FakeHTTP& operator=(const FakeHTTP&) = delete;

  // http://127.0.0.1:<port>
  std::string baseURL() const;
  std::uint16_t port() const { return port_; }

  // Answer every following request with `r` (until changed).
  void reply(Reply r);
  // Answer by calling `f` (on the server's thread).
  void handler(std::function<Reply(const Request&)> f);

  std::vector<Request> requests() const;
  int connections() const;  // TCP connections accepted so far

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace vask::test
