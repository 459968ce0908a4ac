// How each operation that takes a Context ends when that context ends, one table of cells:
// rows are the operations (each against a peer that keeps it waiting), columns are how the
// context ends (cancelled before the call, cancelled while the call waits on its peer, or its
// deadline passes while it waits). Every cell checks that the call ends with the context's own
// error kind within a liveness bound, and that what it ran on is still usable afterwards: the
// same operation, with a fresh context once the peer answers again, succeeds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bots/bots.hpp"
#include "core/ulid.hpp"
#include "http/server.hpp"
#include "mqtt/client.hpp"
#include "mqtt/scripted_broker.hpp"
#include "net/async.hpp"
#include "net/runtime.hpp"
#include "sauc/session_manager.hpp"
#include "store/pg_fixture.hpp"
#include "store/postgres.hpp"
#include "support/eventually.hpp"
#include "support/fake_ark.hpp"
#include "support/fake_sauc.hpp"
#include "support/http_client.hpp"

namespace vask {
namespace {

using namespace std::chrono_literals;

// How long a cell waits for a call to end once its context has ended (liveness, not speed).
constexpr auto kLiveness = 10s;
// The deadline of the "deadline" column: long enough for the call to reach its peer first.
constexpr auto kDeadline = 2s;
// Every time limit of the components' own stays far beyond the liveness bound, so that only
// the context can end a call within it.
constexpr auto kOwnLimit = 120s;

// A call under way, with its outcome to come.
using Pending = std::future<Status>;

// The call's outcome, or none when it has not ended within the liveness bound.
std::optional<Status> outcome(Pending& p) {
  if (p.wait_for(kLiveness) != std::future_status::ready) return std::nullopt;
  return p.get();
}
Status await(Pending& p) {
  return outcome(p).value_or(fail("no outcome within the liveness bound"));
}

// One row: an operation against a peer that keeps it waiting.
class Operation {
 public:
  virtual ~Operation() = default;
  // Starts the operation under `ctx`.
  virtual Pending start(const Context& ctx) = 0;
  // Whether the operation has reached its peer and waits there (polled by the cell).
  virtual bool waiting() = 0;
  // Checks after the call ended with the context's error, while the peer still holds back.
  virtual void checkEnded() {}
  // Lets the peer answer from now on.
  virtual void release() = 0;
  // The same operation again, with a fresh context: it must succeed.
  virtual Status again() = 0;
};

// Runs a blocking call on a thread of its own.
Pending onThread(std::function<Status()> call) {
  return std::async(std::launch::async, std::move(call));
}

// A callback-style call: the promise is kept by the completion.
struct Completion {
  std::shared_ptr<std::promise<Status>> promise = std::make_shared<std::promise<Status>>();
  Pending future() { return promise->get_future(); }
};

// 1. An answer's publish (QoS 1) while the broker withholds the PUBACK.
class AnswerPublish final : public Operation {
 public:
  AnswerPublish()
      : broker_([this](test::ScriptedBroker::Conn& c) {
          if (c.expect(mqtt::PacketType::Connect).empty()) return;
          c.send(mqtt::ConnackPacket{});
          for (;;) {
            auto raw = c.expect(mqtt::PacketType::Publish);
            if (raw.empty()) return;
            auto p = std::get<mqtt::PublishPacket>(*mqtt::decode(raw));
            ++published_;
            if (!acking_) continue;
            mqtt::AckPacket ack;
            ack.packetId = p.packetId;
            c.send(ack);
          }
        }) {
    mqtt::Client::Options o;
    o.ackTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOwnLimit);
    auto c = mqtt::Client::Dial(runtime_, Context::background(), broker_.address(), 5s, o);
    if (!c) throw std::runtime_error(c.error().text());
    client_ = *c;
    auto r = client_->Connect(Context::background(), mqtt::ConnectOptions{});
    if (r.err) throw std::runtime_error(r.err->text());
  }
  ~AnswerPublish() override { client_->Disconnect(0); }

  Pending start(const Context& ctx) override {
    Completion done;
    client_->PublishAsync(ctx, kOwnLimit, message(), [p = done.promise](Status st) { p->set_value(st); });
    return done.future();
  }
  bool waiting() override { return published_ > 0; }
  void release() override { acking_ = true; }
  Status again() override {
    Pending p = start(Context::background());
    return await(p);
  }

 private:
  static mqtt::OutgoingPublish message() {
    mqtt::OutgoingPublish m;
    m.topic = "vask/answers/d1/resp";
    m.payload = R"({"success":true})";
    m.qos = 1;
    return m;
  }

  std::atomic<int> published_{0};
  std::atomic<bool> acking_{false};
  test::ScriptedBroker broker_;
  net::Runtime runtime_{2, 1};
  std::shared_ptr<mqtt::Client> client_;
};

// 2. A speech start (the asynchronous start the speech handler runs), while the recognition
// service holds back the WebSocket handshake or the answer to the full client request.
class SpeechStart final : public Operation {
 public:
  explicit SpeechStart(test::FakeSauc::Mode stall) : stall_(stall) {
    sauc::SessionManagerConfig cfg;
    cfg.CleanupInterval = 1h;
    cfg.Timeouts.dial = kOwnLimit;
    cfg.Timeouts.fullResponse = kOwnLimit;
    manager_ = std::make_unique<sauc::SessionManager>(runtime_.io(), cfg);
    fake_.script(streamID_, {.mode = stall_});
  }
  ~SpeechStart() override {
    manager_->Close(Context::background());
    manager_.reset();
    runtime_.stop();
  }

  Pending start(const Context& ctx) override { return startStream(ctx, streamID_); }
  bool waiting() override {
    auto s = fake_.stream(streamID_);
    return stall_ == test::FakeSauc::Mode::HoldHandshake ? s.connections > 0 : !s.fullRequestJSON.empty();
  }
  void checkEnded() override {
    // A failed start leaves no stream behind, only the marker that keeps its chunks unanswered.
    auto s = manager_->GetSession(kUID, streamID_);
    EXPECT_TRUE(!s || (s->StartFailed() && s->IsClosed())) << "a failed start leaves no stream behind";
    EXPECT_EQ(manager_->liveStreams(), 0u);
  }
  void release() override { fake_.script(streamID_, {}); }
  Status again() override {
    // The failed start gave its key back: the same stream starts, and so does another one.
    for (const auto& id : {streamID_, newID()}) {
      Pending p = startStream(Context::background(), id);
      if (auto st = await(p); !st) return st;
      if (auto s = manager_->GetSession(kUID, id)) {
        s->Close();
      } else {
        return fail("started stream " + id + " is not in the table");
      }
    }
    return ok();
  }

 private:
  static inline const std::string kUID = "01HZXK7Q3M5VB8D9E2F4G6H0U1";

  Pending startStream(const Context& ctx, const std::string& id) {
    Completion done;
    auto pending = done.future();
    config::ArkSAUCConfig cfg{
        .url = fake_.url(), .resourceId = "volc.bigasr.sauc.duration", .accessToken = "token", .appId = "app"};
    auto st = manager_->StartSession(
        ctx, kUID, id, sauc::NewClientFromConfig(cfg), [](const sauc::StreamResponse&) {},
        [p = done.promise](Result<std::shared_ptr<sauc::StreamSession>> r, std::size_t) {
          p->set_value(r ? ok() : Status(std::unexpected(r.error())));
        });
    if (!st) done.promise->set_value(st);
    return pending;
  }

  test::FakeSauc::Mode stall_;
  const std::string streamID_ = newID();
  test::FakeSauc fake_;
  net::Runtime runtime_{2, 1};
  std::unique_ptr<sauc::SessionManager> manager_;
};

// 3. A bot call (text optimisation) while the bots API delays its answer, as the service makes
// it: asynchronous, on the I/O thread.
class BotCall final : public Operation {
 public:
  BotCall() {
    ark_.reply({.body = test::FakeArk::completion("late").body, .delay = kOwnLimit});
    client_ = bots::Client::NewClient(
        "test-key", {bots::Client::WithBaseURL(ark_.baseURL()),
                     bots::Client::WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kOwnLimit))});
    client_->bindExecutor(runtime_.io().get_executor());
  }
  ~BotCall() override { client_.reset(); }  // before the executor it is bound to

  Pending start(const Context& ctx) override {
    Completion done;
    client_->OptimizeTextAsync(ctx, "bot", "make this better", [p = done.promise](Result<std::string> r) {
      p->set_value(r ? ok() : Status(std::unexpected(r.error())));
    });
    return done.future();
  }
  bool waiting() override { return !ark_.requests().empty(); }
  void release() override { ark_.reply(test::FakeArk::completion("better")); }
  Status again() override {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = done->get_future();
    client_->OptimizeTextAsync(Context::background(), "bot", "make this better",
                               [done](Result<std::string> r) { done->set_value(std::move(r)); });
    if (answer.wait_for(kLiveness) != std::future_status::ready) return fail("no answer");
    auto r = answer.get();
    if (!r) return std::unexpected(r.error());
    if (*r != "better") return fail("answer " + *r);
    return ok();
  }

 private:
  test::FakeArk ark_;
  net::Runtime runtime_{1, 1};
  std::shared_ptr<bots::Client> client_;
};

// 4. A device update (a statement the login and registration paths run) while another
// connection holds the row's lock. The pool has one connection, so the next statement runs on
// the very connection whose statement was cancelled.
class StoreQuery final : public Operation {
 public:
  StoreQuery() {
    auto cfg = test::pgConfig(db_.name());
    cfg.maxOpenConns = 1;
    svc_ = std::make_unique<store::Postgres>(cfg);
    auto [ctx, cancel] = Context::background().withTimeout(30s);
    auto st = svc_->Connect(ctx);
    if (st) st = svc_->Migrate(ctx);
    if (!st) throw std::runtime_error(st.error().text());
    client_ = svc_->client();
    store::DeviceInfo info;
    info.OS = "android";
    info.DeviceID = "cancel-probe";
    auto d = client_->CreateDevice(ctx, store::DeviceCreate::from(info));
    cancel();
    if (!d) throw std::runtime_error(d.error().text());
    deviceRowID_ = d->ID;

    holder_ = test::pgConnect(db_.name());
    observer_ = test::pgConnect(db_.name());
    if (!holder_ || !observer_) throw std::runtime_error("no direct connection");
    test::pgRun(*holder_, "BEGIN");
    test::pgRun(*holder_, "SELECT id FROM devices WHERE id = $1 FOR UPDATE", {store::pg::Param::text(deviceRowID_)});
  }
  ~StoreQuery() override {
    holder_.reset();
    observer_.reset();
    (void)svc_->Close();
  }

  Pending start(const Context& ctx) override {
    return onThread([this, ctx]() -> Status {
      store::DeviceUpdate up;
      up.OS = "ios";
      auto r = client_->UpdateDevice(ctx, deviceRowID_, up);
      return r ? ok() : Status(std::unexpected(r.error()));
    });
  }
  bool waiting() override { return lockWaiters() == "1"; }
  void checkEnded() override {
    // The server really stopped the statement: nothing waits on the lock any more, though it is
    // still held (a statement left running would still be waiting for it).
    EXPECT_EQ(lockWaiters(), "0") << "the cancelled UPDATE is still running on the server";
  }
  void release() override { test::pgRun(*holder_, "COMMIT"); }
  Status again() override {
    // The cancelled update never took effect ...
    auto os = test::pgValue(*observer_, "SELECT os FROM devices WHERE id = $1", {store::pg::Param::text(deviceRowID_)});
    if (os != "android") return fail("the cancelled update was applied: os=" + os);
    // ... and the pool's one connection serves the next one.
    store::DeviceUpdate up;
    up.OS = "ios";
    auto [ctx, cancel] = Context::background().withTimeout(kLiveness);
    auto r = client_->UpdateDevice(ctx, deviceRowID_, up);
    cancel();
    if (!r) return std::unexpected(r.error());
    if (r->OS != "ios") return fail("updated os=" + r->OS);
    return ok();
  }

 private:
  // Statements of this database other than the observer's own that wait for a lock.
  std::string lockWaiters() {
    return test::pgValue(*observer_,
                         "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                         "pid <> pg_backend_pid() AND state = 'active' AND wait_event_type = 'Lock'");
  }

  test::TempDatabase db_;
  std::unique_ptr<store::Postgres> svc_;
  std::shared_ptr<store::Client> client_;
  std::string deviceRowID_;
  std::unique_ptr<store::pg::Conn> holder_;
  std::unique_ptr<store::pg::Conn> observer_;
};

// Whether a TCP connection to the loopback port is refused (nobody listens).
bool refused(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool no = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return no;
}

// 5. The HTTP server's shutdown while a request is in flight whose handler only ends when its
// request context is cancelled.
class HTTPShutdown final : public Operation {
 public:
  HTTPShutdown() {
    auto ln = http::Listen(runtime_.io(), "127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().text());
    port_ = ln->port();
    server_ = std::make_unique<http::Server>(
        runtime_.io(),
        http::handlerFunc([this](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
          started_ = true;
          co_await net::waitDone(r.ctx);
          sawCancel_ = r.ctx.done();
          (void)w.Write("late");
        }));
    server_->Serve(std::move(*ln), "127.0.0.1:" + std::to_string(port_));
    client_ = std::thread([this] {
      test::HTTPClient c("127.0.0.1", port_, kOwnLimit);
      answered_ = c.get("/stuck").has_value();
    });
    if (!test::eventually([&] { return started_.load(); }, kLiveness)) {
      throw std::runtime_error("the request did not reach its handler");
    }
  }
  ~HTTPShutdown() override {
    server_.reset();  // drops the request if no shutdown did
    if (client_.joinable()) client_.join();
    runtime_.stop();
  }

  Pending start(const Context& ctx) override {
    return onThread([this, ctx] { return server_->Shutdown(ctx); });
  }
  // The listener is closed once the shutdown has begun.
  bool waiting() override { return refused(port_); }
  void checkEnded() override {
    EXPECT_TRUE(test::eventually([&] { return sawCancel_.load(); }, kLiveness))
        << "the handler in flight saw its request context cancelled";
    client_.join();
    EXPECT_FALSE(answered_) << "the dropped request got no answer";
    // The dropped connection ends once its handler has returned (after Shutdown may have).
    EXPECT_TRUE(test::eventually([&] { return server_->connections() == 0; }, kLiveness))
        << server_->connections() << " connections left";
  }
  void release() override {}
  Status again() override {
    // The port is free: a new server listens on it and answers.
    auto ln = http::Listen(runtime_.io(), "127.0.0.1:" + std::to_string(port_));
    if (!ln) return std::unexpected(ln.error());
    http::Server next(runtime_.io(),
                      http::handlerFunc([](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
                        (void)w.Write("again");
                        co_return;
                      }));
    next.Serve(std::move(*ln), "127.0.0.1:" + std::to_string(port_));
    Status st = ok();
    {
      test::HTTPClient c("127.0.0.1", port_);
      auto r = c.get("/again");
      if (!r) {
        st = std::unexpected(r.error());
      } else if (r->status != 200 || r->body != "again") {
        st = fail("answer " + std::to_string(r->status) + " " + r->body);
      }
    }
    auto [ctx, cancel] = Context::background().withTimeout(kLiveness);
    auto down = next.Shutdown(ctx);
    cancel();
    return st ? down : st;
  }

 private:
  net::Runtime runtime_{2, 2};
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::atomic<bool> started_{false};
  std::atomic<bool> sawCancel_{false};
  std::atomic<bool> answered_{false};
  std::thread client_;
};

enum class Row { AnswerPublish, SpeechHandshake, SpeechFullRequest, BotCall, StoreQuery, HTTPShutdown };
enum class Column { CancelledBefore, CancelledWhileWaiting, DeadlineWhileWaiting };

std::string rowName(Row r) {
  switch (r) {
    case Row::AnswerPublish: return "AnswerPublish";
    case Row::SpeechHandshake: return "SpeechStartHandshakeHeld";
    case Row::SpeechFullRequest: return "SpeechStartFullRequestUnanswered";
    case Row::BotCall: return "BotCall";
    case Row::StoreQuery: return "StoreQuery";
    case Row::HTTPShutdown: return "HTTPShutdown";
  }
  return "?";
}

std::string columnName(Column c) {
  switch (c) {
    case Column::CancelledBefore: return "CancelledBefore";
    case Column::CancelledWhileWaiting: return "CancelledWhileWaiting";
    case Column::DeadlineWhileWaiting: return "DeadlineWhileWaiting";
  }
  return "?";
}

std::unique_ptr<Operation> make(Row r) {
  switch (r) {
    case Row::AnswerPublish: return std::make_unique<AnswerPublish>();
    case Row::SpeechHandshake: return std::make_unique<SpeechStart>(test::FakeSauc::Mode::HoldHandshake);
    case Row::SpeechFullRequest: return std::make_unique<SpeechStart>(test::FakeSauc::Mode::Silent);
    case Row::BotCall: return std::make_unique<BotCall>();
    case Row::StoreQuery: return std::make_unique<StoreQuery>();
    case Row::HTTPShutdown: return std::make_unique<HTTPShutdown>();
  }
  return nullptr;
}

class Cancellation : public ::testing::TestWithParam<std::tuple<Row, Column>> {};

TEST_P(Cancellation, EndsWithTheContextErrorAndLeavesTheResourceUsable) {
  const auto [row, column] = GetParam();
  if (row == Row::StoreQuery) VASK_REQUIRE_SERVICE(test::postgresEnv(), "PostgreSQL");
  auto op = make(row);

  Context ctx;
  CancelFn cancel;
  ErrorKind want = ErrorKind::Canceled;
  switch (column) {
    case Column::CancelledBefore:
      std::tie(ctx, cancel) = Context::background().withCancel();
      cancel();
      break;
    case Column::CancelledWhileWaiting: std::tie(ctx, cancel) = Context::background().withCancel(); break;
    case Column::DeadlineWhileWaiting:
      std::tie(ctx, cancel) = Context::background().withTimeout(kDeadline);
      want = ErrorKind::Deadline;
      break;
  }

  Pending pending = op->start(ctx);
  if (column != Column::CancelledBefore) {
    // Only a call that reached its peer before its context ended tests "while waiting".
    EXPECT_TRUE(test::eventually([&] { return op->waiting(); }, kLiveness)) << "the call never reached its peer";
  }
  if (column == Column::CancelledWhileWaiting) cancel();

  auto ended = outcome(pending);
  cancel();
  if (!ended) {
    ADD_FAILURE() << "the call did not end with its context";
    op->release();  // lets a call that ignores its context end, so the cell can clean up
    (void)pending.wait_for(kLiveness);
    return;
  }
  const Status& st = *ended;
  ASSERT_FALSE(st.has_value()) << "the call succeeded although its context had ended";
  EXPECT_TRUE(st.error().is(want)) << st.error().text();
  EXPECT_FALSE(st.error().is(want == ErrorKind::Canceled ? ErrorKind::Deadline : ErrorKind::Canceled))
      << st.error().text();
  op->checkEnded();

  op->release();
  auto again = op->again();
  EXPECT_TRUE(again.has_value()) << "not usable afterwards: " << again.error().text();
}

const auto kColumns =
    ::testing::Values(Column::CancelledBefore, Column::CancelledWhileWaiting, Column::DeadlineWhileWaiting);
std::string cellName(const ::testing::TestParamInfo<std::tuple<Row, Column>>& info) {
  return rowName(std::get<0>(info.param)) + "_" + columnName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Table, Cancellation,
                         ::testing::Combine(::testing::Values(Row::AnswerPublish, Row::SpeechHandshake,
                                                              Row::SpeechFullRequest, Row::BotCall, Row::StoreQuery,
                                                              Row::HTTPShutdown),
                                            kColumns),
                         cellName);

}  // namespace
}  // namespace vask
