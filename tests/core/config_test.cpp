/*
 * Checks how YAML configuration text becomes a `Config`, and the exact words of the errors when it
 * does not. Tests that need an altered file edit `kValid` through `with()` or append a section to
 * it, then parse the result directly or through `errorOf()`, which reduces the outcome to one
 * string. The two message prefixes tell the stages apart: text of the wrong shape or type fails in
 * parsing, well-formed values that break a rule fail in validation. Duration, CIDR, origin and
 * file-reading helpers are also called on their own. The tests share only constant text, so they
 * can run in any order.
 */
#include "core/config.hpp"

#include <arpa/inet.h>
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

// The odd spellings in `kValid` are deliberate, each exercising one conversion: `1m30s` gives 90
// s, `1h2m` gives 62 min, `-1.5ms` gives -1500 µs, `0x10` gives 16 and `yes` gives true. Keys that
// are left out, such as `sslMode`, must come back as empty values and not as errors.
TEST(Config, LoadsEveryKindOfValue) {
  Config c;
  ASSERT_TRUE(ParseYAML(kValid, c));
  EXPECT_EQ(c.http.address, ":8080");
  EXPECT_TRUE(c.http.rateLimit.enabled);
  EXPECT_EQ(c.http.rateLimit.rate, 2.5);
  EXPECT_EQ(c.http.rateLimit.burst, 4);
  EXPECT_EQ(c.http.rateLimit.cleanupInterval, 90s);
  EXPECT_EQ(c.http.rateLimit.expiration, 10min);
  EXPECT_FALSE(c.http.trustedProxies);  // absent: every peer's forwarding headers count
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
  // Works on a copy, so an edit never reaches the next case. Only the first match is replaced, so
  // `from` must be long enough to hit the intended line: `dialTimeout: 5s}` picks the one under
  // `mqtt5`, since the one under `redis` reads `1h2m`.
  std::string s = kValid;
  auto p = s.find(from);
  // A failed search must not pass unnoticed, or the case would run on the unchanged valid file.
  // This records the missing text, and `replace` at `npos` then throws `std::out_of_range`, which
  // ends the test.
  EXPECT_NE(p, std::string::npos) << from;
  s.replace(p, from.size(), to);
  return s;
}

// Gives the error text of parsing `yaml`, or an empty string when it is accepted. That lets the
// case tables use an empty expected error to mean "valid".
std::string errorOf(const std::string& yaml) {
  // A new `Config` for each call, so no case sees values left by an earlier one.
  Config c;
  auto st = ParseYAML(yaml, c);
  return st ? std::string() : st.error().text();
}

// Prefix for text that is not YAML or has a value of the wrong type. It takes precedence over
// validation: a file holding only `just text` lacks every required field, yet must report this
// prefix.
constexpr const char* kParseFailed = "解析配置文件失败: ";
constexpr const char* kInvalid = "验证配置文件失败: ";

// Compares the whole text, so it fixes the order of the fields, one line for each and no line
// break at the end. The absent `postgresql` section gives a single line for the section and none
// for its fields. `redis` and `emqxAPI` do not appear, so a file without them passes.
TEST(Config, EmptyFileReportsEveryRequiredField) {
  EXPECT_EQ(
      errorOf(""),
      std::string(kInvalid) +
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
          "Key: 'Config.Ark.Doubao.SAUC.ResourceID' Error:Field validation for 'ResourceID' failed on the 'required' "
          "tag\n"
          "Key: 'Config.Ark.Doubao.SAUC.AccessToken' Error:Field validation for 'AccessToken' failed on the 'required' "
          "tag\n"
          "Key: 'Config.Ark.Doubao.SAUC.AppID' Error:Field validation for 'AppID' failed on the 'required' tag");
}

TEST(Config, RulesAndTypes) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: valid; otherwise a prefix of the error text
  };
  // Must equal the line in `kValid` character for character, because `with()` searches for it.
  const std::string pgLine =
      R"(postgresql: {address: "db:5432", db: vask, user: u, password: "123", migrate: yes, maxOpenConns: 0x10})";
  // Some pairs mark a boundary. `postgresql: {}` is a present section and reports its four fields,
  // while a bare `postgresql:` is null and reports the section itself. A rate of 0 passes and -1
  // fails. An unquoted `5` or `0` is a YAML integer and is refused as a duration, although
  // `parseDuration` accepts the text "0". 65536 and -1 for `keepAlive` fail in parsing, not in
  // validation. Replacing `http:` with `http: 5` and `x:` moves the old children under `x`,
  // leaving `http` a plain number. The binary text needs its explicit length of 12 because it
  // starts with a NUL.
  const Case cases[] = {
      {with(pgLine, "postgresql: {}"),
       std::string(kInvalid) +
           "Key: 'Config.Postgres.Address' Error:Field validation for 'Address' failed on the 'required' tag\n"
           "Key: 'Config.Postgres.DB' Error:Field validation for 'DB' failed on the 'required' tag\n"
           "Key: 'Config.Postgres.User' Error:Field validation for 'User' failed on the 'required' tag\n"
           "Key: 'Config.Postgres.Password' Error:Field validation for 'Password' failed on the 'required' tag"},
      {with(pgLine, "postgresql:"),
       std::string(kInvalid) +
           "Key: 'Config.Postgres' Error:Field validation for 'Postgres' failed on the 'required' tag"},
      {with("rate: 2.5", "rate: -1"),
       std::string(kInvalid) +
           "Key: 'Config.HTTP.RateLimit.Rate' Error:Field validation for 'Rate' failed on the 'gt' tag"},
      {with("rate: 2.5", "rate: 0"), ""},
      {with("cleanupInterval: 1m30s", "cleanupInterval: -1s"),
       std::string(kInvalid) + "Key: 'Config.HTTP.RateLimit.CleanupInterval' Error:Field validation for "
                               "'CleanupInterval' failed on the 'gt' tag"},
      {with("dialTimeout: 5s}", "dialTimeout: -5s}"), ""},  // negative passes "required"
      {with("dialTimeout: 5s}", "dialTimeout: 5}"),
       std::string(kParseFailed) + "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!int `5`"},
      {with("dialTimeout: 5s}", "dialTimeout: 0}"), kParseFailed},
      {with("dialTimeout: 5s}", "dialTimeout: \"5s\"}"), ""},
      {with("dialTimeout: 5s}", "dialTimeout: 5x}"), kParseFailed},
      {with("keepAlive: 30", "keepAlive: 65536"), kParseFailed},
      {with("keepAlive: 30", "keepAlive: -1"), kParseFailed},
      {with("keepAlive: 30", "keepAlive: \"30\""), kParseFailed},
      {with("burst: 4", "burst: [4]"), kParseFailed},
      // A list or a mapping where text belongs is an error, not an absent value.
      {with("address: \":8080\"", "address: [1, 2]"),
       std::string(kParseFailed) +
           "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string (http.address)"},
      {with("password: \"p@ss\"", "password: {a: 1}"), std::string(kParseFailed) + "yaml: unmarshal errors:\n  line"},
      {with("enabled: true", "enabled: maybe"), kParseFailed},
      {with("http:\n", "http: 5\nx:\n"), kParseFailed},
      {"- a\n- b\n",
       std::string(kParseFailed) + "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into Config"},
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
      // Only the start is compared, so a case can stop at the part that matters. Anything reported
      // after the expected text is not checked here.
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
  // Signs, fractions and several units in a row are accepted: `+.5s` is 500,000,000 ns, and
  // `1h2m3s4ms5us6ns` is 3723 s plus 4,005,006 ns. Zero is the one number that needs no unit.
  // `9999999999h` is about 3.6e22 ns, beyond the roughly 9.2e18 that a signed 64-bit count can
  // hold, and must be reported as invalid instead of wrapping round.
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
    // A null `error` marks a valid text. Only then is `ns` compared, so the zeros in the failing
    // rows carry no meaning.
    if (c.error) {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().text(), c.error);
    } else {
      ASSERT_TRUE(d) << c.text << ": " << d.error().text();
      EXPECT_EQ(d->count(), c.ns) << c.text;
    }
  }
}

// The valid file with `http.trustedProxies` set to this YAML text (on line 5).
std::string withProxies(std::string_view value) {
  const std::string rateLimit = R"(expiration: "10m"})";
  return with(rateLimit, rateLimit + "\n  trustedProxies: " + std::string(value));
}

TEST(Config, TrustedProxies) {
  Config c;
  // The second entry is unquoted on purpose: its colons must not turn it into a mapping.
  ASSERT_TRUE(ParseYAML(withProxies("[\"10.0.0.0/8\", 2001:db8::/32]"), c));
  EXPECT_EQ(c.http.trustedProxies, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  ASSERT_TRUE(ParseYAML(withProxies("[]"), c));
  ASSERT_TRUE(c.http.trustedProxies);  // set and empty: nobody's forwarding headers count
  EXPECT_TRUE(c.http.trustedProxies->empty());
  // `c` still holds the empty list from the parse before, so this also requires a null to clear an
  // earlier value. Keeping null and `[]` apart matters because they mean opposite things for
  // forwarding headers.
  ASSERT_TRUE(ParseYAML(withProxies(""), c));
  EXPECT_FALSE(c.http.trustedProxies);  // null: as if absent

  // Every entry that is not CIDR text is named; other shapes are type errors.
  EXPECT_EQ(errorOf(withProxies("[10.0.0.0/8, \"2001:db8::1\", 10.0.0.0/33, \"2001:db8::/32\"]")),
            std::string(kInvalid) +
                "Key: 'Config.HTTP.TrustedProxies[1]' Error:Field validation for 'TrustedProxies[1]' failed on the "
                "'cidr' tag\n"
                "Key: 'Config.HTTP.TrustedProxies[2]' Error:Field validation for 'TrustedProxies[2]' failed on the "
                "'cidr' tag");
  // A single CIDR text is not taken as a list of one. It is a type error, reported with the line
  // and the key path.
  EXPECT_EQ(errorOf(withProxies("10.0.0.0/8")),
            std::string(kParseFailed) +
                "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str `10.0.0.0/8` into []string "
                "(http.trustedProxies)");
  // The inner list is an entry of the wrong type, so it fails in parsing and never gets as far as
  // the `cidr` rule.
  EXPECT_TRUE(errorOf(withProxies("[[10.0.0.0/8]]")).starts_with(kParseFailed));
}

TEST(Config, CORSOrigins) {
  // Passes `withProxies` a value that runs on to a second line: `trustedProxies` becomes `[]` and
  // `corsOrigins` follows as the next key under `http`.
  const auto withOrigins = [](std::string_view v) { return withProxies("[]\n  corsOrigins: " + std::string(v)); };
  Config c;
  ASSERT_TRUE(ParseYAML(kValid, c));
  EXPECT_TRUE(c.http.corsOrigins.empty());  // absent: no CORS headers
  ASSERT_TRUE(ParseYAML(withOrigins(""), c));
  EXPECT_TRUE(c.http.corsOrigins.empty());
  ASSERT_TRUE(ParseYAML(withOrigins("[\"http://127.0.0.1:8090\", https://console.example, \"http://[::1]:80\"]"), c));
  EXPECT_EQ(c.http.corsOrigins,
            (std::vector<std::string>{"http://127.0.0.1:8090", "https://console.example", "http://[::1]:80"}));

  // Each entry must be an origin as a browser sends it.
  for (const char* good : {"http://localhost", "https://a-b.example.com:65535", "http://[2001:db8::1]"}) {
    EXPECT_TRUE(validOrigin(good)) << good;
  }
  // A browser sends scheme and host in lower case with no path, query or user part, so even a
  // final slash would never match. Ports must lie in 1 to 65535 without a leading zero, and
  // brackets must hold an IPv6 address with nothing but a port after them.
  for (const char* bad : {"",
                          "*",
                          "null",
                          "127.0.0.1:8090",
                          "ftp://host",
                          "http://",
                          "http://host/",
                          "http://host/app",
                          "http://Host",
                          "HTTP://host",
                          "http://host:",
                          "http://host:0",
                          "http://host:080",
                          "http://host:65536",
                          "http://ho st",
                          "http://host:80?x",
                          "http://[::1",
                          "http://[]",
                          "http://[::g]",
                          "http://[::1]x",
                          "http://user@host",
                          "http://host\r\nX: y"}) {
    EXPECT_FALSE(validOrigin(bad)) << bad;
  }
  // The index in the message counts from 0, so the accepted first entry is skipped and entries 1
  // and 2 are named, each on its own line.
  EXPECT_EQ(errorOf(withOrigins("[\"http://127.0.0.1:8090\", \"*\", \"http://127.0.0.1:8090/\"]")),
            std::string(kInvalid) +
                "Key: 'Config.HTTP.CORSOrigins[1]' Error:Field validation for 'CORSOrigins[1]' failed on the "
                "'origin' tag\n"
                "Key: 'Config.HTTP.CORSOrigins[2]' Error:Field validation for 'CORSOrigins[2]' failed on the "
                "'origin' tag");
  EXPECT_TRUE(errorOf(withOrigins("http://127.0.0.1:8090")).starts_with(kParseFailed));
}

// The HTTP limits given as counts: a positive number is taken, zero (or absent) means the
// server's default (or no limit), anything below zero fails the "gt" rule.
TEST(Config, HTTPConnectionAndSessionLimits) {
  // `key` is the YAML spelling and `field` the one used in error messages. The pointer to member
  // lets one loop read whichever limit the row is about, as `c.http.*k.member`.
  struct Case {
    std::string_view key, field;
    std::int64_t HTTPConfig::*member;
  };
  const Case cases[] = {
      {"maxConnections", "MaxConnections", &HTTPConfig::maxConnections},
      {"maxConnectionsPerPeer", "MaxConnectionsPerPeer", &HTTPConfig::maxConnectionsPerPeer},
      {"maxPCLoginSessionsPerAddress", "MaxPCLoginSessionsPerAddress", &HTTPConfig::maxPCLoginSessionsPerAddress},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    const auto withValue = [&](std::string_view v) {
      // Inserts the key on a new line right after the HTTP address, with the indent that keeps it
      // inside `http`.
      return with("address: \":8080\"", "address: \":8080\"\n  " + std::string(k.key) + ": " + std::string(v));
    };
    Config c;
    ASSERT_TRUE(ParseYAML(kValid, c));
    EXPECT_EQ(c.http.*k.member, 0);  // absent
    ASSERT_TRUE(ParseYAML(withValue("500"), c));
    EXPECT_EQ(c.http.*k.member, 500);
    ASSERT_TRUE(ParseYAML(withValue("0"), c));
    EXPECT_EQ(c.http.*k.member, 0);
    // The tag reads `gt`, but the limit itself is inclusive: 0 was accepted just above and -1 is
    // the first value refused.
    EXPECT_EQ(errorOf(withValue("-1")), std::string(kInvalid) + "Key: 'Config.HTTP." + std::string(k.field) +
                                            "' Error:Field validation for '" + std::string(k.field) +
                                            "' failed on the 'gt' tag");
    EXPECT_TRUE(errorOf(withValue("many")).starts_with(kParseFailed));
  }
}

TEST(Config, MetricsAddress) {
  Config c;
  ASSERT_TRUE(ParseYAML(kValid, c));
  EXPECT_EQ(c.metrics.address, "");  // absent section: no metrics listener
  // The host may be empty, a name, an IPv4 address or an IPv6 address in brackets.
  for (const char* good : {"127.0.0.1:9090", ":9090", "[::1]:9090", "metrics.internal:65535"}) {
    SCOPED_TRACE(good);
    ASSERT_TRUE(ParseYAML(std::string(kValid) + "metrics: {address: \"" + good + "\"}", c));
    EXPECT_EQ(c.metrics.address, good);
  }
  ASSERT_TRUE(ParseYAML(std::string(kValid) + "metrics: {address: \"\"}", c));  // empty: off
  EXPECT_EQ(c.metrics.address, "");
  // The port must be a plain number from 1 to 65535: no service name, no leading zero. IPv6
  // without brackets is refused, since its last colon cannot be told from the one before the port.
  // In `h\\n:1` the C++ literal leaves a backslash and an `n`, which the quoted YAML text turns
  // into a line break inside the host.
  for (const char* bad : {"9090", "127.0.0.1", "127.0.0.1:", "host:0", "host:65536", "host:http", "host:09090",
                          "a b:9090", "[::1:9090", "::1:9090", "h\\n:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(
        errorOf(std::string(kValid) + "metrics: {address: \"" + bad + "\"}"),
        std::string(kInvalid) +
            "Key: 'Config.Metrics.Address' Error:Field validation for 'Address' failed on the 'hostname_port' tag");
  }
}

// The keys of a broker session that outlives the connection, the optimize window and the drain.
TEST(Config, SessionDrainAndWindowKeys) {
  // The `mqtt5` section is written on one line, so the extra keys go in before its closing brace.
  const auto withMQTT = [](std::string_view extra) {
    return with("dialTimeout: 5s}", "dialTimeout: 5s, " + std::string(extra) + "}");
  };
  // A `std::string`, because two character pointers cannot be joined with `+` in the table below.
  const std::string invalid = kInvalid;
  // The rules depend on each other and are not only about sign. `sessionExpiry` makes `clientId`
  // required, since a broker finds a kept session by its client id. 500ms is positive yet refused;
  // MQTT 5 counts session expiry in whole seconds. `shutdownDrain` passes at 8s and fails at 10s,
  // so the `gt` tag is also what a value above the upper limit reports.
  struct Case {
    std::string yaml;
    std::string error;  // empty: valid
  } cases[] = {
      {withMQTT("sessionExpiry: 10m, clientId: vask-1, offlineQueueBytes: 1024"), ""},
      {withMQTT("clientId: vask-1"), ""},  // an id without a session: allowed
      {withMQTT("sessionExpiry: 10m"),
       invalid + "Key: 'Config.Mqtt5.ClientID' Error:Field validation for 'ClientID' failed on the 'required' tag"},
      {withMQTT("sessionExpiry: 500ms, clientId: a"),
       invalid + "Key: 'Config.Mqtt5.SessionExpiry' Error:Field validation for 'SessionExpiry' failed on the 'gt' tag"},
      {withMQTT("sessionExpiry: -1m, clientId: a"),
       invalid + "Key: 'Config.Mqtt5.SessionExpiry' Error:Field validation for 'SessionExpiry' failed on the 'gt' tag"},
      {withMQTT(R"(clientId: "vask 1")"),
       invalid + "Key: 'Config.Mqtt5.ClientID' Error:Field validation for 'ClientID' failed on the 'clientid' tag"},
      {withMQTT(R"(clientId: "a/b")"),
       invalid + "Key: 'Config.Mqtt5.ClientID' Error:Field validation for 'ClientID' failed on the 'clientid' tag"},
      {withMQTT("offlineQueueBytes: -1"),
       invalid + "Key: 'Config.Mqtt5.OfflineQueueBytes' Error:Field validation for 'OfflineQueueBytes' failed on "
                 "the 'gt' tag"},
      {std::string(kValid) + "optimize: {maxInflight: 64}\nshutdownDrain: 8s\n", ""},
      {std::string(kValid) + "optimize: {maxInflight: -1}\n",
       invalid + "Key: 'Config.Optimize.MaxInflight' Error:Field validation for 'MaxInflight' failed on the 'gt' tag"},
      {std::string(kValid) + "shutdownDrain: 10s\n",
       invalid + "Key: 'Config.ShutdownDrain' Error:Field validation for 'ShutdownDrain' failed on the 'gt' tag"},
      {std::string(kValid) + "shutdownDrain: 5\n", kParseFailed},
      {std::string(kValid) + "speech: {maxStreams: 10, maxStreamsPerDevice: 2, maxInflightPerDevice: 1}\n", ""},
      {std::string(kValid) + "speech: {maxStreamsPerDevice: -2}\n",
       invalid + "Key: 'Config.Speech.MaxStreamsPerDevice' Error:Field validation for 'MaxStreamsPerDevice' failed on "
                 "the 'gt' tag"},
      {std::string(kValid) + "optimize: {maxInflightPerDevice: -1}\n",
       invalid + "Key: 'Config.Optimize.MaxInflightPerDevice' Error:Field validation for 'MaxInflightPerDevice' "
                 "failed on the 'gt' tag"},
  };
  for (const auto& c : cases) {
    auto e = errorOf(c.yaml);
    if (c.error.empty()) {
      EXPECT_EQ(e, "") << c.yaml;
    } else {
      EXPECT_TRUE(e.starts_with(c.error)) << "got: " << e << "\nwant prefix: " << c.error << "\nfor:\n" << c.yaml;
    }
  }
  Config c;
  ASSERT_TRUE(ParseYAML(withMQTT("sessionExpiry: 10m, clientId: vask-1"), c));
  EXPECT_EQ(c.mqtt5.sessionExpiry, 10min);
  EXPECT_EQ(c.mqtt5.clientId, "vask-1");
  EXPECT_EQ(c.optimize.maxInflight, 0);  // absent: the default window
  EXPECT_EQ(c.shutdownDrain.count(), 0);
}

TEST(Config, CIDRText) {
  struct Case {
    const char* cidr;
    std::vector<const char*> inside, outside;  // empty `inside` and `outside`: not CIDR text
  };
  const Case cases[] = {
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255", "::a00:1"}},
      {"10.1.2.3/8", {"10.9.9.9"}, {"11.1.2.3"}},  // host bits are cleared
      {"192.0.2.128/25", {"192.0.2.128", "192.0.2.255"}, {"192.0.2.127"}},
      {"192.0.2.7/32", {"192.0.2.7"}, {"192.0.2.6", "192.0.2.8"}},
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1"}},
      {"2001:db8::/32", {"2001:db8::1", "2001:db8:ffff:ffff::"}, {"2001:db9::", "10.0.0.1"}},
      {"::1/128", {"::1"}, {"::2", "127.0.0.1"}},
      {"::/0", {"::", "ffff::1"}, {"0.0.0.0"}},
      {"::ffff:10.0.0.0/104", {"10.1.1.1"}, {"11.0.0.0"}},  // IPv4-mapped: the IPv4 network
      {"10.0.0.0", {}, {}},
      {"10.0.0.0/33", {}, {}},
      {"10.0.0.0/08", {}, {}},
      {"10.0.0.0/-1", {}, {}},
      {"10.0.0.0/", {}, {}},
      {"10.0.0.0/8/8", {}, {}},
      {"10.0.0/8", {}, {}},
      {"010.0.0.0/8", {}, {}},
      {" 10.0.0.0/8", {}, {}},
      {"/8", {}, {}},
      {"::/129", {}, {}},
      {"fe80::1%eth0/64", {}, {}},
      {"example.com/8", {}, {}},
  };
  // Writes the address into `b` in network byte order and returns its length, 4 or 16, which tells
  // `contains` the family. A colon selects IPv6. Text that `inet_pton` refuses gives 0.
  auto bytes = [](const char* ip, std::array<std::uint8_t, 16>& b) -> std::size_t {
    if (std::string_view(ip).find(':') != std::string_view::npos)
      return inet_pton(AF_INET6, ip, b.data()) == 1 ? 16 : 0;
    return inet_pton(AF_INET, ip, b.data()) == 1 ? 4 : 0;
  };
  for (const auto& c : cases) {
    auto n = parseCIDR(c.cidr);
    if (c.inside.empty() && c.outside.empty()) {
      EXPECT_FALSE(n) << c.cidr;
      continue;
    }
    ASSERT_TRUE(n) << c.cidr;
    // One buffer serves all addresses of the row. An IPv4 address overwrites only the first 4
    // bytes, so the returned length must go along with the pointer. Both arguments are evaluated
    // before `contains` runs, so `b` is filled by then whichever comes first.
    std::array<std::uint8_t, 16> b{};
    for (const char* ip : c.inside) EXPECT_TRUE(n->contains(b.data(), bytes(ip, b))) << ip << " in " << c.cidr;
    for (const char* ip : c.outside) EXPECT_FALSE(n->contains(b.data(), bytes(ip, b))) << ip << " in " << c.cidr;
  }
}

TEST(Config, ReadFileMessages) {
  EXPECT_EQ(ReadFile("/nonexistent/dir/prod.yaml").error().text(), "配置文件不存在: /nonexistent/dir/prod.yaml");
  auto dir = std::filesystem::temp_directory_path() / "vask-config-test";
  // Succeeds when the directory already exists, for example after a run that stopped at the
  // assertion below and never reached `remove_all`.
  std::filesystem::create_directories(dir);
  // The path exists, so this must give the "open failed" message and not the "does not exist" one
  // checked above.
  auto err = ReadFile(dir.string());  // a directory cannot be read as a file
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("打开配置文件失败: ")) << err.error().text();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. A named one could still hold the text in its buffer when the next line reads the file.
  std::ofstream(dir / "c.yaml") << "x: 1\n";
  EXPECT_EQ(*ReadFile((dir / "c.yaml").string()), "x: 1\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vask::config
