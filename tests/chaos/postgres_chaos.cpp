// PostgreSQL stopped abruptly and started again while apps register from several threads. While
// it is down, registrations are answered 500; once it is back they succeed again without a
// restart of the service; and nothing is half written: every user has its device link, every
// device row belongs to a user, every 200 answer has its user row.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "chaos/chaos.hpp"
#include "core/context.hpp"
#include "store/pg.hpp"
#include "support/config_yaml.hpp"
#include "support/rsa_key.hpp"
#include "support/test_postgres.hpp"

namespace vask::test::chaos {
namespace {

using namespace std::chrono_literals;

// Runs the real service on a private PostgreSQL and broker, keeps registrations coming through
// `Load`, and takes the database down and up in between. Time points noted around the crash and
// the restart later sort each attempt by phase. The load is stopped before the attempts are
// judged, and the ids they sent are then compared with the rows read over a direct connection.
constexpr int kThreads = 4;

// A failed statement marks the test as failed but does not end it; the caller gets empty rows and
// must cope with them.
store::pg::Rows query(store::pg::Conn& db, const std::string& sql) {
  auto [ctx, release] = Context::background().withTimeout(30s);
  auto r = db.exec(ctx, sql);
  release();
  if (!r) {
    ADD_FAILURE() << sql << ": " << r.error().error.text();
    return {};
  }
  return std::move(*r);
}

// -1 stands for "no row came back", so a failed query cannot pass for a count of 0 in the checks
// below.
std::int64_t count(store::pg::Conn& db, const std::string& sql) {
  auto r = query(db, sql);
  return r.size() ? r.int8(0, 0) : -1;
}

TEST(PostgresChaos, RegistrationsFailWhileItIsDownAndSucceedAfterwardsWithNothingHalfWritten) {
  TestPostgres pg;
  TestBroker broker;
  RSAKeyPair key(2048);
  const int port = freePort();
  auto overrides = brokerConfig(broker);
  overrides["http.address"] = yamlText("127.0.0.1:" + std::to_string(port));
  overrides["postgresql.address"] = yamlText(pg.address());
  overrides["postgresql.db"] = yamlText(pg.db());
  overrides["postgresql.user"] = yamlText(pg.user());
  overrides["postgresql.password"] = yamlText(pg.password());
  ServerProcess server(configYaml(overrides));
  ASSERT_TRUE(server.waitForMessage("HTTP server started", 60s)) << server.output();

  // The key is captured by value because each load thread keeps its own copy of the step.
  Load load(kThreads, port, [pub = key.publicBase64()](HTTPClient& http, std::vector<Attempt>& out) {
    out.push_back(registerApp(http, pub));
  });
  // Eight 200 answers (2 * 4 threads) must come first, so the crash hits a service known to work
  // and a database with users in it.
  ASSERT_TRUE(load.waitFor(
      [](const std::vector<Attempt>& as) {
        int ok = 0;
        for (const auto& a : as) ok += a.status == 200;
        return ok >= 2 * kThreads;
      },
      60s))
      << server.output();

  // Requests that overlap the crash itself may end either way, so the strict check starts at
  // `down`; `crashing` only serves the reported downtime.
  const auto crashing = Clock::now();
  pg.crash();
  const auto down = Clock::now();
  // Down for a second at least, and for a few requests of each thread.
  EXPECT_TRUE(load.waitFor(
      [&](const auto& as) {
        // Both conditions are needed: quick failures could reach eight attempts well within the
        // second.
        return Clock::now() - down > 1s && sentAndAnsweredBetween(as, down, Clock::now()).size() >= 2 * kThreads;
      },
      30s));
  ASSERT_TRUE(server.running()) << server.output();
  // Taken before the start because the database may accept connections before `start()` returns.
  // Attempts between `restarting` and `up` may be 200 or 500.
  const auto restarting = Clock::now();
  ASSERT_NO_THROW(pg.start());
  const auto up = Clock::now();

  // Recovered: the last answers, all to requests sent after the restart, are 200.
  auto recovered = [&](const std::vector<Attempt>& as) { return lastAnswered200(as, up, 2 * kThreads); };
  // One 500 among the last eight attempts keeps this waiting until eight 200s follow it. The
  // result is kept so that the load is stopped before it is judged.
  const bool recoveredInTime = load.waitFor(recovered, 60s);
  // Joins the threads, so requests still under way are recorded before the attempts are copied.
  load.stop();
  ASSERT_TRUE(server.running()) << server.output();
  EXPECT_TRUE(recoveredInTime) << server.output();
  const auto attempts = load.attempts();

  int ok = 0, failed = 0, other = 0, okAfter = 0, failedAfter = 0;
  double firstOkAfter = -1;
  for (const auto& a : attempts) {
    // Status 0, a connection without an answer, counts as `other` and fails the expectation below.
    a.status == 200 ? ++ok : a.status == 500 ? ++failed : ++other;
    EXPECT_TRUE(a.status == 200 || a.status == 500) << a.id << ": " << a.status << " " << a.body;
    if (a.sent > up) {
      a.status == 200 ? ++okAfter : ++failedAfter;
      if (a.status == 200 && firstOkAfter < 0) firstOkAfter = seconds(a.answered - up);
    }
  }
  const auto downAttempts = sentAndAnsweredBetween(attempts, down, restarting);
  EXPECT_FALSE(downAttempts.empty());
  for (const auto& a : downAttempts) EXPECT_EQ(a.status, 500) << a.id << ": " << a.body;

  // What the database holds after the crash and the recovery.
  auto [ctx, release] = Context::background().withTimeout(30s);
  // This deadline covers only the opening; `query` sets a new one for each statement.
  auto db = store::pg::Conn::open(ctx, pg.conninfo(), {});
  release();
  ASSERT_TRUE(db) << db.error().text();
  const auto unlinkedUsers = count(
      **db, "SELECT count(*) FROM users u WHERE NOT EXISTS (SELECT 1 FROM user_devices l WHERE l.user_id = u.id)");
  const auto unlinkedDevices = count(
      **db, "SELECT count(*) FROM devices d WHERE NOT EXISTS (SELECT 1 FROM user_devices l WHERE l.device_id = d.id)");
  EXPECT_EQ(unlinkedUsers, 0);
  EXPECT_EQ(unlinkedDevices, 0);
  std::set<std::string> stored;
  auto rows = query(**db, "SELECT id FROM users");
  for (int i = 0; i < rows.size(); ++i) stored.emplace(rows.text(i, 0));
  int okWithoutRow = 0, failedWithRow = 0;
  for (const auto& a : attempts) {
    if (a.status == 200 && !stored.count(a.id)) {
      ++okWithoutRow;
      ADD_FAILURE() << "answered 200 but not stored: " << a.id;
    }
    // Counted but not judged: a commit can succeed just before the connection breaks, leaving a
    // stored user behind a failed answer.
    failedWithRow += a.status != 200 && stored.count(a.id);
  }

  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(30s), 0) << server.output();

  std::ostringstream line;
  line.precision(2);
  line << std::fixed << "postgres stopped (immediate) and started again under registration load from " << kThreads
       << " threads: registrations " << attempts.size() << ", 200 " << ok << ", 500 " << failed << " ("
       << downAttempts.size() << " sent and answered while down, all 500: "
       << (std::all_of(downAttempts.begin(), downAttempts.end(), [](const Attempt& a) { return a.status == 500; })
               ? "yes"
               : "no")
       << "), other " << other << "; down " << seconds(restarting - crashing) << " s; after the restart 200 " << okAfter
       << " 500 " << failedAfter << ", first 200 " << firstOkAfter << " s after it was up; stored users "
       << stored.size() << ", users without device link " << unlinkedUsers << ", devices without user "
       << unlinkedDevices << ", 200 answers without row " << okWithoutRow << ", failed answers with a stored row "
       << failedWithRow;
  report(line.str());
}

}  // namespace
}  // namespace vask::test::chaos
