/*
 * Accepts loopback connections on a private io_context thread, opens a connection to the target
 * for each client, and copies bytes both ways with two pump() coroutines. The pair list and the
 * counter are touched only on that thread. cut() and accepted() post their work there and block on
 * a future, so calling them from the io thread itself would deadlock.
 */
#include "support/tcp_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <list>
#include <thread>

namespace vask::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TcpProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string host, port;
  std::thread thread;
  int accepted = 0;  // io thread only
  struct Pair {
    tcp::socket a, b;
  };
  std::list<std::shared_ptr<Pair>> pairs;  // io thread only

  // Carries one direction. End of stream or an error closes both sockets, which makes the pump of
  // the other direction fail and end too; a half-close therefore ends the whole connection.
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
      auto n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    from.close(ec);
    to.close(ec);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket in = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      tcp::socket out(io);
      tcp::resolver resolver(io);
      auto eps = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await asio::async_connect(out, eps, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;  // `in` closes: the client sees the target refuse
      // Counted only once the target is connected, so a client whose target refused is not
      // included.
      ++accepted;
      in.set_option(tcp::no_delay(true), ec);
      out.set_option(tcp::no_delay(true), ec);
      auto pair = std::make_shared<Pair>(Pair{std::move(in), std::move(out)});
      pairs.push_back(pair);
      // pump() holds only references to the sockets; the pair captured in the completion handler
      // keeps them alive until it ends, even after cut() has cleared the list.
      asio::co_spawn(io, pump(pair->a, pair->b), [pair](std::exception_ptr) {});
      asio::co_spawn(io, pump(pair->b, pair->a), [pair](std::exception_ptr) {});
    }
  }
};

TcpProxy::TcpProxy(std::string target) : impl_(std::make_shared<Impl>()) {
  auto colon = target.rfind(':');
  impl_->host = target.substr(0, colon);
  impl_->port = target.substr(colon + 1);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  // Listening before the thread starts lets clients connect as soon as the constructor returns;
  // port 0 made the kernel pick a free port.
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TcpProxy::~TcpProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string TcpProxy::address() const {
  return "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

int TcpProxy::cut() {
  auto done = asio::post(impl_->io, asio::use_future([impl = impl_] {
                           int n = 0;
                           boost::system::error_code ec;
                           for (auto& p : impl->pairs) {
                             // Connections that ended by themselves stay listed with both sockets
                             // closed, and must not be counted.
                             if (!p->a.is_open() && !p->b.is_open()) continue;
                             ++n;
                             p->a.close(ec);
                             p->b.close(ec);
                           }
                           impl->pairs.clear();
                           return n;
                         }));
  return done.get();
}

int TcpProxy::accepted() const {
  return asio::post(impl_->io, asio::use_future([impl = impl_] { return impl->accepted; })).get();
}

}  // namespace vask::test
