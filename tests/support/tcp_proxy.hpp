// A TCP proxy on a free loopback port that forwards every connection to one target, and can cut
// the connections it carries at once (both sides closed), as a network or a load balancer that
// drops them would. It keeps accepting afterwards. Thread-safe: it runs on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vask::test {

class TcpProxy {
 public:
  // `target` is "host:port".
  explicit TcpProxy(std::string target);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"
  // Closes every connection carried now; returns how many.
  int cut();
  // Connections accepted so far.
  int accepted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vask::test
