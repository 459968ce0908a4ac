/*
 * Runs a small HTTP server on one background thread, with one coroutine accepting connections and
 * another serving each of them. A request is recorded, passed to the current handler and answered,
 * after an optional delay. The handler, the request log and the connection count are shared with
 * the test's threads and guarded by one mutex. A fixed reply is just a handler that returns the
 * same value, so both ways of scripting take the same path.
 */
#include "support/fake_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "core/text.hpp"

namespace vask::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct FakeHTTP::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  std::function<Reply(const Request&)> handler;
  std::vector<Request> requests;
  int connections = 0;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lk(mu);
        ++connections;
      }
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    // Lives as long as the connection, because a read may pull in bytes of the following request,
    // which the next async_read then needs.
    beast::flat_buffer buf;
    for (;;) {
      error_code ec;
      http::request<http::string_body> req;
      co_await http::async_read(sock, buf, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      std::function<Reply(const Request&)> h;
      {
        std::lock_guard lk(mu);
        // Recorded before the handler runs, so a client that has its answer will also find its
        // request in requests().
        requests.push_back(r);
        // The handler is copied and then called without the lock, so it may itself call requests()
        // or replace the handler without deadlocking.
        h = handler;
      }
      Reply reply = h ? h(r) : Reply{};
      if (reply.delay.count() > 0) {
        // A timer suspends this connection alone. A handler that sleeps would hold up the others,
        // as they share the thread.
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.contentType);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply.body);
      // Sets Content-Length from the body, which a client on a kept-alive connection needs to find
      // the end of the answer.
      res.prepare_payload();
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }
};

std::string FakeHTTP::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

// Tells a missing header from one that is present but empty, as header() returns an empty string
// for both.
bool FakeHTTP::Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return true;
  }
  return false;
}

FakeHTTP::FakeHTTP() : FakeHTTP(Reply{}) {}

FakeHTTP::FakeHTTP(Reply defaultReply) : impl_(std::make_unique<Impl>()) {
  // The reply is installed before the thread starts, so the first request already finds a handler.
  reply(std::move(defaultReply));
  // Port 0 lets the system pick a free port; the actual number can be read back once bind has
  // succeeded.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since io.run() returns immediately when there is no work.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stopping abandons pending accepts, reads and delays, so the join does not wait for a long reply
// delay. It does wait for a handler that is still running.
FakeHTTP::~FakeHTTP() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHTTP::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHTTP::reply(Reply r) {
  // The lambda keeps its own copy and returns a fresh one per request, so serve() can move the
  // body out without emptying later replies.
  handler([r](const Request&) { return r; });
}

void FakeHTTP::handler(std::function<Reply(const Request&)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(f);
}

// Returns a snapshot, which later requests do not change.
std::vector<FakeHTTP::Request> FakeHTTP::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

int FakeHTTP::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

}  // namespace vask::test
