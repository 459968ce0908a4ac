#include "core/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vask::config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kValid = R"(
http:
  address: ":8080"
  rateLimit: {enabled: true, rate: 2.5, burst: 4, cleanupInterval: 1m30s, expiration: "10m"}
mqtt5: {address: "127.0.0.1:1883", username: svc, password: "p@ss", keepAlive: 30, dialTimeout: 5s}
emqxAPI: {address: "http://127.0.0.1:18083", username: k, password: s, id: "password_based:built_in_database"}
redis: {address: "127.0.0.1:6379", db: 2, readTimeout: 300µs, writeTimeout: -1.5ms, dialTimeout: 1h2m}
postgresql: {address: "db:5432", db: vask, user: u, password: "123", migrate: yes, maxOpenConns: 0x10}
ark:
  apiKey: key
  bots: {id: bot}
  doubao: {sauc: {url: "wss://x", resourceId: r, accessToken: t, appId: a}}
unknown: {deep: [1, 2]}
)";

TEST(Config, LoadsEveryKindOfValue) {
  Config c;
  ASSERT_TRUE(ParseYAML(kValid, c));
  EXPECT_EQ(c.http.address, ":8080");
  EXPECT_TRUE(c.http.rateLimit.enabled);
  EXPECT_EQ(c.http.rateLimit.rate, 2.5);
  EXPECT_EQ(c.http.rateLimit.burst, 4);
  EXPECT_EQ(c.http.rateLimit.cleanupInterval, 90s);
  EXPECT_EQ(c.http.rateLimit.expiration, 10min);
  EXPECT_EQ(c.mqtt5.keepAlive, 30);
  EXPECT_EQ(c.mqtt5.password, "p@ss");
  EXPECT_EQ(c.redis.db, 2);
  EXPECT_EQ(c.redis.readTimeout, 300us);
  EXPECT_EQ(c.redis.writeTimeout, -1500us);
  EXPECT_EQ(c.redis.dialTimeout, 62min);
  ASSERT_TRUE(c.postgresql);
  EXPECT_EQ(c.postgresql->password, "123");  // a number is read as its text for a text key
  EXPECT_TRUE(c.postgresql->migrate);
  EXPECT_EQ(c.postgresql->maxOpenConns, 16);
  EXPECT_EQ(c.postgresql->sslMode, "");
  EXPECT_EQ(c.ark.doubao.sauc.appId, "a");
}

// Replaces one line of the valid file's text.
std::string with(std::string_view from, std::string_view to) {
  std::string s = kValid;
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  s.replace(p, from.size(), to);
  return s;
}

std::string errorOf(const std::string& yaml) {
  Config c;
  auto st = ParseYAML(yaml, c);
  return st ? std::string() : st.error().text();
}

constexpr const char* kParseFailed = "解析配置文件失败: ";
constexpr const char* kInvalid = "验证配置文件失败: ";

TEST(Config, EmptyFileReportsEveryRequiredField) {
  EXPECT_EQ(errorOf(""), std::string(kInvalid) +
                             "Key: 'Config.HTTP.Address' Error:Field validation for 'Address' failed on the 'required' tag\n"
                             "Key: 'Config.Mqtt5.Address' Error:Field validation for 'Address' failed on the 'required' tag\n"
                             "Key: 'Config.Mqtt5.Username' Error:Field validation for 'Username' failed on the 'required' tag\n"
                             "Key: 'Config.Mqtt5.Password' Error:Field validation for 'Password' failed on the 'required' tag\n"
                             "Key: 'Config.Mqtt5.KeepAlive' Error:Field validation for 'KeepAlive' failed on the 'required' tag\n"
                             "Key: 'Config.Mqtt5.DialTimeout' Error:Field validation for 'DialTimeout' failed on the 'required' tag\n"
                             "Key: 'Config.Postgres' Error:Field validation for 'Postgres' failed on the 'required' tag\n"
                             "Key: 'Config.Ark.APIKey' Error:Field validation for 'APIKey' failed on the 'required' tag\n"
                             "Key: 'Config.Ark.Bots.ID' Error:Field validation for 'ID' failed on the 'required' tag\n"
                             "Key: 'Config.Ark.Doubao.SAUC.URL' Error:Field validation for 'URL' failed on the 'required' tag\n"
                             "Key: 'Config.Ark.Doubao.SAUC.ResourceID' Error:Field validation for 'ResourceID' failed on the 'required' tag\n"
                             "Key: 'Config.Ark.Doubao.SAUC.AccessToken' Error:Field validation for 'AccessToken' failed on the 'required' tag\n"
                             "Key: 'Config.Ark.Doubao.SAUC.AppID' Error:Field validation for 'AppID' failed on the 'required' tag");
}

TEST(Config, RulesAndTypes) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: valid; otherwise a prefix of the error text
  };
  const std::string pgLine = R"(postgresql: {address: "db:5432", db: vask, user: u, password: "123", migrate: yes, maxOpenConns: 0x10})";
  const Case cases[] = {
      {with(pgLine, "postgresql: {}"),
       std::string(kInvalid) +
           "Key: 'Config.Postgres.Address' Error:Field validation for 'Address' failed on the 'required' tag\n"
           "Key: 'Config.Postgres.DB' Error:Field validation for 'DB' failed on the 'required' tag\n"
           "Key: 'Config.Postgres.User' Error:Field validation for 'User' failed on the 'required' tag\n"
           "Key: 'Config.Postgres.Password' Error:Field validation for 'Password' failed on the 'required' tag"},
      {with(pgLine, "postgresql:"),
       std::string(kInvalid) + "Key: 'Config.Postgres' Error:Field validation for 'Postgres' failed on the 'required' tag"},
      {with("rate: 2.5", "rate: -1"),
       std::string(kInvalid) + "Key: 'Config.HTTP.RateLimit.Rate' Error:Field validation for 'Rate' failed on the 'gt' tag"},
      {with("rate: 2.5", "rate: 0"), ""},
      {with("cleanupInterval: 1m30s", "cleanupInterval: -1s"),
       std::string(kInvalid) +
           "Key: 'Config.HTTP.RateLimit.CleanupInterval' Error:Field validation for 'CleanupInterval' failed on the 'gt' tag"},
      {with("dialTimeout: 5s}", "dialTimeout: -5s}"), ""},  // negative passes "required"
      {with("dialTimeout: 5s}", "dialTimeout: 5}"), std::string(kParseFailed) + "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!int `5`"},
      {with("dialTimeout: 5s}", "dialTimeout: 0}"), kParseFailed},
      {with("dialTimeout: 5s}", "dialTimeout: \"5s\"}"), ""},
      {with("dialTimeout: 5s}", "dialTimeout: 5x}"), kParseFailed},
      {with("keepAlive: 30", "keepAlive: 65536"), kParseFailed},
      {with("keepAlive: 30", "keepAlive: -1"), kParseFailed},
      {with("keepAlive: 30", "keepAlive: \"30\""), kParseFailed},
      {with("burst: 4", "burst: [4]"), kParseFailed},
      // A list or a mapping where text belongs is an error, not an absent value.
      {with("address: \":8080\"", "address: [1, 2]"),
       std::string(kParseFailed) + "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string (http.address)"},
      {with("password: \"p@ss\"", "password: {a: 1}"), std::string(kParseFailed) + "yaml: unmarshal errors:\n  line"},
      {with("enabled: true", "enabled: maybe"), kParseFailed},
      {with("http:\n", "http: 5\nx:\n"), kParseFailed},
      {"- a\n- b\n", std::string(kParseFailed) + "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into Config"},
      {"just text", kParseFailed},
      {"a: [1, 2\n", std::string(kParseFailed) + "yaml: line"},
      {std::string("\x00\x01\x02\xff\xfe binary", 12), kParseFailed},
      {with("ark:\n", "ark:\n  apiKey: again\n"), kParseFailed},  // repeated key
  };
  for (const auto& c : cases) {
    auto e = errorOf(c.yaml);
    if (c.error.empty()) {
      EXPECT_EQ(e, "") << c.yaml;
    } else {
      EXPECT_TRUE(e.starts_with(c.error)) << "got: " << e << "\nwant prefix: " << c.error << "\nfor:\n" << c.yaml;
    }
  }
}

TEST(Config, DurationText) {
  struct Case {
    const char* text;
    std::int64_t ns;
    const char* error;
  };
  const Case cases[] = {
      {"15s", 15'000'000'000, nullptr},
      {"1m30s", 90'000'000'000, nullptr},
      {"1.5ms", 1'500'000, nullptr},
      {"300µs", 300'000, nullptr},
      {"300us", 300'000, nullptr},
      {"-2h", -7'200'000'000'000, nullptr},
      {"+.5s", 500'000'000, nullptr},
      {"0", 0, nullptr},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006, nullptr},
      {"", 0, R"(time: invalid duration "")"},
      {"5", 0, R"(time: missing unit in duration "5")"},
      {"5y", 0, R"(time: unknown unit "y" in duration "5y")"},
      {".s", 0, R"(time: invalid duration ".s")"},
      {"9999999999h", 0, R"(time: invalid duration "9999999999h")"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    if (c.error) {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().text(), c.error);
    } else {
      ASSERT_TRUE(d) << c.text << ": " << d.error().text();
      EXPECT_EQ(d->count(), c.ns) << c.text;
    }
  }
}

TEST(Config, ReadFileMessages) {
  EXPECT_EQ(ReadFile("/nonexistent/dir/prod.yaml").error().text(), "配置文件不存在: /nonexistent/dir/prod.yaml");
  auto dir = std::filesystem::temp_directory_path() / "vask-config-test";
  std::filesystem::create_directories(dir);
  auto err = ReadFile(dir.string());  // a directory cannot be read as a file
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("打开配置文件失败: ")) << err.error().text();
  std::ofstream(dir / "c.yaml") << "x: 1\n";
  EXPECT_EQ(*ReadFile((dir / "c.yaml").string()), "x: 1\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vask::config
