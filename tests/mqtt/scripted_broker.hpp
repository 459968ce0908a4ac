// A scripted MQTT peer on a free loopback port: each accepted connection runs the script on the
// peer's own thread, which reads and writes whole packets. For what a real broker will not do on
// demand (a DISCONNECT of its own, a CONNACK without SCRAM data, silence).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/codec.hpp"

namespace vask::test {

class ScriptedBroker {
 public:
  class Conn {
   public:
    explicit Conn(int fd) : fd_(fd) {}
    // The raw bytes of the next whole packet; empty when the peer closed or after 10 s.
    std::string readPacket() {
      for (;;) {
        auto f = mqtt::peekFrame(buf_);
        if (f.status == mqtt::FrameStatus::Complete) {
          auto p = buf_.substr(0, f.size());
          buf_.erase(0, f.size());
          return p;
        }
        if (f.status != mqtt::FrameStatus::NeedMore) return {};
        char tmp[4096];
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return {};
        buf_.append(tmp, static_cast<std::size_t>(n));
      }
    }
    // Reads packets until one of this type arrives; its bytes (empty when none came).
    std::string expect(mqtt::PacketType t) {
      for (;;) {
        auto p = readPacket();
        if (p.empty()) return p;
        auto d = mqtt::decode(p);
        if (d && mqtt::typeOf(*d) == t) return p;
      }
    }
    void send(const mqtt::Packet& p) {
      std::string out;
      if (!mqtt::encode(p, out)) throw std::runtime_error("cannot encode");
      sendRaw(out);
    }
    void sendRaw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Waits until the client closes the connection (true) or 10 s pass.
    bool waitClosed() {
      for (;;) {
        auto p = readPacket();
        if (p.empty()) return buf_.empty();
      }
    }

   private:
    int fd_;
    std::string buf_;
  };

  using Script = std::function<void(Conn&)>;

  explicit ScriptedBroker(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stopping_) {
          if (c >= 0) ::close(c);
          return;
        }
        conns_.emplace_back([this, c] {
          Conn conn(c);
          script_(conn);
          ::shutdown(c, SHUT_RDWR);
          ::close(c);
        });
      }
    });
  }
  ~ScriptedBroker() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

}  // namespace vask::test
