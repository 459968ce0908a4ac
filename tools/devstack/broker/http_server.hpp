// A small HTTP/1.1 server on its own thread for the account API: one poll() loop over
// non-blocking sockets, so a slow or silent client never holds up another one or the broker.
// Bounded: at most `maxConnections` connections (more are closed at once), requests within
// HTTPLimits, and each request must arrive whole within `requestTimeout` of the connection
// opening or of the previous answer (then 408 and close); idle keep-alive connections close
// after the same time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "http_api.hpp"

namespace vask::devbroker {

class HTTPServer {
 public:
  using Handler = std::function<HTTPResponse(const HttpRequest&)>;
  enum class LogLevel { Info, Warning, Error };
  using Log = std::function<void(LogLevel, const std::string&)>;

  struct Options {
    std::string address = "127.0.0.1";  // IPv4 literal
    int port = 0;                       // 0: any free port (see port())
    HTTPLimits limits;
    std::chrono::milliseconds requestTimeout{10000};
    std::size_t maxConnections = 64;
  };

  // Binds and listens (errors: bad address, port in use) and starts the thread. The handler and
  // the log run on that thread only.
  static Result<std::unique_ptr<HTTPServer>> start(Options options, Handler handler, Log log);
  // Stops the thread and closes every connection.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  int port() const { return port_; }

 private:
  HTTPServer() = default;
  void run();

  Options options_;
  Handler handler_;
  Log log_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vask::devbroker
