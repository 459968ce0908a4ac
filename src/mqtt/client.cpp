#include "mqtt/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/address.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"

namespace vask::mqtt {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

Error blockingOnIOThread() {
  return Error("mqtt5: blocking call on an I/O thread");
}

// One blocking caller waiting for a result that a strand callback delivers.
template <class T>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> result;

  void set(T v) {
    {
      std::lock_guard lk(mu);
      if (result) return;
      result = std::move(v);
    }
    // Notified after unlocking: a waiter woken under the lock would block on it at once and
    // need a second wake-up.
    cv.notify_all();
  }
  // The result, or none when ctx ended first.
  std::optional<T> wait(const Context& ctx) {
    if (!waitUntil(ctx, mu, cv, [&] { return result.has_value(); })) return std::nullopt;
    std::lock_guard lk(mu);  // set once, never cleared
    return std::move(result);
  }
};

Error ctxError(const Context& ctx) {
  auto e = ctx.err();
  return e ? canceledError() : e.error();
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl>, Session::Handler {
  Impl(asio::io_context& io, asio::thread_pool& blocking, tcp::socket sock, Options options)
      : io(io),
        blocking(blocking),
        strand(asio::make_strand(io)),
        socket(std::move(sock)),
        timer(strand),
        opts(std::move(options)),
        session(Session::Options{opts.ackTimeout, opts.maxIncomingPacket}, *this) {
    readBuf.resize(kReadChunk);
  }

  asio::io_context& io;
  asio::thread_pool& blocking;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;
  asio::steady_timer timer;
  Options opts;
  Session session;

  // --- strand-only state ---
  std::shared_ptr<AuthHandler> auth;
  std::unordered_map<Session::Token, std::function<void(Status)>> completions;
  Session::Token nextToken = 1;
  std::string readBuf;
  std::size_t readLen = 0;
  bool started = false;
  bool writing = false;
  bool closeAfterFlush = false;
  bool socketClosed = false;
  bool notified = false;    // the broker-disconnect / client-error callback has run
  bool localClose = false;  // Close or Disconnect: no callbacks
  Session::TimePoint armedAt = Session::TimePoint::max();
  std::function<void(ConnectResult)> connectDone;
  std::vector<std::function<void()>> closedWaiters;

  // --- any thread ---
  std::atomic<bool> isConnected{false};
  std::atomic<std::uint64_t> droppedQoS0{0};  // the session's count, copied after each publish
  std::mutex cbMu;
  std::shared_ptr<const std::vector<std::pair<std::uint64_t, PublishCallback>>> callbacks =
      std::make_shared<std::vector<std::pair<std::uint64_t, PublishCallback>>>();
  std::uint64_t nextCallback = 1;

  bool onIOThread() const { return io.get_executor().running_in_this_thread(); }

  // --- Session::Handler (on the strand) ---

  void onAuth(const AuthPacket& in) override {
    if (!auth) {
      session.answerAuth(AuthReply{rc::ContinueAuthentication, {}, {}}, Session::Clock::now());
      return;
    }
    // A SCRAM step derives its key with up to 1,000,000 PBKDF2 iterations, about a second of CPU:
    // it runs on the blocking pool so that the I/O threads go on serving every other connection,
    // and the exchange resumes on the strand with its answer. `in` views the read buffer: the
    // handler gets a copy.
    auto copy = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
    asio::co_spawn(strand,
                   authenticate(shared_from_this(), auth, in.reasonCode, copy(in.properties.authenticationMethod),
                                copy(in.properties.authenticationData)),
                   asio::detached);
  }

  void onConnack(const ConnackInfo& info) override {
    if (info.reasonCode < 0x80) {
      isConnected = true;
      if (auth) auth->Authenticated();
      finishConnect(ConnectResult{info, std::nullopt});
      return;
    }
    std::string text = "connack reason code 0x";
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", info.reasonCode);
    text += buf;
    text += std::string(" (") + reasonCodeName(info.reasonCode) + ")";
    finishConnect(ConnectResult{info, Error(std::move(text))});
  }

  void onPublish(const PublishPacket& p) override {
    std::shared_ptr<const std::vector<std::pair<std::uint64_t, PublishCallback>>> snapshot;
    {
      std::lock_guard lk(cbMu);
      snapshot = callbacks;
    }
    for (const auto& [id, cb] : *snapshot) {
      try {
        cb(p);
      } catch (...) {
        // A callback must not throw; one that does must not take the connection down.
      }
    }
  }

  void onComplete(Session::Token token, Status st) override {
    auto it = completions.find(token);
    if (it == completions.end()) return;
    auto fn = std::move(it->second);
    completions.erase(it);
    if (fn) fn(std::move(st));
  }

  void onServerDisconnect(const DisconnectInfo& info) override {
    isConnected = false;
    std::string text = "mqtt5: broker sent DISCONNECT (rc=0x";
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", info.reasonCode);
    text += buf;
    text += ")";
    if (!info.reasonString.empty()) text += ": " + info.reasonString;
    bool inConnect = static_cast<bool>(connectDone);
    finishConnect(ConnectResult{std::nullopt, Error(text)});
    closeAfterFlush = true;
    if (!inConnect && !notified && !localClose) {
      notified = true;
      if (opts.onServerDisconnect) opts.onServerDisconnect(info);
    }
  }

  void onFailure(const Error& e) override {
    isConnected = false;
    closeAfterFlush = true;
    reportError(e);
  }

  // --- internals (on the strand) ---

  void finishConnect(ConnectResult r) {
    if (!connectDone) return;
    auto done = std::move(connectDone);
    connectDone = nullptr;
    done(std::move(r));
  }

  // A failure of the connection: in Connect it is Connect's result, later the error callback's.
  void reportError(const Error& e) {
    bool inConnect = static_cast<bool>(connectDone);
    finishConnect(ConnectResult{std::nullopt, e});
    if (inConnect || notified || localClose) return;
    notified = true;
    if (opts.onClientError) opts.onClientError(e);
  }

  void connectionLost(const Error& e) {
    isConnected = false;
    session.close(e);
    closeSocket();
    reportError(e);
  }

  void closeSocket() {
    if (socketClosed) return;
    socketClosed = true;
    isConnected = false;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    timer.cancel();
    for (auto& w : closedWaiters) w();
    closedWaiters.clear();
  }

  // After any change of the session: write what it queued, re-arm its timer, close when done.
  void afterEvents() {
    flush();
    if (session.state() == Session::State::Closed) closeAfterFlush = true;
    if (closeAfterFlush && !writing && !session.hasOutput()) {
      // Operations that completed on write ("written") need no more writes: nothing to wait for.
      closeSocket();
      return;
    }
    rearm();
  }

  void flush() {
    while (!writing && !socketClosed && session.hasOutput()) {
      auto out = std::make_shared<Session::Output>(session.takeOutput());
      // Most outputs fit in the socket's send buffer: write them at once (the socket is
      // non-blocking), which saves a completion handler and the wake-up of another I/O thread
      // per write. Only what the socket does not take now is left to an asynchronous write.
      boost::system::error_code ec;
      std::size_t n = socket.write_some(asio::buffer(out->bytes), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        n = 0;
      }
      if (!ec && n == out->bytes.size()) {
        writeDone(*out, ec);
        continue;
      }
      if (ec) {
        writeDone(*out, ec);
        return;
      }
      writing = true;
      asio::async_write(
          socket, asio::buffer(out->bytes.data() + n, out->bytes.size() - n),
          asio::bind_executor(strand, [self = shared_from_this(), out](boost::system::error_code ec, std::size_t) {
            self->writing = false;
            if (self->writeDone(*out, ec)) self->afterEvents();
          }));
      return;
    }
  }

  // Completes the operations that end once `out` is written; false when the write failed (the
  // connection is lost then).
  bool writeDone(const Session::Output& out, boost::system::error_code ec) {
    if (ec) {
      Error e("mqtt5: write failed: " + ec.message());
      // The connection is gone before anyone hears of it: a caller that holds a publish for the
      // next connection tells a cut from a refusal by that.
      isConnected = false;
      for (auto t : out.written) onComplete(t, std::unexpected(e));
      if (!socketClosed) connectionLost(e);
      return false;
    }
    for (auto t : out.written) onComplete(t, ok());
    return true;
  }

  void rearm() {
    if (socketClosed) return;
    auto wake = session.nextWake();
    if (wake && *wake < armedAt) timer.cancel();
  }

  void start() {
    if (started) return;
    started = true;
    asio::co_spawn(strand, readLoop(shared_from_this()), asio::detached);
    asio::co_spawn(strand, timerLoop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      if (self->socketClosed) co_return;
      if (self->readLen == self->readBuf.size()) {
        // A packet larger than the buffer: grow (the session refuses packets above its limit).
        self->readBuf.resize(self->readBuf.size() * 2);
      }
      auto [ec, n] = co_await self->socket.async_read_some(
          asio::buffer(self->readBuf.data() + self->readLen, self->readBuf.size() - self->readLen),
          asio::as_tuple(asio::use_awaitable));
      if (self->socketClosed) co_return;
      if (ec) {
        std::string why = ec == asio::error::eof ? "connection closed by the broker" : ec.message();
        self->connectionLost(Error("mqtt5: read failed: " + why));
        co_return;
      }
      self->readLen += n;
      auto used = self->session.receive(std::string_view(self->readBuf.data(), self->readLen), Session::Clock::now());
      if (used > 0) {
        std::memmove(self->readBuf.data(), self->readBuf.data() + used, self->readLen - used);
        self->readLen -= used;
      }
      if (self->readBuf.size() > kReadChunk && self->readLen < kReadChunk) {
        // Give back the memory of a large packet once it is handled.
        self->readBuf.resize(kReadChunk);
        self->readBuf.shrink_to_fit();
      }
      self->afterEvents();
      // A closed session reads nothing more; what is left is its DISCONNECT going out.
      if (self->session.state() == Session::State::Closed) co_return;
    }
  }

  static asio::awaitable<void> authenticate(std::shared_ptr<Impl> self, std::shared_ptr<AuthHandler> auth,
                                            std::uint8_t reasonCode, std::optional<std::string> method,
                                            std::optional<std::string> data) {
    // By reference: this frame waits for the call.
    auto reply = co_await net::offload(self->blocking, [&]() -> AuthReply {
      AuthPacket in;
      in.reasonCode = reasonCode;
      in.properties.authenticationMethod = method;
      in.properties.authenticationData = data;
      try {
        return auth->Authenticate(&in);
      } catch (...) {
        // Answered like a failed step: no data, and the broker refuses the connect.
        return AuthReply{rc::ContinueAuthentication, method.value_or(""), {}};
      }
    });
    self->session.answerAuth(reply, Session::Clock::now());
    self->afterEvents();
  }

  // The session's one alarm for all its own deadlines (acknowledgement limits, keep-alive): not
  // the limit of one operation, so not an OpTimer. Each deadline the session keeps ends its
  // operation from `tick`.
  static asio::awaitable<void> timerLoop(std::shared_ptr<Impl> self) {
    while (!self->socketClosed) {
      auto wake = self->session.nextWake();
      self->armedAt = wake.value_or(Session::TimePoint::max());
      // Sleep at most one acknowledgement time limit: the session's new deadlines are always
      // now + that limit, so they never come before the alarm and a publish or subscribe never
      // has to cancel and re-arm the timer (which costs a handler run per packet).
      auto cap = Session::Clock::now() + self->opts.ackTimeout;
      if (self->opts.ackTimeout.count() > 0 && cap < self->armedAt) self->armedAt = cap;
      self->timer.expires_at(self->armedAt);
      // Woken early (operation aborted) when an earlier deadline appeared.
      (void)co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->socketClosed) co_return;
      auto now = Session::Clock::now();
      if (now >= self->armedAt) {
        self->armedAt = Session::TimePoint::max();
        self->session.tick(now);
        self->afterEvents();
      }
    }
  }

  // Hands a publish to the session (its completion registered under `token`) and writes.
  void startPublish(Session::Token token, const OutgoingPublish& msg) {
    if (socketClosed) {
      onComplete(token, fail("mqtt5: client is closed"));
      return;
    }
    session.publish(token, msg, Session::Clock::now());
    droppedQoS0.store(session.droppedQoS0(), std::memory_order_relaxed);
    afterEvents();
  }

  // A publish runs at once when the caller is on an I/O thread outside this strand (a speech
  // result or an answer is then written before the caller's handler ends, without another round
  // through the executor's queue and its epoll_wait). From the strand itself, or from another
  // thread, it is queued, so a handler that answers while the client is reading never
  // re-enters it.
  template <class F>
  void publishOnStrand(F&& f) {
    if (strand.running_in_this_thread())
      asio::post(strand, std::forward<F>(f));
    else
      asio::dispatch(strand, std::forward<F>(f));
  }

  Session::Token add(std::function<void(Status)> done) {
    auto t = nextToken++;
    completions.emplace(t, std::move(done));
    return t;
  }
};

Result<std::shared_ptr<Client>> Client::Dial(net::Runtime& runtime, const Context& ctx, std::string_view address,
                                             std::chrono::nanoseconds dialTimeout, Options options) {
  auto& io = runtime.io();
  if (io.get_executor().running_in_this_thread()) return fail(blockingOnIOThread());
  auto hostPort = splitHostPort(address);
  if (!hostPort) return std::unexpected(hostPort.error());
  if (hostPort->port.empty()) return fail("missing port in address");
  std::string host = std::move(hostPort->host), port = std::move(hostPort->port);
  if (auto e = ctx.err(); !e) return std::unexpected(e.error());

  using SocketPtr = std::shared_ptr<tcp::socket>;
  auto waiter = std::make_shared<Waiter<Result<SocketPtr>>>();
  // The connect is cancelled through its cancellation slot when the context or the limit ends
  // first (the lookup is not: a slow one runs to its end).
  auto op = [](asio::io_context& io, std::string host, std::string port) -> asio::awaitable<Result<SocketPtr>> {
    tcp::resolver resolver(io);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(rec.message());
    auto sock = std::make_shared<tcp::socket>(io);
    auto [cec, ep] = co_await asio::async_connect(*sock, endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return fail(cec.message());
    boost::system::error_code ec;
    sock->set_option(tcp::no_delay(true), ec);
    sock->non_blocking(true, ec);  // for the immediate writes of flush()
    co_return sock;
  };
  // On a strand: the limit's timer and the context's hook meet there.
  asio::co_spawn(asio::make_strand(io), net::withTimeout(op(io, host, port), dialTimeout, ctx),
                 [waiter](std::exception_ptr ep, Result<SocketPtr> r) {
                   if (ep) r = fail("dial failed");
                   waiter->set(std::move(r));
                 });
  // withTimeout ends the dial itself when the context or the limit does; wait without a context.
  auto r = waiter->wait(Context::background());
  if (!r->has_value()) return std::unexpected(r->error());
  auto impl = std::make_shared<Impl>(io, runtime.blocking(), std::move(***r), std::move(options));
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() {
  Close();
}

ConnectResult Client::Connect(const Context& ctx, ConnectOptions options) {
  if (impl_->onIOThread()) return {std::nullopt, blockingOnIOThread()};
  auto waiter = std::make_shared<Waiter<ConnectResult>>();
  auto o = std::make_shared<ConnectOptions>(std::move(options));
  asio::post(impl_->strand, [self = impl_, waiter, o] {
    if (self->socketClosed || self->session.state() != Session::State::Idle) {
      waiter->set(ConnectResult{std::nullopt, Error("mqtt5: client is closed")});
      return;
    }
    ConnectPacket c;
    c.clientId = o->clientId;
    c.cleanStart = o->cleanStart;
    c.properties.sessionExpiryInterval = o->sessionExpiryInterval;
    c.properties.maximumPacketSize = o->maximumPacketSize;
    c.keepAlive = o->keepAlive;
    if (o->username) c.username = *o->username;
    if (o->password) c.password = *o->password;
    if (!o->authMethod.empty()) {
      c.properties.authenticationMethod = o->authMethod;
      c.properties.authenticationData = o->authData;
    }
    self->auth = o->auth;
    if (auto st = self->session.connect(c, Session::Clock::now()); !st) {
      waiter->set(ConnectResult{std::nullopt, st.error()});
      return;
    }
    self->connectDone = [waiter](ConnectResult r) { waiter->set(std::move(r)); };
    self->start();
    self->afterEvents();
  });
  auto r = waiter->wait(ctx);
  if (!r) return {std::nullopt, ctxError(ctx)};
  return std::move(*r);
}

Status Client::Publish(const Context& ctx, OutgoingPublish msg) {
  if (impl_->onIOThread()) return fail(blockingOnIOThread());
  if (auto e = ctx.err(); !e) return e;
  auto waiter = std::make_shared<Waiter<Status>>();
  PublishAsync(std::move(msg), [waiter](Status st) { waiter->set(std::move(st)); });
  auto r = waiter->wait(ctx);
  if (!r) return fail(ctxError(ctx));
  return std::move(*r);
}

void Client::PublishAsync(OutgoingPublish msg, std::function<void(Status)> done) {
  impl_->publishOnStrand([self = impl_, msg = std::move(msg), done = std::move(done)]() mutable {
    self->startPublish(self->add(std::move(done)), msg);
  });
}

void Client::PublishAsync(const Context& ctx, std::chrono::steady_clock::duration limit, OutgoingPublish msg,
                          std::function<void(Status)> done) {
  impl_->publishOnStrand([self = impl_, ctx, limit, msg = std::move(msg), done = std::move(done)]() mutable {
    if (ctx.done()) {
      if (done) done(fail(ctxError(ctx)));
      return;
    }
    if (!ctx.canEnd() && limit.count() <= 0) {
      self->startPublish(self->add(std::move(done)), msg);
      return;
    }
    // What ends the publish early (the context, or the limit, which is reported as a deadline);
    // disarmed by its completion, whichever way it ends.
    auto ending = net::OpTimer::create(self->strand);
    auto token = self->add([ending, done = std::move(done)](Status st) {
      ending->disarm();
      if (done) done(std::move(st));
    });
    ending->arm(ctx, limit, [weak = std::weak_ptr<Impl>(self), token, ctx](net::OpTimer::End end) {
      auto s = weak.lock();
      if (!s) return;
      s->onComplete(token, fail(end == net::OpTimer::End::Limit ? deadlineError() : ctxError(ctx)));
    });
    self->startPublish(token, msg);
  });
}

Status Client::Subscribe(const Context& ctx, std::string filter, std::uint8_t qos) {
  if (impl_->onIOThread()) return fail(blockingOnIOThread());
  if (auto e = ctx.err(); !e) return e;
  auto waiter = std::make_shared<Waiter<Status>>();
  asio::post(impl_->strand, [self = impl_, waiter, filter = std::move(filter), qos] {
    auto token = self->add([waiter](Status st) { waiter->set(std::move(st)); });
    if (self->socketClosed) {
      self->onComplete(token, fail("mqtt5: client is closed"));
      return;
    }
    self->session.subscribe(token, filter, qos, Session::Clock::now());
    self->afterEvents();
  });
  auto r = waiter->wait(ctx);
  if (!r) return fail(ctxError(ctx));
  return std::move(*r);
}

void Client::Disconnect(std::uint8_t reasonCode, std::optional<std::uint32_t> sessionExpiry) {
  auto waiter = std::make_shared<Waiter<bool>>();
  asio::post(impl_->strand, [self = impl_, waiter, reasonCode, sessionExpiry] {
    self->localClose = true;
    if (self->socketClosed) {
      waiter->set(true);
      return;
    }
    self->closedWaiters.push_back([waiter] { waiter->set(true); });
    self->session.disconnect(reasonCode, sessionExpiry);
    self->closeAfterFlush = true;
    self->afterEvents();
  });
  if (impl_->onIOThread()) return;
  auto [ctx, cancel] = Context::background().withTimeout(2s);
  auto done = waiter->wait(ctx);
  cancel();
  // Not written within the bound (a stuck peer): close without waiting further.
  if (!done) Close();
}

void Client::Close() {
  asio::post(impl_->strand, [self = impl_] {
    self->localClose = true;
    self->session.close(Error("mqtt5: client closed"));
    self->finishConnect(ConnectResult{std::nullopt, Error("mqtt5: client closed")});
    self->closeSocket();
  });
}

std::uint64_t Client::AddPublishCallback(PublishCallback cb) {
  std::lock_guard lk(impl_->cbMu);
  auto next = std::make_shared<std::vector<std::pair<std::uint64_t, PublishCallback>>>(*impl_->callbacks);
  auto id = impl_->nextCallback++;
  next->emplace_back(id, std::move(cb));
  impl_->callbacks = std::move(next);
  return id;
}

void Client::RemovePublishCallback(std::uint64_t id) {
  std::lock_guard lk(impl_->cbMu);
  auto next = std::make_shared<std::vector<std::pair<std::uint64_t, PublishCallback>>>(*impl_->callbacks);
  std::erase_if(*next, [id](const auto& e) { return e.first == id; });
  impl_->callbacks = std::move(next);
}

bool Client::connected() const {
  return impl_->isConnected.load();
}

PublishSink PublishSink::over(std::shared_ptr<Client> client) {
  return PublishSink{
      [client] { return client && client->connected(); },
      [client](const Context& ctx, std::chrono::steady_clock::duration limit, OutgoingPublish msg,
               std::function<void(Status)> done) {
        if (client) {
          client->PublishAsync(ctx, limit, std::move(msg), std::move(done));
        } else if (done) {
          done(fail("mqtt5: instance is not connected"));
        }
      },
  };
}

std::uint64_t Client::droppedQoS0() const {
  return impl_->droppedQoS0.load(std::memory_order_relaxed);
}

}  // namespace vask::mqtt
