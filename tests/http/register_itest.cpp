// The registration's database write against a real PostgreSQL, where the HTTP path cannot
// reach: the race of two registrations with one id.
#include <gtest/gtest.h>

#include "core/ulid.hpp"
#include "http/api/register.hpp"
#include "store/client.hpp"
#include "store/pg_fixture.hpp"
#include "store/postgres.hpp"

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

  static http::api::DeviceDescription device(const std::string& deviceId) {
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
  ASSERT_TRUE(http::api::upsertUserDevice(client.get(), Context::background(), uid, "hash-1", device(other)));

  const auto mine = "mine-" + newID();
  auto st = http::api::upsertUserDevice(client.get(), Context::background(), uid, "hash-2", device(mine));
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
  auto st = http::api::upsertUserDevice(client.get(), Context::background(), uid, "h", device(deviceId));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NotSingular)) << st.error().text();
  EXPECT_EQ(value("SELECT count(*) FROM users WHERE id = $1", uid), "0");

  EXPECT_EQ(http::api::upsertUserDevice(nullptr, Context::background(), uid, "h", device(deviceId)).error().text(),
            "postgres: data-access client is nil");
}

}  // namespace
}  // namespace vask::test
