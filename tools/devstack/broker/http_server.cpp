/*
 * Runs the HTTP side on one thread: start() opens the listening socket and an eventfd, then
 * launches run(). There poll() reports readiness, received bytes gather in a connection's `in`,
 * process() turns them into answers in `out`, and flush() sends what the socket takes. While `out`
 * holds bytes, the connection is not read and no further request of it is parsed. Connection state
 * is local to run() and needs no lock; the destructor signals the thread through the eventfd and
 * joins it before closing the descriptors.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

namespace vask::devbroker {

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  int fd = -1;
  std::string in;
  std::string out;
  bool closeAfterWrite = false;
  bool sentContinue = false;
  // Moves forward when an answer is queued, not when bytes arrive, so a client that sends one byte
  // at a time gains no time.
  Clock::time_point deadline;
};

}  // namespace

Result<std::unique_ptr<HTTPServer>> HTTPServer::start(Options options, Handler handler, Log log) {
  std::unique_ptr<HTTPServer> s(new HTTPServer());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (options.port < 0 || options.port > 65535 || ::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1) {
    return fail("account API: bad listen address " + options.address + ":" + std::to_string(options.port));
  }
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return fail(std::string("account API: socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(s->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listenFd_, 64) != 0) {
    // Taken before close(), which may overwrite errno.
    auto e = std::string(std::strerror(errno));
    ::close(s->listenFd_);
    s->listenFd_ = -1;
    return fail("account API: cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " + e);
  }
  socklen_t len = sizeof addr;
  ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  s->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wakeFd_ < 0) {
    ::close(s->listenFd_);
    s->listenFd_ = -1;
    return fail(std::string("account API: eventfd: ") + std::strerror(errno));
  }
  s->options_ = std::move(options);
  s->handler_ = std::move(handler);
  s->log_ = std::move(log);
  // Started last, because run() uses the members set above without a lock. The raw pointer stays
  // good when the unique_ptr is moved, since the object itself does not move.
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

// After a failed start() there is no thread, and just the descriptors still open are closed.
// Otherwise the write wakes a poll() that may be waiting without a timeout.
HTTPServer::~HTTPServer() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void HTTPServer::run() {
  std::list<Connection> conns;
  const auto& limits = options_.limits;
  // With the default limits this is 8192 + 65536 + 1 = 73729 bytes: the largest request plus one
  // byte. Both the poll events and recv() respect it, which bounds `in`.
  const std::size_t readCap = limits.maxHeader + limits.maxBody + 1;

  auto process = [&](Connection& c) {
    while (c.out.empty() && !c.closeAfterWrite && !c.in.empty()) {
      auto r = parseRequest(c.in, limits);
      if (r.kind == ParseResult::Kind::Incomplete) {
        // The client may be holding its body back until it gets this go-ahead. The flag limits it
        // to one per request, as the same headers are parsed again whenever more of the body
        // arrives.
        if (r.headersDone && r.request.expectContinue && !c.sentContinue) {
          c.out = "HTTP/1.1 100 Continue\r\n\r\n";
          c.sentContinue = true;
        }
        return;
      }
      if (r.kind == ParseResult::Kind::Invalid) {
        log_(LogLevel::Warning, "account API: refused a malformed request (" + std::to_string(r.error.status) + ")");
        c.out = serializeResponse(r.error, false);
        c.closeAfterWrite = true;
        return;
      }
      HTTPResponse resp;
      try {
        resp = handler_(r.request);
      } catch (const std::exception& e) {
        // The exception text goes to the log and the client gets a fixed body. An exception that
        // left the thread function would end the whole broker process.
        resp = HTTPResponse{500, R"({"code":"INTERNAL_ERROR","message":"internal error"})", {}, true};
        log_(LogLevel::Error, std::string("account API: handler failed: ") + e.what());
      }
      bool keep = r.request.keepAlive && !resp.close;
      c.out = serializeResponse(resp, keep);
      c.closeAfterWrite = !keep;
      // Bytes after this request may already begin the next one, so they stay.
      c.in.erase(0, r.consumed);
      c.sentContinue = false;
      c.deadline = Clock::now() + options_.requestTimeout;
    }
  };
  // False when the connection failed and must be closed.
  auto flush = [&](Connection& c) {
    while (!c.out.empty()) {
      // Without MSG_NOSIGNAL, a peer that has gone could raise SIGPIPE, which by default ends the
      // process.
      auto n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A full socket buffer is no failure: the rest stays in `out` and POLLOUT resumes it.
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
  };

  std::vector<pollfd> fds;
  // These pointers survive the push_back during accept because std::list does not move its
  // elements; removal waits until the pass is over.
  std::vector<Connection*> polled;
  for (;;) {
    auto now = Clock::now();
    int timeout = -1;
    fds.clear();
    polled.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& c : conns) {
      short ev = 0;
      if (!c.out.empty()) ev |= POLLOUT;
      if (c.out.empty() && !c.closeAfterWrite && c.in.size() < readCap) ev |= POLLIN;
      fds.push_back({c.fd, ev, 0});
      polled.push_back(&c);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
      // The cast drops fractions, so one is added: 9999.6 ms left becomes 9999, then 10000, and
      // poll() wakes after the deadline instead of just short of it.
      int ms = left <= 0 ? 0 : static_cast<int>(left) + 1;
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    // An interrupted poll() leaves the revents at zero, so the pass goes on and merely checks
    // deadlines.
    if (n < 0 && errno != EINTR) {
      log_(LogLevel::Error, std::string("account API: poll failed: ") + std::strerror(errno));
      break;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) break;

    if (n > 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // Accepted first and then closed, because a connection left in the backlog would keep the
        // listener readable and the loop spinning.
        if (conns.size() >= options_.maxConnections) {
          ::close(fd);
          log_(LogLevel::Warning, "account API: too many connections, one refused");
          continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns.push_back(Connection{fd, {}, {}, false, false, Clock::now() + options_.requestTimeout});
      }
    }

    for (std::size_t i = 0; i < polled.size(); ++i) {
      auto& c = *polled[i];
      // Slots 0 and 1 are the eventfd and the listener. Connections accepted in this pass are not
      // in `polled` and wait for the next one.
      auto re = fds[i + 2].revents;
      bool dead = false;
      // Tested before the hang-up flags, so that bytes sent just before the peer closed are still
      // read.
      if (re & POLLIN) {
        char buf[16384];
        for (;;) {
          auto room = readCap - std::min(readCap, c.in.size());
          if (room == 0) break;
          auto got = ::recv(c.fd, buf, std::min(room, sizeof buf), 0);
          if (got > 0) {
            c.in.append(buf, static_cast<std::size_t>(got));
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got == 0) {
            // The peer has finished sending; it may still read the answer to what it sent.
            process(c);
            flush(c);
          }
          dead = true;
          break;
        }
        if (!dead) process(c);
      } else if (re & (POLLERR | POLLHUP | POLLNVAL)) {
        dead = true;
      }
      if (!dead && !c.out.empty()) {
        dead = !flush(c);
        if (!dead && c.out.empty()) process(c);  // a request that waited behind the answer
        if (!dead && !c.out.empty()) dead = !flush(c);
      }
      if (!dead && c.closeAfterWrite && c.out.empty()) dead = true;
      if (!dead && Clock::now() >= c.deadline) {
        // An idle connection, or one whose client does not take its answer, is closed without a
        // 408. A 408 still unsent after its extra second also ends in the else branch.
        if (!c.in.empty() && c.out.empty() && !c.closeAfterWrite) {
          // A request that did not arrive in time: say so, then give the answer a moment to leave.
          c.out = serializeResponse(
              HTTPResponse{408, R"({"code":"REQUEST_TIMEOUT","message":"Request Timeout"})", {}, true}, false);
          c.closeAfterWrite = true;
          c.deadline = Clock::now() + std::chrono::seconds(1);
          dead = !flush(c) || c.out.empty();
        } else {
          dead = true;
        }
      }
      if (dead) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    conns.remove_if([](const Connection& c) { return c.fd < 0; });
  }
  for (auto& c : conns) ::close(c.fd);
}

}  // namespace vask::devbroker
