// A small blocking HTTP/1.1 client for tests, and raw-socket helpers for the cases a client
// library would not produce (huge or slow headers, half-sent requests).
//
//   HTTPClient c("127.0.0.1", port);
//   auto r = c.request("POST", "/v1/register", {{"X-Client-Public-Key", key}}, body);
//   ASSERT_TRUE(r) << r.error().text();
//   EXPECT_EQ(r->status, 200);
//
// The client keeps its connection alive between requests (and reconnects when the server closed
// it); every call is bounded by its time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vask::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPResponse {
  int status = 0;
  HeaderList headers;  // in the order received
  std::string body;
  bool keepAlive = true;  // the server keeps the connection open after this answer

  // The first value of a header (case-insensitive name), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class HTTPClient {
 public:
  HTTPClient(std::string host, int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends one request and reads its answer. `target` is sent as given ("//health" stays so).
  // "Host" and "Content-Length" are added unless `headers` holds them. An error when the
  // connection fails or closes without a complete answer.
  Result<HTTPResponse> request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                               std::string body = {});
  Result<HTTPResponse> get(std::string_view target, const HeaderList& headers = {}) {
    return request("GET", target, headers);
  }

  bool connected() const;
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A plain TCP connection to 127.0.0.1:port, from `from` (another loopback address such as
// "127.0.0.2", to be another peer) when given.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* from = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all bytes; false when the peer has closed or reset the connection.
  bool send(std::string_view bytes);
  // Half-closes: the server sees the end of the request stream.
  void shutdownWrite();
  // Everything received until the peer closes, or until `timeout` passes.
  std::string readAll(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the peer to close (end of stream or reset); data that arrives
  // meanwhile is kept in received(). True when it closed.
  bool waitClosed(std::chrono::milliseconds timeout);
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

}  // namespace vask::test
