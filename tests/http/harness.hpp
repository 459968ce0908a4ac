// Helpers for the HTTP tests: running a handler in-process (no sockets) and a real server on a
// loopback port.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "net/runtime.hpp"

namespace vask::test {

// What a handler answered, as the server would send it: the first status counts (200 when the
// handler set none), header changes after it are dropped.
struct Recorded {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::exception_ptr fault;  // the exception that escaped the handler
};

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return status_ == 0 ? headers_ : late_; }
  void WriteHeader(int code) override {
    if (status_ == 0) status_ = code;
  }
  std::size_t Write(std::string_view d) override {
    if (status_ == 0) status_ = 200;
    body_.append(d);
    return d.size();
  }
  Recorded take() { return Recorded{status_ == 0 ? 200 : status_, std::move(headers_), std::move(body_), nullptr}; }

 private:
  int status_ = 0;
  http::Headers headers_, late_;
  std::string body_;
};

// A request as the server builds it from the request line.
inline http::Request makeRequest(std::string method, std::string target, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  http::unescapePath(r.rawPath, r.path);
  r.body = std::move(body);
  r.contentLength = static_cast<std::int64_t>(r.body.size());
  r.remoteAddr = "192.0.2.10:40000";
  return r;
}

// Runs the handler to completion on a private io_context.
inline Recorded serve(http::Handler& h, http::Request& r) {
  boost::asio::io_context io;
  RecordingWriter w;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, h.ServeHTTP(w, r), [&](std::exception_ptr e) { fault = e; });
  io.run();
  auto out = w.take();
  out.fault = fault;
  return out;
}

// A server with the given handler on 127.0.0.1 and a free port, on its own runtime.
class TestServer {
 public:
  explicit TestServer(http::HandlerPtr handler, http::ServerOptions opts = {})
      : TestServer([h = std::move(handler)](net::Runtime&) { return h; }, opts) {}
  // `make` builds the handler with the server's runtime (for steps that need its executor).
  explicit TestServer(const std::function<http::HandlerPtr(net::Runtime&)>& make, http::ServerOptions opts = {})
      : runtime_(2, 2) {
    auto ln = http::Listen(runtime_.io(), "127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().text());
    port_ = ln->port();
    server_ = std::make_unique<http::Server>(runtime_.io(), make(runtime_), opts);
    server_->Serve(std::move(*ln), "127.0.0.1:" + std::to_string(port_));
  }
  ~TestServer() {
    server_.reset();
    runtime_.stop();
  }

  int port() const { return port_; }
  http::Server& server() { return *server_; }
  net::Runtime& runtime() { return runtime_; }

 private:
  net::Runtime runtime_;
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
};

}  // namespace vask::test
