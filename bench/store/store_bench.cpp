// Load driver of the store, with its baselines measured side by side in the same run:
//
//  1. the registration write path (one transaction: device lookup by client id, create device,
//     create user with its link, commit) through the data-access client, with 1 and 16 callers,
//     against pgbench running the same statements (extended protocol) with as many clients;
//  2. the Redis HSet+Expire pair through the Redis service, with 1 and 16 callers, against
//     redis-benchmark's HSET with as many clients.
//
// Needs the services of tools/devstack (set -a; source <dir>/env). Usage:
//   store_bench [transactions-per-caller=400] [redis-pairs-per-caller=5000]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/ulid.hpp"
#include "store/postgres.hpp"
#include "store/redis.hpp"

using namespace vask;
using namespace std::chrono_literals;

namespace {

// Maps an unset variable to an empty string, so callers test both cases with empty(), and no
// std::string is built from a null pointer.
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// Runs the command through the shell and returns what it wrote to standard output; standard error
// is captured only when the command itself redirects it. The exit status is dropped and a failed
// start gives an empty string, so callers judge success by what they find in the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs `fn(caller)` `perCaller` times on each of `callers` threads; returns operations/second.
template <class F>
double drive(int callers, int perCaller, F fn) {
  // Shared by all the caller threads, hence atomic.
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < callers; ++c) {
    // The caller number is copied because the loop variable changes while the thread runs. The
    // rest is captured by reference, which holds because every thread is joined before this
    // function returns. All threads call the same fn, so it must tolerate concurrent calls.
    ts.emplace_back([&, c] {
      for (int i = 0; i < perCaller; ++i) {
        if (!fn(c)) ++failures;
      }
    });
  }
  // The clock is read only after the last join, so the slowest caller sets the elapsed time;
  // starting the threads is counted too.
  for (auto& t : ts) t.join();
  auto took = seconds(std::chrono::steady_clock::now() - start);
  if (failures) std::fprintf(stderr, "  %d failed operations\n", failures.load());
  // Counts attempted operations, failed ones included: 16 callers with 400 each in 2 seconds give
  // 3200. The product is computed as int and must fit one.
  return callers * perCaller / took;
}

// Two separate Exec calls, since PostgreSQL refuses VACUUM inside a transaction block.
void reset(store::Client& c) {
  auto [ctx, cancel] = Context::background().withTimeout(30s);
  (void)c.Exec(ctx, "TRUNCATE devices, users, user_devices");
  (void)c.Exec(ctx, "VACUUM ANALYZE devices");
  cancel();
}

// The same statements as the data operations send, for pgbench (-M extended binds the
// variables as parameters).
const char* kPgbenchScript = R"(\set r random(1, 1000000000000)
BEGIN;
SELECT "id", "created_at", "updated_at", "os", "os_version", "app_version", "ip", "network_type", "device_model", "device_id", "screen_width", "screen_height", "language", "timezone" FROM "devices" WHERE "device_id" = 'client-' || :r LIMIT 2;
INSERT INTO "devices" ("id", "created_at", "updated_at", "os", "os_version", "app_version", "ip", "network_type", "device_model", "device_id", "screen_width", "screen_height", "language", "timezone") VALUES ('d' || :r, 1700000000, 1700000000, 'android', '14', '1.0.0', '10.0.0.1', 'wifi', 'Pixel', 'client-' || :r, '1080', '2400', 'zh-CN', 'Asia/Shanghai');
WITH u AS (INSERT INTO "users" ("id", "created_at", "updated_at", "username", "avatar", "mobile", "hash_password", "blocked") VALUES ('u' || :r, 1700000000, 1700000000, NULL, NULL, NULL, '\x31363338343824382431246161246262'::bytea, false) ON CONFLICT ("id") DO NOTHING RETURNING "id"), l AS (INSERT INTO "user_devices" ("user_id", "device_id") SELECT "id", 'd' || :r FROM u) SELECT count(*) FROM u;
COMMIT;
)";

}  // namespace

int main(int argc, char** argv) {
  const int txPerCaller = argc > 1 ? std::atoi(argv[1]) : 400;
  const int pairsPerCaller = argc > 2 ? std::atoi(argv[2]) : 5000;
  if (env("VASK_PG_PORT").empty() || env("VASK_REDIS_ADDR").empty()) {
    std::fprintf(stderr, "store_bench: source the devstack env first\n");
    return 2;
  }

  // A database of its own, migrated by the service.
  const std::string db = "store_bench_" + std::to_string(::getpid());
  const std::string psql = "PGPASSWORD='" + env("VASK_PG_PASSWORD") + "' psql -qAt -h " + env("VASK_PG_HOST") + " -p " +
                           env("VASK_PG_PORT") + " -U " + env("VASK_PG_USER");
  // Connects to the configured database, as the new one does not exist yet. The output is ignored;
  // a failed creation shows up when Connect is tried below.
  run(psql + " -d " + env("VASK_PG_DB") + " -c 'CREATE DATABASE " + db + "'");
  config::PostgresConfig pgc;
  pgc.address = env("VASK_PG_HOST") + ":" + env("VASK_PG_PORT");
  pgc.user = env("VASK_PG_USER");
  pgc.password = env("VASK_PG_PASSWORD");
  pgc.db = db;
  pgc.sslMode = "disable";
  // Equals the largest caller count below, so 16 threads can each have a transaction open at once.
  pgc.maxOpenConns = 16;
  store::Postgres pg(pgc);
  {
    auto [ctx, cancel] = Context::background().withTimeout(15s);
    auto st = pg.Connect(ctx);
    // Migrates only after a successful connect, so st keeps the first error for the message below.
    if (st) st = pg.Migrate(ctx);
    cancel();
    if (!st) {
      std::fprintf(stderr, "store_bench: %s\n", st.error().text().c_str());
      return 1;
    }
  }
  auto client = pg.client();

  const std::string script = "/tmp/" + db + ".sql";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before pgbench reads it.
  std::ofstream(script) << kPgbenchScript;

  std::printf("registration write path (transactions/s; %d per caller; tables emptied before each run)\n", txPerCaller);
  std::printf("%8s %12s %12s %8s\n", "callers", "ours", "pgbench", "ratio");
  for (int callers : {1, 16}) {
    reset(*client);
    const std::regex tps(R"(tps = ([0-9.]+) \(without initial connection time\))");
    // pgbench's -t counts transactions per client, as txPerCaller does, so both sides run the same
    // total. -n skips vacuuming pgbench's own standard tables, which this database does not have.
    auto out = run("PGPASSWORD='" + env("VASK_PG_PASSWORD") + "' pgbench -n -M extended -c " + std::to_string(callers) +
                   " -j " + std::to_string(std::min(callers, 2)) + " -t " + std::to_string(txPerCaller) + " -f " +
                   script + " -h " + env("VASK_PG_HOST") + " -p " + env("VASK_PG_PORT") + " -U " + env("VASK_PG_USER") +
                   " " + db + " 2>&1");
    std::smatch m;
    // Zero stands for "no rate found"; the raw output is then printed and the ratio is shown as 0
    // instead of dividing by it.
    double base = std::regex_search(out, m, tps) ? std::stod(m[1]) : 0;
    if (base == 0) std::fprintf(stderr, "pgbench output:\n%s\n", out.c_str());

    reset(*client);
    double ours = drive(callers, txPerCaller, [&](int) {
      auto [ctx, cancel] = Context::background().withTimeout(15s);
      auto tx = client->Begin(ctx);
      if (!tx) return false;
      // A fresh id for each transaction makes the lookup miss, so NotFound is the expected answer;
      // a found row or another error counts as a failure.
      auto clientID = "client-" + newID();
      auto found = tx->DeviceByClientID(ctx, clientID);
      if (found || !found.error().is(ErrorKind::NotFound)) return false;
      store::DeviceInfo info{"android", "14",   "1.0.0", "10.0.0.1", "wifi",         "Pixel",
                             clientID,  "1080", "2400",  "zh-CN",    "Asia/Shanghai"};
      auto d = tx->CreateDevice(ctx, store::DeviceCreate::from(info));
      if (!d) return false;
      store::UserCreate u;
      u.ID = newID();
      u.HashPassword = "16384$8$1$aa$bb";
      if (!tx->CreateUserWithDevice(ctx, u, d->ID)) return false;
      bool committed = static_cast<bool>(tx->Commit(ctx));
      cancel();
      return committed;
    });
    std::printf("%8d %12.0f %12.0f %8.2f\n", callers, ours, base, base > 0 ? ours / base : 0);
  }
  // Removed only after the loop, because both caller counts run the same script.
  std::remove(script.c_str());

  // Redis.
  config::RedisConfig rc;
  rc.address = env("VASK_REDIS_ADDR");
  rc.password = env("VASK_REDIS_PASSWORD");
  rc.readTimeout = 3s;
  rc.writeTimeout = 3s;
  rc.dialTimeout = 5s;
  rc.poolSize = 32;
  store::Redis redis(rc);
  if (auto st = redis.Connect(); !st) {
    std::fprintf(stderr, "store_bench: %s\n", st.error().text().c_str());
    return 1;
  }
  // Splits at the last colon: "localhost:6379" gives "localhost" and "6379".
  const auto host = rc.address.substr(0, rc.address.rfind(':'));
  const auto port = rc.address.substr(rc.address.rfind(':') + 1);
  std::printf(
      "\nredis (%d per caller): HSet+Expire pairs/s through the service, its commands/s, and "
      "redis-benchmark HSET requests/s\n",
      pairsPerCaller);
  std::printf("%8s %12s %12s %14s %8s\n", "callers", "ours pairs", "ours cmds", "redis-bench", "ratio");
  for (int callers : {1, 16}) {
    // Unlike pgbench's -t, -n is the total over all clients, hence the product: 16 callers with
    // 5000 pairs ask for 80000 requests.
    auto out =
        run("redis-benchmark -h " + host + " -p " + port + " -a '" + rc.password + "' -c " + std::to_string(callers) +
            " -n " + std::to_string(callers * pairsPerCaller) + " -t hset -q --csv 2>/dev/null");
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one early.
    const std::regex rps(R"re("HSET","([0-9.]+)")re");
    std::smatch m;
    double base = std::regex_search(out, m, rps) ? std::stod(m[1]) : 0;
    if (base == 0) std::fprintf(stderr, "redis-benchmark output:\n%s\n", out.c_str());
    double pairs = drive(callers, pairsPerCaller, [&](int c) {
      // One key per caller, rewritten on every iteration, so callers do not share a hash.
      auto key = "bench:pc:login:" + std::to_string(c);
      const auto ctx = Context::background();
      return redis.HSet(ctx, key, {"status", "pending", "createdAt", std::int64_t{1700000000}}) &&
             redis.Expire(ctx, key, 300s);
    });
    // A pair is two commands, so the ratio compares commands with requests: 20000 pairs/s against
    // 80000 requests/s gives 0.50.
    std::printf("%8d %12.0f %12.0f %14.0f %8.2f\n", callers, pairs, pairs * 2, base, base > 0 ? pairs * 2 / base : 0);
  }
  redis.Close();
  (void)pg.Close();
  // Issued from the configured database, since PostgreSQL cannot drop the one a session is
  // connected to; FORCE ends sessions still attached to it.
  run(psql + " -d " + env("VASK_PG_DB") + " -c 'DROP DATABASE " + db + " WITH (FORCE)'");
  return 0;
}
