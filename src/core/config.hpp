// The configuration record tree, filled once at start-up from ./config/prod.yaml and read-only
// afterwards (shared by every thread without locking).
//
// Members are named after their YAML keys. Absent keys keep the zero value of their type;
// durations are written in the file as duration text ("15s", "500ms", "1m30s"), never as a bare
// number.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vask::config {

using Duration = std::chrono::nanoseconds;

struct RateLimitConfig {
  bool enabled = false;
  double rate = 0;             // tokens per second per client address (10 when zero)
  std::int64_t burst = 0;      // bucket size (20 when zero)
  Duration cleanupInterval{};  // sweep period (5 minutes when zero)
  Duration expiration{};       // idle time before an address is forgotten (10 minutes when zero)
};

struct HTTPConfig {
  std::string address;  // host:port or :port
  RateLimitConfig rateLimit;
  // Networks (CIDR text) of the proxies whose "X-Real-IP" / "X-Forwarded-For" are believed.
  // Absent: every peer's are; an empty list: nobody's.
  std::optional<std::vector<std::string>> trustedProxies;
  std::int64_t maxConnections = 0;  // open connections at most (10,000 when zero)
  // Origins whose browser pages may call the API ("http://127.0.0.1:8090"), compared exactly;
  // empty or absent: no CORS headers at all.
  std::vector<std::string> corsOrigins;
  // Open connections of one peer address at most (zero: no such limit); peers inside
  // `trustedProxies` are not limited.
  std::int64_t maxConnectionsPerPeer = 0;
  // Live PC login sessions of one client address at most (64 when zero).
  std::int64_t maxPCLoginSessionsPerAddress = 0;
};

struct MQTTConfig {
  std::string address;  // broker host:port, plain TCP
  std::string username;
  std::string password;
  std::uint16_t keepAlive = 0;  // seconds
  Duration dialTimeout{};
  // A session at the broker that outlives a drop of the connection (Session Expiry Interval);
  // zero: none, every connection starts clean.
  Duration sessionExpiry{};
  // The Client Identifier; required with a session expiry, one per instance. Empty: the broker
  // assigns one.
  std::string clientId = {};
  // With a session expiry: what the service publishes while disconnected is held up to this many
  // bytes (8 MiB when zero) and sent after the reconnection.
  std::int64_t offlineQueueBytes = 0;
};

inline constexpr std::int64_t kDefaultOfflineQueueBytes = 8 << 20;

struct EMQXAPIConfig {
  std::string address;  // base URL of the management API, with scheme and host
  std::string username;
  std::string password;
  std::string id;  // password authenticator that holds device accounts
};

struct RedisConfig {
  std::string address;
  std::int64_t db = 0;
  std::string password;
  Duration readTimeout{};
  Duration writeTimeout{};
  Duration dialTimeout{};
  std::int64_t poolSize = 0;
  Duration connMaxIdleTime{};
  std::int64_t minIdleConns = 0;  // accepted, no effect
  std::int64_t maxRetries = 0;
};

struct PostgresConfig {
  std::string address;  // host:port, IPv6 hosts in brackets
  std::string db;
  std::string user;
  std::string password;
  bool debug = false;
  bool migrate = false;
  std::int64_t maxIdleConns = 0;
  std::int64_t maxOpenConns = 0;
  Duration readTimeout{};   // accepted, no effect
  Duration writeTimeout{};  // accepted, no effect
  std::string sslMode;      // "disable" when empty
};

struct ArkSAUCConfig {
  std::string url;
  std::string resourceId;
  std::string accessToken;
  std::string appId;
};

struct ArkDoubaoConfig {
  ArkSAUCConfig sauc;
};

struct ArkBotsConfig {
  std::string id;
};

inline constexpr std::string_view kDefaultArkBaseURL = "https://ark.cn-beijing.volces.com";

struct ArkConfig {
  std::string apiKey;
  ArkBotsConfig bots;
  ArkDoubaoConfig doubao;
  std::string baseURL;  // optional; kDefaultArkBaseURL when empty
};

// Text optimisation requests.
struct OptimizeConfig {
  // Requests handled at once per instance, the bot call and the answer's acknowledgement
  // included (32 when zero); more are answered "server busy".
  std::int64_t maxInflight = 0;
  // Of those, at most this many per device (4 when zero).
  std::int64_t maxInflightPerDevice = 0;
};

// Speech streams.
struct SpeechConfig {
  // Streams under way (connecting, open, or waiting for their final result) per instance (2000
  // when zero) and per device (4 when zero); a start beyond either is refused "too many streams".
  std::int64_t maxStreams = 0;
  std::int64_t maxStreamsPerDevice = 0;
  // Speech messages of one device being handled or answered at once (4 when zero), within the
  // route's 32; more are answered "server busy".
  std::int64_t maxInflightPerDevice = 0;
};

inline constexpr std::int64_t kDefaultOptimizeInflight = 32;
inline constexpr std::int64_t kDefaultInflightPerDevice = 4;
inline constexpr std::int64_t kDefaultMaxStreams = 2000;
inline constexpr std::int64_t kDefaultMaxStreamsPerDevice = 4;
inline constexpr Duration kDefaultShutdownDrain = std::chrono::seconds(5);
inline constexpr Duration kShutdownBudget = std::chrono::seconds(10);

// The observability listener: GET /metrics (Prometheus text) and GET /ready on its own address,
// apart from the API. Absent or empty address: no listener and no metrics are kept.
struct MetricsConfig {
  std::string address;  // host:port or :port, port 1 to 65535
};

struct Config {
  HTTPConfig http;
  MQTTConfig mqtt5;
  EMQXAPIConfig emqxAPI;
  RedisConfig redis;
  std::optional<PostgresConfig> postgresql;  // the section may be absent
  ArkConfig ark;
  MetricsConfig metrics;    // optional section
  OptimizeConfig optimize;  // optional section
  SpeechConfig speech;      // optional section
  // How long, at shut-down, streams and requests under way may go on before they are ended
  // (5 s when zero; within the 10-s shut-down budget).
  Duration shutdownDrain{};
};

// Reads the whole file. Errors: "配置文件不存在: <path>", "打开配置文件失败: <cause>".
Result<std::string> ReadFile(const std::string& path);

// Decodes YAML into a fresh record and validates it. Errors:
// "解析配置文件失败: <reader error with line numbers>",
// "验证配置文件失败: <one line per failing field>".
Status ParseYAML(std::string_view bytes, Config& destination);

// An IP network: an IPv4 network (the first 4 bytes of `address`) or an IPv6 one.
struct IPNetwork {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // host bits cleared
  unsigned prefixBits = 0;                 // at most 32 for IPv4, 128 for IPv6

  // True when `ip` (4 bytes for an IPv4 address, 16 for IPv6) lies in the network; an address
  // of the other family never does.
  bool contains(const std::uint8_t* ip, std::size_t size) const noexcept;
};

// CIDR text: an IPv4 address (dotted decimal) or an IPv6 address (no zone), "/", and a decimal
// prefix length of at most 32 or 128 ("10.0.0.0/8", "2001:db8::/32"). Host bits may be set; they
// are cleared. None for anything else.
std::optional<IPNetwork> parseCIDR(std::string_view text);

// A listen address that the metrics listener accepts: "host:port", "[v6host]:port" or ":port",
// the host made of letters, digits, '.', '-', '_' (':' and '%' inside brackets), the port a
// decimal number from 1 to 65535.
bool validListenAddress(std::string_view address);

// An origin as a browser sends it in "Origin": "http" or "https", "://", a host (a name of lower-
// case letters, digits, '-' and '.', or a bracketed IPv6 address of hex digits, ':' and '.') and
// an optional port from 1 to 65535 without leading zeros; no path, not even a trailing slash.
bool validOrigin(std::string_view origin);

// Go-style duration text: "1h2m3.5s", "-1.5ms", "300µs"; "0" alone is allowed.
Result<Duration> parseDuration(std::string_view s);

}  // namespace vask::config
