// The PostgreSQL service (connect, close, address and password handling) and the cancellation
// of statements, against a real PostgreSQL.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/ulid.hpp"
#include "store/pg_fixture.hpp"
#include "store/postgres.hpp"
#include "support/process.hpp"

using namespace vask;
using namespace vask::test;
using namespace vask::store;

namespace {

// Returns the context together with its cancel function. Callers invoke cancel once the bounded
// work is over, so a server that hangs costs a test at most n seconds.
std::pair<Context, CancelFn> seconds(int n) {
  return Context::background().withTimeout(std::chrono::seconds(n));
}

// SetUp puts the service check before each test of this fixture, so the test bodies can use the
// server without checking for it again.
class PostgresService : public ::testing::Test {
 protected:
  void SetUp() override { VASK_REQUIRE_SERVICE(postgresEnv(), "PostgreSQL"); }

  // A connected service on the devstack database with at most `maxOpen` connections.
  std::unique_ptr<Postgres> connected(int maxOpen = 0, config::PostgresConfig cfg = pgConfig()) {
    // The argument replaces whatever limit the passed cfg carries, so a test with its own cfg must
    // give the limit through maxOpen.
    cfg.maxOpenConns = maxOpen;
    auto svc = std::make_unique<Postgres>(cfg);
    auto [ctx, cancel] = seconds(15);
    auto st = svc->Connect(ctx);
    cancel();
    // ASSERT macros return without a value and cannot be used in a function that returns a
    // pointer. After a failed connect the failure is recorded, the service is still returned, and
    // its client() is null.
    EXPECT_TRUE(st) << st.error().text();
    return svc;
  }

  // The server runs one backend process per connection, so two equal results mean that the same
  // physical connection was reused rather than reopened.
  static std::string backendPID(Client& c) {
    auto [ctx, cancel] = seconds(10);
    auto r = c.Exec(ctx, "SELECT pg_backend_pid()");
    cancel();
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::string(r->text(0, 0)) : "";
  }
};

// A TCP listener that completes handshakes but never answers.
class SilentServer {
 public:
  // The address is zeroed and its port left at 0, which makes the kernel pick a free one. Since
  // accept() is never called, a client connects through the listen backlog and then waits for
  // bytes that do not come.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // Reads back the port the kernel chose; sin_port holds it in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST_F(PostgresService, ContextEndsAStatementAndTheConnectionStaysUsable) {
  struct Case {
    std::string name;
    bool cancelExplicitly;
    std::string wantText;
    ErrorKind wantKind;
  };
  // With a limit of one connection, the pid and openCount checks below can only be about that
  // connection.
  auto svc = connected(1);
  auto client = svc->client();
  const auto pid = backendPID(*client);
  // Looks at the server from outside the pool under test. Its own query contains the text of the
  // sleep but is not equal to it, so it does not count itself.
  auto admin = pgConnect();
  for (const auto& c : std::vector<Case>{
           {"deadline", false, "context deadline exceeded", ErrorKind::Deadline},
           {"cancel", true, "context canceled", ErrorKind::Canceled},
       }) {
    // Both cases end after about 100 ms, far short of the 30 s sleep. The explicit one has no
    // deadline, so only the thread can end it.
    auto [ctx, cancel] = c.cancelExplicitly ? Context::background().withCancel()
                                            : Context::background().withTimeout(std::chrono::milliseconds(100));
    std::thread canceller;
    if (c.cancelExplicitly) {
      // The init-capture gives the thread its own copy of the function; a structured binding
      // cannot be captured directly by every compiler.
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel();
      });
    }
    auto r = client->Exec(ctx, "SELECT pg_sleep(30)");
    // Joined before the first ASSERT, because leaving the scope with a joinable thread would call
    // std::terminate.
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.wantText) << c.name;
    EXPECT_TRUE(r.error().is(c.wantKind)) << c.name;

    // The server stopped the statement, and the one pooled connection serves the next one.
    EXPECT_EQ(pgValue(*admin,
                      "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND "
                      "state = 'active'"),
              "0")
        << c.name;
    // An unchanged pid shows that the statement was cancelled on the server without giving up the
    // connection.
    EXPECT_EQ(backendPID(*client), pid) << c.name;
    EXPECT_EQ(client->pool().openCount(), 1) << c.name;
  }
}

TEST_F(PostgresService, ContextEndingInsideATransactionLeavesItToTheRollBack) {
  auto svc = connected(1);
  auto client = svc->client();
  const auto pid = backendPID(*client);
  auto [ctx, cancel] = seconds(10);
  auto tx = client->Begin(ctx);
  ASSERT_TRUE(tx);
  // The process id keeps runs that share the database from colliding on the table name.
  const auto table = "ctx_probe_" + std::to_string(::getpid());
  ASSERT_TRUE(tx->Exec(ctx, "CREATE TABLE " + table + " (x int)"));
  // Only the sleep gets the short context. The transaction itself was begun under the 10 s one, so
  // the two limits stay distinct.
  auto [shortCtx, shortCancel] = Context::background().withTimeout(std::chrono::milliseconds(100));
  auto r = tx->Exec(shortCtx, "SELECT pg_sleep(30)");
  shortCancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Deadline));
  EXPECT_TRUE(tx->Rollback());

  // Table creation is transactional in PostgreSQL and to_regclass gives NULL for an unknown name,
  // so "t" proves that the rollback reached the server.
  EXPECT_EQ(client->Exec(ctx, "SELECT to_regclass('" + table + "') IS NULL")->text(0, 0), "t");
  EXPECT_EQ(backendPID(*client), pid);
  cancel();
}

TEST_F(PostgresService, WaitingForAPooledConnectionIsBoundedByTheContext) {
  auto svc = connected(1);
  auto client = svc->client();
  auto [ctx, cancel] = seconds(10);
  // Occupies the only connection, so the next Begin has to wait until its 100 ms are over.
  auto held = client->Begin(ctx);
  ASSERT_TRUE(held);
  auto [shortCtx, shortCancel] = Context::background().withTimeout(std::chrono::milliseconds(100));
  auto second = client->Begin(shortCtx);
  shortCancel();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "store: starting a transaction: context deadline exceeded");
  EXPECT_TRUE(second.error().is(ErrorKind::Deadline));

  auto [doneCtx, doneCancel] = Context::background().withCancel();
  // Ended before the call and while the connection is still held, so the error must come from the
  // context and not from a query.
  doneCancel();
  auto exists = client->UserExists(doneCtx, "x");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text(), "store: check existence: context canceled");
  // The two failed callers must not have disturbed the transaction that holds the connection.
  ASSERT_TRUE(held->Commit(ctx));
  cancel();
}

TEST_F(PostgresService, SecondConnectFailsAndKeepsTheFirst) {
  auto svc = connected();
  auto first = svc->client();
  auto [ctx, cancel] = seconds(10);
  auto st = svc->Connect(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "postgres: already connected");
  // The failed second call must neither replace nor close the existing client.
  EXPECT_EQ(svc->client(), first);
  EXPECT_TRUE(first->Exec(ctx, "SELECT 1"));
  cancel();
}

TEST_F(PostgresService, UnreachableOrSilentServerFailsThePingWithinTheDeadline) {
  auto refused = pgConfig();
  // Nothing is expected to listen on this port, so the connection is refused at once, while the
  // silent server uses up the whole 300 ms.
  refused.address = "127.0.0.1:" + std::to_string(freePort());
  SilentServer silent;
  auto mute = pgConfig();
  mute.address = "127.0.0.1:" + std::to_string(silent.port());

  struct Case {
    config::PostgresConfig cfg;
    std::string wantPrefix;
  };
  for (const auto& c : std::vector<Case>{
           {refused, "postgres: ping failed: pg: connection to server at \"127.0.0.1\", port "},
           {mute, "postgres: ping failed: context deadline exceeded"},
       }) {
    Postgres svc(c.cfg);
    for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is kept: Connect may be called again
      auto [ctx, cancel] = Context::background().withTimeout(std::chrono::milliseconds(300));
      auto st = svc.Connect(ctx);
      cancel();
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(c.wantPrefix)) << st.error().text();
      EXPECT_EQ(st.error().text().find(c.cfg.password), std::string::npos);
      EXPECT_EQ(svc.client(), nullptr);
    }
  }
}

TEST_F(PostgresService, WrongPasswordIsReportedWithoutThePassword) {
  auto cfg = pgConfig();
  cfg.password = "wrong-Secret-123";
  Postgres svc(cfg);
  auto [ctx, cancel] = seconds(10);
  auto st = svc.Connect(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("password authentication failed for user \"vask\""), std::string::npos)
      << st.error().text();
  // Searches for a distinctive part of the password, which also catches a message that quotes it
  // only partly.
  EXPECT_EQ(st.error().text().find("Secret"), std::string::npos);
}

TEST_F(PostgresService, ReservedCharactersInUserPasswordAndDatabaseReachTheServerUnchanged) {
  auto admin = pgAdmin();
  ASSERT_NE(admin, nullptr);
  // A ULID has 26 characters, so substr(18) keeps the last 8, which belong to its random part, and
  // repeated runs get different names.
  const std::string role = "store role@x:" + newID().substr(18);
  const std::string password = "p@ss/w?rd:#%20&=+'\" ";
  const std::string db = "store db/?" + newID().substr(18);
  // Makes an SQL string literal by doubling single quotes: a'b becomes 'a''b'. CREATE ROLE takes
  // no bound parameters, so the password has to be written into the statement.
  auto lit = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  pgRun(*admin, "CREATE ROLE \"" + role + "\" LOGIN PASSWORD " + lit(password));
  pgRun(*admin, "CREATE DATABASE \"" + db + "\" OWNER \"" + role + "\"");

  auto cfg = pgConfig();
  cfg.user = role;
  cfg.password = password;
  cfg.db = db;
  {
    // The inner scope destroys the client and the service before the database is dropped.
    auto svc = connected(0, cfg);
    auto client = svc->client();
    ASSERT_NE(client, nullptr);
    auto [ctx, cancel] = seconds(10);
    auto r = client->Exec(ctx, "SELECT current_user || '|' || current_database()");
    cancel();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text(0, 0), role + "|" + db);
  }
  // The database goes first, because PostgreSQL refuses to drop a role that still owns one. FORCE
  // ends sessions that are still connected to it.
  pgRun(*admin, "DROP DATABASE \"" + db + "\" WITH (FORCE)");
  pgRun(*admin, "DROP ROLE \"" + role + "\"");
}

TEST_F(PostgresService, CloseReleasesEverythingAndIsRepeatable) {
  auto svc = connected();
  // This copy keeps the client object alive after Close, so the test can show that a late caller
  // gets an error instead of a dangling pointer.
  auto held = svc->client();
  EXPECT_TRUE(svc->Close());
  EXPECT_EQ(svc->client(), nullptr);
  EXPECT_TRUE(svc->Close());
  auto [ctx, cancel] = seconds(10);
  auto r = held->UserExists(ctx, "x");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store: check existence: pg: database is closed");
  EXPECT_EQ(held->pool().openCount(), 0);
}
