/*
 * Gives tests an HTTP client and a plain socket for talking to a server over TCP. A client request
 * connects if its socket is closed, then runs an asynchronous write and read one after the other,
 * each driven to completion or time-out on the calling thread. Read failures, time-outs and
 * answers that end the connection close the socket, so the next request starts on a new one. The
 * raw connection gathers incoming bytes in one buffer while waiting for the peer to close, so its
 * reads can be repeated without losing data.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "core/json.hpp"

namespace vask::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool hasHeaderIn(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (iequals(k, name)) return true;
  }
  return false;
}

// With VASK_HTTP_RECORD_DIR set, every answer is appended as one JSON line to <dir>/<pid>.jsonl:
// {"method","target","status","contentType","body"}. tools/api-check validates the recorded
// answers of the end-to-end tests against the OpenAPI document.
void record(std::string_view method, std::string_view target, const HTTPResponse& r) {
  // Looked up once per process, on the first recorded answer; changing the variable later has no
  // effect.
  static const char* dir = std::getenv("VASK_HTTP_RECORD_DIR");
  if (!dir || !*dir) return;
  std::string line;
  json::Writer w(line);
  w.beginObject()
      .str("method", method)
      .str("target", target)
      .integer("status", r.status)
      .str("contentType", r.header("Content-Type"))
      .str("body", r.body)
      .endObject();
  line += '\n';
  // Serializes threads of this process, while the pid in the file name separates processes. The
  // temporary stream is flushed and closed within the statement, before the lock is released.
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::ofstream(std::string(dir) + "/" + std::to_string(::getpid()) + ".jsonl", std::ios::app | std::ios::binary)
      << line;
}

}  // namespace

std::string HTTPResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool HTTPResponse::hasHeader(std::string_view name) const {
  return hasHeaderIn(headers, name);
}

struct HTTPClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  // Kept across requests because a read may take in bytes beyond the current answer; it must be
  // emptied whenever the connection is dropped.
  beast::flat_buffer buffer;
  std::string host;
  int port = 0;
  std::chrono::milliseconds timeout;

  // Runs the pending operation; on time-out closes the socket so it completes with an error.
  bool run() {
    // A context that has run out of work stays stopped, and without this restart the next run
    // would return without doing anything.
    io.restart();
    io.run_for(timeout);
    // Stopped means the operation finished, not that it succeeded; callers check the error code
    // set by their handler. The time-out applies to each call, so a request may spend it once
    // writing and again reading.
    if (io.stopped()) return true;
    boost::system::error_code ec;
    socket.close(ec);
    io.restart();
    // The handler refers to local variables of the caller, so the cancelled operation has to be
    // drained before returning.
    io.run();
    return false;
  }
};

HTTPClient::HTTPClient(std::string host, int port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->timeout = timeout;
}

HTTPClient::~HTTPClient() = default;

// Reports the local socket state only; a close by the peer shows up at the next request.
bool HTTPClient::connected() const {
  return impl_->socket.is_open();
}

void HTTPClient::close() {
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket.close(ec);
  impl_->buffer.clear();
}

Result<HTTPResponse> HTTPClient::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                         std::string body) {
  auto& d = *impl_;
  boost::system::error_code ec;
  if (!d.socket.is_open()) {
    d.buffer.clear();
    // The host must be a numeric IP address, as no name is resolved; anything else throws.
    tcp::endpoint ep(asio::ip::make_address(d.host), static_cast<unsigned short>(d.port));
    d.socket.connect(ep, ec);
    if (ec) {
      boost::system::error_code ignored;
      // A failed connect leaves the socket open, and the next request would then take it for a
      // live connection.
      d.socket.close(ignored);
      return fail("connect: " + ec.message());
    }
    d.socket.set_option(tcp::no_delay(true), ec);
  }

  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // insert keeps repeated names as separate headers, where set would replace the earlier one.
  for (const auto& [k, v] : headers) req.insert(k, v);
  if (!hasHeaderIn(headers, "Host")) req.set(bhttp::field::host, d.host + ":" + std::to_string(d.port));
  // A length given by the caller is left alone, even when it disagrees with the body, so tests can
  // send such requests.
  const bool explicitLength = hasHeaderIn(headers, "Content-Length") || hasHeaderIn(headers, "Transfer-Encoding");
  // An empty POST or PUT still gets "Content-Length: 0", while a GET without a body gets no length
  // header.
  if (!explicitLength && (!body.empty() || method == "POST" || method == "PUT")) {
    req.set(bhttp::field::content_length, std::to_string(body.size()));
  }
  req.body() = std::move(body);

  boost::system::error_code wec;
  bhttp::request_serializer<bhttp::string_body> sr(req);
  // A write error is only remembered, because a server may answer and close before it has taken
  // the whole body. The answer is still read, and the write error is reported only if that fails
  // too.
  bhttp::async_write(d.socket, sr, [&](boost::system::error_code e, std::size_t) { wec = e; });
  if (!d.run()) return fail("write: time-out");

  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(4u << 20);
  parser.body_limit(64u << 20);
  // An answer to HEAD may announce a length but carries no body; without this the parser would
  // wait for one.
  if (method == "HEAD") parser.skip(true);
  boost::system::error_code rec;
  bhttp::async_read(d.socket, d.buffer, parser, [&](boost::system::error_code e, std::size_t) { rec = e; });
  if (!d.run()) {
    close();
    return fail("read: time-out");
  }
  if (rec) {
    close();
    return fail("read: " + rec.message() + (wec ? " (write: " + wec.message() + ")" : ""));
  }

  auto& msg = parser.get();
  HTTPResponse out;
  out.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(msg.body());
  out.keepAlive = msg.keep_alive();
  if (!out.keepAlive) close();
  record(method, target, out);
  return out;
}

// ---------- raw connection ----------

RawConnection::RawConnection(int port, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // The local port stays 0, so the system picks it and only the source address is fixed.
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The destructor does not run when a constructor throws, so each failure path closes the
    // descriptor itself.
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind to " + std::string(from) + " failed");
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // May accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the test process.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    // Recomputed on each pass, so a peer that keeps trickling data cannot extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[16384];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      received_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // Reached at end of stream and on errors such as a reset; interrupted or would-block reads
      // go round again.
      closed_ = true;
    }
  }
  return true;
}

// Returns everything since the connection was opened, including bytes gathered by earlier waits,
// whether or not the peer has closed.
std::string RawConnection::readAll(std::chrono::milliseconds timeout) {
  waitClosed(timeout);
  return received_;
}

}  // namespace vask::test
