// The Redis service against real Redis servers: the devstack's, and private ones started here
// where a test stops and restarts the server.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <span>
#include <thread>

#include "core/ulid.hpp"
#include "store/redis.hpp"
#include "support/process.hpp"
#include "support/services.hpp"

using namespace vask;
using namespace vask::test;
using namespace std::chrono_literals;

namespace {

// The address is replaced only when the environment names a server. The three limits are set
// explicitly because a zero limit makes its operations fail at once.
config::RedisConfig devstackConfig() {
  config::RedisConfig cfg;
  if (auto e = redisEnv()) cfg.address = e->address;
  cfg.password = env("VASK_REDIS_PASSWORD");
  cfg.readTimeout = 2s;
  cfg.writeTimeout = 2s;
  cfg.dialTimeout = 2s;
  return cfg;
}

// A raw connection for checks beside the service.
class Raw {
 public:
  Raw(const std::string& address, const std::string& password, int db = 0) {
    auto colon = address.rfind(':');
    c_ = redisConnect(address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1)));
    if (!password.empty()) command({"AUTH", password});
    if (db) command({"SELECT", std::to_string(db)});
  }
  ~Raw() {
    if (c_) redisFree(c_);
  }
  // hiredis reports a failed connection through err on a non-null context and gives null only when
  // it cannot allocate one, so both are checked.
  bool ok() const { return c_ && !c_->err; }
  // The reply as text: integers in decimal, strings as they are, errors prefixed with "ERR:".
  std::string command(const std::vector<std::string>& args) {
    // argv points into the strings of args, which outlive the call. Passing the lengths as well
    // lets values contain spaces or NUL bytes.
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()));
    // hiredis returns null when the connection itself failed, as opposed to an error reply sent by
    // the server.
    if (!r) return "IOERR";
    // Stays empty for the other reply types, such as nil and arrays.
    std::string out;
    if (r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
    if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) out.assign(r->str, r->len);
    if (r->type == REDIS_REPLY_ERROR) out = "ERR:" + std::string(r->str, r->len);
    freeReplyObject(r);
    return out;
  }

 private:
  redisContext* c_ = nullptr;
};

// A redis-server of this test's own, on a fixed port, that can be stopped and started again.
class PrivateRedis {
 public:
  // The port is chosen once and kept, so a restarted server is found under the address the client
  // already has. Port and password are initialised before start() reads them.
  explicit PrivateRedis(std::string password) : port_(freePort()), password_(std::move(password)) { start(); }
  ~PrivateRedis() { stop(); }

  void start() {
    // The child becomes redis-server. If exec fails it leaves through _exit, which skips the test
    // program's exit handlers, and the parent notices because no PING succeeds.
    pid_ = ::fork();
    if (pid_ == 0) {
      auto port = std::to_string(port_);
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
               "--appendonly", "no", "--requirepass", password_.c_str(), "--logfile", "/dev/null",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls up to 200 times with 25 ms pauses, about 5 s in total. Requiring PONG after
    // authentication means that start() returns only once commands are served.
    for (int i = 0; i < 200; ++i) {
      Raw r(address(), password_);
      if (r.ok() && r.command({"PING"}) == "PONG") return;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "redis-server did not start";
  }

  void stop() {
    // Lets the destructor run after an explicit stop(). The guard matters because kill() with -1
    // signals every process it may reach, and with 0 the caller's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // waitpid has reaped the child, so its pid may be reused and must not be signalled again.
    pid_ = -1;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  config::RedisConfig config() const {
    config::RedisConfig cfg;
    cfg.address = address();
    cfg.password = password_;
    cfg.readTimeout = 2s;
    cfg.writeTimeout = 2s;
    cfg.dialTimeout = 2s;
    return cfg;
  }

 private:
  int port_;
  std::string password_;
  pid_t pid_ = -1;
};

class Redis : public ::testing::Test {
 protected:
  void SetUp() override {
    VASK_REQUIRE_SERVICE(redisEnv(), "Redis");
    // A fresh id per test keeps keys apart on the shared server, also between runs.
    key_ = "store:test:" + newID();
  }
  void TearDown() override {
    // The pointer is null when a test ended before it created a service.
    if (redis_) redis_->Close();
  }

  // Replaces the service of an earlier call. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void init(const config::RedisConfig& cfg) {
    redis_ = std::make_unique<store::Redis>(cfg);
    auto st = redis_->Connect();
    ASSERT_TRUE(st) << st.error().text();
  }

  // Checks one read and one write, because without a client both must fail the same way, whatever
  // the reason for its absence.
  void expectAbsentClient() {
    auto r = redis_->Exists(bg_, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "redis unavailable: redis client is nil");
    EXPECT_TRUE(r.error().is(ErrorKind::RedisUnavailable));
    EXPECT_TRUE(redis_->HSet(bg_, "k", {"a", "b"}).error().is(ErrorKind::RedisUnavailable));
  }

  std::string key_;
  std::unique_ptr<store::Redis> redis_;
  // Has no deadline, so operations that use it are bounded by the configured limits alone.
  const Context bg_ = Context::background();
};

// Each of the five operations, by its command word, under `ctx`.
Status runOp(const store::Redis& redis, std::string_view word, const std::string& key,
             const Context& ctx = Context::background()) {
  // Reads return a value and writes a bare Status. Dropping the value while passing on the error
  // lets the tests loop over all five words; a word that matches none of the branches runs Expire.
  if (word == "exists") {
    auto r = redis.Exists(ctx, key);
    return r ? ok() : Status(std::unexpected(r.error()));
  }
  if (word == "hgetall") {
    auto r = redis.HGetAll(ctx, key);
    return r ? ok() : Status(std::unexpected(r.error()));
  }
  if (word == "del") return redis.Del(ctx, {key});
  if (word == "hset") return redis.HSet(ctx, key, {"f", "v"});
  return redis.Expire(ctx, key, 60s);
}

// The split follows the limit that governs each operation: readTimeout for these two, writeTimeout
// for the three below.
constexpr std::string_view kReads[] = {"exists", "hgetall"};
constexpr std::string_view kWrites[] = {"del", "hset", "expire"};

}  // namespace

TEST_F(Redis, OperationsRoundTrip) {
  init(devstackConfig());
  Raw raw(redisEnv()->address, env("VASK_REDIS_PASSWORD"));

  EXPECT_FALSE(*redis_->Exists(bg_, key_));
  // The integer is stored as decimal text, which is why it comes back below as "1700000000".
  ASSERT_TRUE(redis_->HSet(bg_, key_, {"deviceId", "pc-1", "createdAt", std::int64_t{1700000000}}));
  EXPECT_TRUE(*redis_->Exists(bg_, key_));
  EXPECT_EQ(*redis_->HGetAll(bg_, key_),
            (std::map<std::string, std::string>{{"createdAt", "1700000000"}, {"deviceId", "pc-1"}}));

  ASSERT_TRUE(redis_->Expire(bg_, key_, 90s));
  auto ttl = std::stoi(raw.command({"TTL", key_}));
  // Allows for time passing between the two commands: 81 to 90 is accepted.
  EXPECT_TRUE(ttl > 80 && ttl <= 90) << ttl;
  ASSERT_TRUE(redis_->Expire(bg_, key_, 300ms));  // below a second: one second, not an immediate delete
  EXPECT_EQ(raw.command({"TTL", key_}), "1");

  // The second key was never created, so this also shows that deleting an absent key is no error.
  ASSERT_TRUE(redis_->Del(bg_, {key_, key_ + ":other"}));
  EXPECT_FALSE(*redis_->Exists(bg_, key_));
  // A missing key reads as an empty map and not as a failure, so callers have to test for
  // emptiness.
  auto missing = redis_->HGetAll(bg_, key_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(redis_->Expire(bg_, key_, 10s));
}

TEST_F(Redis, ServerErrorReplyIsACommandError) {
  init(devstackConfig());
  Raw raw(redisEnv()->address, env("VASK_REDIS_PASSWORD"));
  // Stores a plain string under the key, so that the hash command meets the wrong type.
  raw.command({"SET", key_, "text"});
  auto r = redis_->HGetAll(bg_, key_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "redis: hgetall error,WRONGTYPE Operation against a key holding the wrong kind of value");
  // The server answered, so the failure must not be classed as an unavailable Redis.
  EXPECT_FALSE(r.error().is(ErrorKind::RedisUnavailable));
  raw.command({"DEL", key_});
  EXPECT_TRUE(redis_->Exists(bg_, key_));  // the connection is still good
}

TEST_F(Redis, ZeroTimeoutsFailTheirOperationsAtOnce) {
  struct Case {
    bool zeroRead;
    std::vector<std::string_view> failing, working;
  };
  for (const auto& c :
       {Case{true, {std::begin(kReads), std::end(kReads)}, {std::begin(kWrites), std::end(kWrites)}},
        Case{false, {std::begin(kWrites), std::end(kWrites)}, {std::begin(kReads), std::end(kReads)}}}) {
    auto cfg = devstackConfig();
    (c.zeroRead ? cfg.readTimeout : cfg.writeTimeout) = std::chrono::nanoseconds(0);
    // Connecting still works with a zero read or write limit, because dialling has its own limit
    // of 2 s.
    init(cfg);
    for (auto word : c.failing) {
      auto st = runOp(*redis_, word, key_);
      ASSERT_FALSE(st) << word;
      EXPECT_EQ(st.error().text(), "redis: " + std::string(word) + " error,context deadline exceeded");
      EXPECT_TRUE(st.error().is(ErrorKind::Deadline)) << word;
      EXPECT_FALSE(st.error().is(ErrorKind::RedisUnavailable)) << word;
    }
    // The operations under the other limit must be unaffected. In the first round the writes end
    // with expire, so the key they leave behind disappears after 60 s.
    for (auto word : c.working) EXPECT_TRUE(runOp(*redis_, word, key_)) << word;
    redis_->Close();
  }
}

// The caller's context bounds each operation too: one that has ended fails it before anything is
// sent, and its deadline cuts the configured limit short.
TEST_F(Redis, TheCallersContextBoundsEveryOperation) {
  init(devstackConfig());
  // Two ways for a context to be over, cancelled and past its deadline, which must give different
  // errors.
  auto [cancelled, cancel] = bg_.withCancel();
  cancel();
  auto [expired, release] = bg_.withTimeout(std::chrono::nanoseconds(0));
  // The arrays have different lengths and so different types; a span gives both a common one.
  for (auto words : {std::span<const std::string_view>(kReads), std::span<const std::string_view>(kWrites)}) {
    for (auto word : words) {
      auto st = runOp(*redis_, word, key_, cancelled);
      ASSERT_FALSE(st) << word;
      EXPECT_EQ(st.error().text(), "redis: " + std::string(word) + " error,context canceled");
      st = runOp(*redis_, word, key_, expired);
      ASSERT_FALSE(st) << word;
      EXPECT_TRUE(st.error().is(ErrorKind::Deadline)) << st.error().text();
      // Repeating the operation without a limit after each pair of failures shows that the client
      // remains usable.
      EXPECT_TRUE(runOp(*redis_, word, key_)) << word;
    }
  }
  release();
}

TEST_F(Redis, FailedInitLeavesNoClient) {
  auto refused = devstackConfig();
  const auto port = freePort();
  refused.address = "127.0.0.1:" + std::to_string(port);
  auto zeroDial = devstackConfig();
  zeroDial.dialTimeout = std::chrono::nanoseconds(0);
  auto wrongPassword = devstackConfig();
  wrongPassword.password = "not-the-Secret";
  config::RedisConfig absentSection;  // localhost:6379 with every limit zero

  struct Case {
    std::string name;
    config::RedisConfig cfg;
    std::string wantPrefix;
  };
  for (const auto& c : std::vector<Case>{
           {"refused", refused,
            "redis unavailable: dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused"},
           {"zero dial timeout", zeroDial, "redis unavailable: context deadline exceeded"},
           {"wrong password", wrongPassword, "redis unavailable: WRONGPASS"},
           {"absent section", absentSection, "redis unavailable: context deadline exceeded"},
       }) {
    // Built by hand because init() requires success. Each of the four failures has to end in the
    // same state, with no client and the error kind RedisUnavailable.
    redis_ = std::make_unique<store::Redis>(c.cfg);
    auto st = redis_->Connect();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().text().starts_with(c.wantPrefix)) << c.name << ": " << st.error().text();
    EXPECT_TRUE(st.error().is(ErrorKind::RedisUnavailable)) << c.name;
    // The wrong password contains this word, so finding it would mean that the message leaks the
    // password.
    EXPECT_EQ(st.error().text().find("Secret"), std::string::npos) << c.name;
    EXPECT_FALSE(redis_->Available()) << c.name;
    expectAbsentClient();
  }
}

TEST_F(Redis, ClosedClientIsAbsent) {
  init(devstackConfig());
  EXPECT_TRUE(redis_->Available());
  redis_->Close();
  EXPECT_FALSE(redis_->Available());
  expectAbsentClient();
  redis_->Close();  // a second close does nothing
}

TEST_F(Redis, SelectsTheConfiguredDatabase) {
  auto cfg = devstackConfig();
  cfg.db = 5;
  init(cfg);
  ASSERT_TRUE(redis_->HSet(bg_, key_, {"a", "b"}));
  Raw db5(redisEnv()->address, cfg.password, 5);
  Raw db0(redisEnv()->address, cfg.password, 0);
  // EXISTS counts the keys found: "1" in database 5 and "0" in database 0 show where the write
  // went.
  EXPECT_EQ(db5.command({"EXISTS", key_}), "1");
  EXPECT_EQ(db0.command({"EXISTS", key_}), "0");
  // The hash has no expiry, so it is removed by hand.
  db5.command({"DEL", key_});
}

TEST_F(Redis, ServerGoneAfterStartGivesCommandErrorsAndItsReturnIsPickedUp) {
  PrivateRedis server("private-Secret");
  auto cfg = server.config();
  cfg.poolSize = 2;
  init(cfg);
  ASSERT_TRUE(redis_->HSet(bg_, key_, {"a", "1"}));
  // Connections have been in use before the stop, so the operations below meet a server that
  // vanished under a working client.
  ASSERT_TRUE(redis_->HGetAll(bg_, key_));

  server.stop();
  for (auto words : {std::span<const std::string_view>(kReads), std::span<const std::string_view>(kWrites)}) {
    for (auto word : words) {
      auto st = runOp(*redis_, word, key_);
      ASSERT_FALSE(st) << word;
      EXPECT_TRUE(st.error().text().starts_with("redis: " + std::string(word) + " error,")) << st.error().text();
      // A lost server is a command error. RedisUnavailable is kept for having no client, so
      // callers can tell the two apart.
      EXPECT_FALSE(st.error().is(ErrorKind::RedisUnavailable)) << st.error().text();
    }
  }
  // Reports whether a client exists, not whether the server answers, and so stays true during the
  // outage.
  EXPECT_TRUE(redis_->Available());

  server.start();
  for (auto words : {std::span<const std::string_view>(kReads), std::span<const std::string_view>(kWrites)}) {
    // The very first operation after the restart must succeed, without a new Connect and without a
    // failure to use up dead connections.
    for (auto word : words) EXPECT_TRUE(runOp(*redis_, word, key_)) << word;
  }
  ASSERT_TRUE(redis_->HSet(bg_, key_, {"a", "2"}));
  EXPECT_EQ(redis_->HGetAll(bg_, key_)->at("a"), "2");
}

TEST_F(Redis, CloseWhileOperationsRunNeverHandsOutAHalfClosedClient) {
  init(devstackConfig());
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop variable changes while the threads run; the
    // rest is shared by reference, so the threads must be joined before this scope ends.
    workers.emplace_back([&, i] {
      auto key = key_ + ":" + std::to_string(i);
      while (!stop.load()) {
        auto st = redis_->HSet(bg_, key, {"n", std::int64_t{i}});
        // Once the client is closed, RedisUnavailable is the one acceptable failure. Anything
        // else, such as an I/O error, would mean that Close pulled a connection away from a
        // running operation.
        if (!st && !st.error().is(ErrorKind::RedisUnavailable)) ++unexpected;
        auto r = redis_->HGetAll(bg_, key);
        if (!r && !r.error().is(ErrorKind::RedisUnavailable)) ++unexpected;
      }
      (void)redis_->Del(bg_, {key});
    });
  }
  // The first pause lets the workers get going before Close, the second makes them run against the
  // closed service too.
  std::this_thread::sleep_for(50ms);
  redis_->Close();
  std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(unexpected.load(), 0);
  expectAbsentClient();
}
