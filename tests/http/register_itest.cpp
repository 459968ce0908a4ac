// The registration's database write against a real PostgreSQL, where the HTTP path cannot
// reach: the race of two registrations with one id; and its admission control against a broker
// that does not answer.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "accounts/device.hpp"
#include "accounts/registration.hpp"
#include "api/api.hpp"
#include "core/ulid.hpp"
#include "emqx/client.hpp"
#include "http/harness.hpp"
#include "store/client.hpp"
#include "store/pg_fixture.hpp"
#include "store/postgres.hpp"
#include "support/eventually.hpp"
#include "support/fake_http.hpp"
#include "support/http_client.hpp"
#include "support/rsa_key.hpp"

namespace vask::test {
namespace {

class UpsertUserDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!postgresEnv()) return;
    db_ = new TempDatabase();
    svc_ = new store::Postgres(pgConfig(db_->name()));
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(15));
    auto st = svc_->Connect(ctx);
    if (st) st = svc_->Migrate(ctx);
    cancel();
    ASSERT_TRUE(st) << st.error().text();
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete db_;
  }
  void SetUp() override {
    VASK_REQUIRE_SERVICE(postgresEnv(), "PostgreSQL");
    raw_ = pgConnect(db_->name());
    ASSERT_TRUE(raw_);
  }

  static store::DeviceInfo device(const std::string& deviceId) {
    return {"android", "14", "1.0", "192.0.2.1", "wifi", "Pixel", deviceId, "1080", "2400", "en", "UTC"};
  }
  std::string value(const std::string& sql, const std::string& param) {
    return pgValue(*raw_, sql, {store::pg::Param::text(param)});
  }

  static TempDatabase* db_;
  static store::Postgres* svc_;
  std::unique_ptr<store::pg::Conn> raw_;
};

TempDatabase* UpsertUserDevice::db_ = nullptr;
store::Postgres* UpsertUserDevice::svc_ = nullptr;

// The user appears between the existence check and the write (another registration with the
// same id won): the write links the existing user to this device and commits.
TEST_F(UpsertUserDevice, AUserInsertedMeanwhileIsLinkedToTheDevice) {
  auto client = svc_->client();
  const auto uid = newID();
  const auto other = "other-" + newID();
  ASSERT_TRUE(accounts::upsertUserDevice(client.get(), Context::background(), uid, "hash-1", device(other)));

  const auto mine = "mine-" + newID();
  auto st = accounts::upsertUserDevice(client.get(), Context::background(), uid, "hash-2", device(mine));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(value("SELECT count(*) FROM users WHERE id = $1", uid), "1");
  EXPECT_EQ(value("SELECT convert_from(hash_password, 'UTF8') FROM users WHERE id = $1", uid), "hash-1");
  EXPECT_EQ(value("SELECT string_agg(d.device_id, ',' ORDER BY d.device_id) FROM user_devices ud "
                  "JOIN devices d ON d.id = ud.device_id WHERE ud.user_id = $1",
                  uid),
            std::min(mine, other) + "," + std::max(mine, other));
}

TEST_F(UpsertUserDevice, AFailedWriteLeavesNoRows) {
  auto client = svc_->client();
  const auto deviceId = "dup-" + newID();
  // Two rows with one client id (written by hand): the lookup is not singular, nothing is kept.
  for (int i = 0; i < 2; ++i) {
    store::DeviceInfo info{"a", "b", "c", "d", "e", "f", deviceId, "h", "i", "j", "k"};
    ASSERT_TRUE(client->CreateDevice(Context::background(), store::DeviceCreate::from(info)));
  }
  const auto uid = newID();
  auto st = accounts::upsertUserDevice(client.get(), Context::background(), uid, "h", device(deviceId));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NotSingular)) << st.error().text();
  EXPECT_EQ(value("SELECT count(*) FROM users WHERE id = $1", uid), "0");

  EXPECT_EQ(accounts::upsertUserDevice(nullptr, Context::background(), uid, "h", device(deviceId)).error().text(),
            "postgres: data-access client is nil");
}

// The one device upsert, as each flow uses it: registration keeps a returning device's os, model
// and screen size and refuses duplicate rows; PC login takes the whole new description, on the
// first of duplicate rows, and names the step that failed.
TEST_F(UpsertUserDevice, EachFlowUpdatesItsOwnColumnsAndTreatsDuplicateRowsItsWay) {
  auto client = svc_->client();
  const auto ctx = Context::background();
  auto row = [&](const std::string& deviceId) {
    return value(
        "SELECT concat_ws(',', os, os_version, device_model, screen_width, ip) FROM devices "
        "WHERE device_id = $1 ORDER BY id LIMIT 1",
        deviceId);
  };
  struct Case {
    const accounts::DeviceUpsertRule& rule;
    const char* after;
  };
  const Case cases[] = {
      {accounts::kRegistrationDevice, "android,15,Pixel,1080,198.51.100.9"},
      {accounts::kPCLoginDevice, "ios,15,iPhone,750,198.51.100.9"},
  };
  // One upsert in a transaction of its own, committed when it succeeds.
  auto upsert = [&](const store::DeviceInfo& d, const accounts::DeviceUpsertRule& rule) -> Result<std::string> {
    auto tx = client->Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    auto id = accounts::upsertDevice(*tx, ctx, d, rule);
    if (id) {
      if (auto st = tx->Commit(ctx); !st) return std::unexpected(st.error());
    }
    return id;
  };
  for (const auto& c : cases) {
    const auto deviceId = "upsert-" + newID();
    auto first = device(deviceId);
    auto id = upsert(first, c.rule);
    ASSERT_TRUE(id) << id.error().text();

    store::DeviceInfo again{"ios", "15", "2.0", "198.51.100.9", "5g", "iPhone", deviceId, "750", "1334", "de", "CET"};
    auto same = upsert(again, c.rule);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(*same, *id);
    EXPECT_EQ(row(deviceId), c.after);

    // A second row with this client id, written by hand.
    ASSERT_TRUE(client->CreateDevice(ctx, store::DeviceCreate::from(first)));
    auto dup = upsert(again, c.rule);
    if (c.rule.firstOfDuplicates) {
      EXPECT_TRUE(dup) << dup.error().text();
    } else {
      ASSERT_FALSE(dup);
      EXPECT_TRUE(dup.error().is(ErrorKind::NotSingular)) << dup.error().text();
      EXPECT_EQ(dup.error().text(), "store: device not singular");
    }
  }
  // A failing step is named in PC login's errors only.
  auto tx = client->Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(tx->Exec(ctx, "SELECT 1/0"));
  auto aborted = accounts::upsertDevice(*tx, ctx, device("x-" + newID()), accounts::kPCLoginDevice);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().text().starts_with("lock device: ")) << aborted.error().text();
}

// A burst of registrations meets a broker that does not answer: each waits for the broker
// holding a place in the hashing queue but no thread, so the blocking pool (PC login, database
// work) stays free; one beyond the places is answered 503 at once, before any broker account
// is made for it.
TEST_F(UpsertUserDevice, RegistrationsBeyondTheHashingPlacesAreRefusedAtOnceAndHoldNoThread) {
  using namespace std::chrono_literals;
  auto broker = std::make_unique<FakeHTTP>(FakeHTTP::Reply{.status = 201, .body = "{}", .delay = 1h});
  std::shared_ptr<boost::asio::thread_pool> pool;
  TestServer srv([&](net::Runtime& rt) {
    auto emqx = emqx::Client::NewClient({broker->baseURL(), "key", "secret", "authn"}, 60s);
    EXPECT_TRUE(emqx.has_value());
    (*emqx)->bindExecutor(rt.io().get_executor());
    api::Services services;
    services.registration = std::make_shared<accounts::Registration>(
        *emqx, std::shared_ptr<store::Postgres>(svc_, [](store::Postgres*) {}), rt.blocking(), 2);
    return api::NewMux(std::move(services));
  });
  const RSAKeyPair key;
  auto registration = [&] {
    HTTPClient c("127.0.0.1", srv.port(), 120s);
    const auto body = R"({"id":")" + newID() +
                      R"(","device":{"os":"android","osVersion":"14","appVersion":"1.0","networkType":"wifi",)"
                      R"("deviceModel":"Pixel","deviceId":"burst-)" +
                      newID() + R"(","screenWidth":"1080","screenHeight":"2400","language":"en","timezone":"UTC"}})";
    return c.request("POST", "/v1/register", {{"X-Client-Public-Key", key.publicBase64()}}, body);
  };

  std::vector<std::future<Result<HTTPResponse>>> waiting;
  for (int i = 0; i < 2; ++i) waiting.push_back(std::async(std::launch::async, registration));
  ASSERT_TRUE(eventually([&] { return broker->requests().size() == 2; }, 30s))
      << "the registrations did not all reach the broker";

  auto refused = registration();
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "{\"error\":\"server busy\"}\n");
  EXPECT_EQ(refused->header("Retry-After"), "1");
  EXPECT_EQ(broker->requests().size(), 2u);  // no account was made for it

  std::promise<void> ran;
  boost::asio::post(srv.runtime().blocking(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready) << "the blocking pool waits for the broker";

  broker.reset();  // the broker goes away: the waiting registrations fail and give their places back
  for (auto& f : waiting) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 502) << r->body;
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"emqx create user failed: emqxapi: request failed")) << r->body;
  }
}

}  // namespace
}  // namespace vask::test
