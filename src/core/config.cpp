/*
 * Reads a configuration file and turns YAML text into a checked Config. ParseYAML loads the node
 * tree, decodeConfig walks it with a table of keys and handlers, and validate then tests the
 * decoded values; the caller's Config is assigned only after these steps succeed. Decoder and
 * Validator both collect their complaints in a list, so one run reports several mistakes together,
 * but validation starts only when decoding left no complaint. ReadFile is a separate step that
 * supplies the bytes. The duration, network, listen-address and origin parsers work on text alone
 * and keep no state.
 */
#include "core/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "core/text.hpp"

namespace vask::config {

// ---------- file ----------

namespace {
// The limit is tested after a block is appended, so a file of exactly this size is accepted and
// the buffer can pass it by at most one 16 KiB read.
constexpr std::size_t kMaxConfigSize = 16 * 1024 * 1024;

// Lowers the first letter so that the system's text reads on after a colon: "Permission denied"
// becomes "permission denied".
std::string sysErr(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  struct stat st {};
  // Only a missing file gets its own message. Other stat failures fall through to open, which
  // reports its own errno.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return fail("配置文件不存在: " + path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("打开配置文件失败: open " + path + ": " + sysErr(errno));
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before data arrived; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      auto e = errno;
      ::close(fd);
      return fail("打开配置文件失败: read " + path + ": " + sysErr(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxConfigSize) {
      ::close(fd);
      return fail("打开配置文件失败: read " + path + ": file is larger than 16 MiB");
    }
  }
  ::close(fd);
  return data;
}

// ---------- durations ----------

namespace {

// Consumes leading decimal digits; fails on overflow of 63 bits.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  // With no digit at the front this succeeds with x = 0 and consumes nothing; parseDuration
  // notices that by comparing sizes.
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying so the product cannot wrap. The bound is 2^63 itself, one more
    // than the largest positive value, because a negative duration may reach that magnitude:
    // 922337203685477580 followed by 8 passes, followed by 9 fails.
    if (x > (std::uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > (std::uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; digits beyond what fits are ignored.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  // The fraction comes back as x / scale: "25" gives 25 and 100, "05" gives 5 and 100, so leading
  // zeros count through the scale.
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits past the limit are still consumed, otherwise the caller would take them for the start
    // of the next number instead of finding the unit.
    if (overflow) continue;
    if (x > ((std::uint64_t{1} << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    auto y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > (std::uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds in one unit. Zero marks an unknown unit, which is free to use because no unit is
// zero long.
std::uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // "µs" (micro sign or Greek mu)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ull;
  if (u == "m") return 60ull * 1000000000ull;
  if (u == "h") return 3600ull * 1000000000ull;
  return 0;
}

}  // namespace

// Adds up number-and-unit pairs in nanoseconds. "1h30m" runs the loop twice: 3,600,000,000,000
// plus 1,800,000,000,000. One sign at the front covers the whole sum, and a sign between pairs is
// invalid.
Result<Duration> parseDuration(std::string_view orig) {
  auto invalid = [&] { return fail("time: invalid duration " + quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value allowed without a unit. The sign is already gone, so "-0" and "+0" pass
  // too.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    auto before = s.size();
    if (!leadingInt(s, v)) return invalid();
    // A number needs digits on at least one side of the dot: ".5s" and "1.s" are accepted, ".s" is
    // not.
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      auto pl = s.size();
      leadingFraction(s, f, scale);
      post = pl != s.size();
    }
    if (!pre && !post) return invalid();
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    // The unit reaches up to the next digit or dot, so nothing is left for it in "1h30" after the
    // 30.
    if (i == 0) return fail("time: missing unit in duration " + quote(orig));
    auto u = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = unitOf(u);
    if (unit == 0) return fail("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    // Dividing the limit avoids a wrapped product. Afterwards v is at most 2^63, and the fraction
    // adds no more than about one unit, which still fits in 64 unsigned bits.
    if (v > (std::uint64_t{1} << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale is 10, so 5 * (1000000000 / 10) adds 500000000. The cast
      // drops any part of a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (std::uint64_t{1} << 63)) return invalid();
    }
    d += v;
    if (d > (std::uint64_t{1} << 63)) return invalid();
  }
  // Negating while unsigned keeps the magnitude 2^63 legal: it becomes the smallest 64-bit value,
  // which has no positive counterpart. The next check refuses that magnitude without the minus
  // sign.
  if (neg) return Duration{static_cast<std::int64_t>(0 - d)};
  if (d > (std::uint64_t{1} << 63) - 1) return invalid();
  return Duration{static_cast<std::int64_t>(d)};
}

// ---------- networks ----------

bool IPNetwork::contains(const std::uint8_t* ip, std::size_t size) const noexcept {
  // The byte count decides the family. An IPv4 address given in 16-byte mapped form does not match
  // an IPv4 network, so the caller has to pass its four bytes.
  if (size != (v6 ? 16u : 4u)) return false;
  // Whole bytes are compared first, then the leftover bits. A prefix of 0 skips both and matches
  // any address of the right size.
  const unsigned whole = prefixBits / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (ip[i] != address[i]) return false;
  }
  if (const unsigned rest = prefixBits % 8; rest != 0) {
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    if ((ip[whole] & mask) != address[whole]) return false;
  }
  return true;
}

std::optional<IPNetwork> parseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  // A bare address is refused; a single host has to be written with /32 or /128.
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = text.substr(0, slash);
  const auto bits = text.substr(slash + 1);
  // The prefix length: 1 to 3 decimal digits, no sign, no leading zero.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  unsigned prefix = 0;
  for (char ch : bits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // At most three digits get here, so prefix stays below 1000 and cannot overflow; the limit for
    // the family is checked with the address.
    prefix = prefix * 10 + static_cast<unsigned>(ch - '0');
  }
  if (addr.empty() || addr.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string host(addr);  // inet_pton wants a terminated string
  IPNetwork n;
  if (host.find(':') != std::string::npos) {
    if (::inet_pton(AF_INET6, host.c_str(), n.address.data()) != 1 || prefix > 128) return std::nullopt;
    n.v6 = true;
    // An IPv4-mapped network (::ffff:a.b.c.d/96 and longer) is the IPv4 network it maps.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (prefix >= 96 && std::equal(std::begin(kMapped), std::end(kMapped), n.address.begin())) {
      std::copy(n.address.begin() + 12, n.address.end(), n.address.begin());
      std::fill(n.address.begin() + 4, n.address.end(), 0);
      n.v6 = false;
      prefix -= 96;
    }
  } else {
    if (::inet_pton(AF_INET, host.c_str(), n.address.data()) != 1 || prefix > 32) return std::nullopt;
  }
  n.prefixBits = prefix;
  const unsigned whole = prefix / 8;
  if (whole < n.address.size()) {
    n.address[whole] &= static_cast<std::uint8_t>(0xFF00 >> (prefix % 8));
    std::fill(n.address.begin() + whole + 1, n.address.end(), 0);
  }
  return n;
}

// ---------- YAML decoding ----------

namespace {

// How a scalar resolves under the YAML 1.2 core schema (plain scalars only; quoted ones and
// scalars tagged !!str are strings).
enum class Resolved { Null, Bool, Int, Float, Str };

bool isDigit(char c, int base) {
  // Underscores may separate digits in any base; parseInt removes them before it converts.
  if (c == '_') return true;
  if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return c >= '0' && c < static_cast<char>('0' + base);
}

// [-+]?(0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+|[0-9][0-9_]*)
bool isYamlInt(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  int base = 10;
  // More than two characters are required, so a lone "0x" stays decimal and fails on the x.
  // Without a base prefix the number is decimal even with a leading zero: "010" is ten.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o' || v[1] == 'b')) {
    base = v[1] == 'x' ? 16 : v[1] == 'o' ? 8 : 2;
    v.remove_prefix(2);
  } else if (v.empty() || v[0] < '0' || v[0] > '9') {
    // The first character must be a real digit, which keeps "_1" a string although isDigit accepts
    // the underscore.
    return false;
  }
  for (char c : v)
    if (!isDigit(c, base)) return false;
  return !v.empty();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf and .nan in three spellings
bool isYamlFloat(std::string_view v) {
  std::string_view body = v;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  // Tested on the text with its sign, so "+.nan" is not a number, while "+.inf" is.
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return true;
  // Drops leading digits and returns how many there were. Underscores are not digits here, so
  // "1_000.5" ends up a string.
  auto digits = [&](std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
    return n;
  };
  if (!body.empty() && body[0] == '.') {
    body.remove_prefix(1);
    if (digits(body) == 0) return false;
  } else {
    if (digits(body) == 0) return false;
    if (!body.empty() && body[0] == '.') {
      body.remove_prefix(1);
      // Digits after the dot are optional once there were some before it: "1." is a float, "." is
      // not.
      digits(body);
    }
  }
  if (!body.empty() && (body[0] == 'e' || body[0] == 'E')) {
    body.remove_prefix(1);
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    // An exponent mark without digits, as in "1e" or "1e+", makes the text a string.
    if (digits(body) == 0) return false;
  }
  return body.empty();
}

bool isPlain(const YAML::Node& n) {
  // yaml-cpp tags an unquoted scalar "?" and a quoted one "!", which is how the two are told apart
  // after parsing.
  return n.Tag() == "?" || n.Tag().empty();
}

// Decides the type in a fixed order: an explicit tag wins, a quoted or otherwise tagged scalar is
// a string, and only a plain one is judged by its spelling. So port: 80 is an integer and port:
// "80" is text. A tag is believed without looking at the content; the integer reader still rejects
// !!int abc.
Resolved resolve(const YAML::Node& n) {
  if (n.IsNull()) return Resolved::Null;
  const auto& tag = n.Tag();
  if (tag == "tag:yaml.org,2002:str" || tag == "!") return Resolved::Str;
  if (tag == "tag:yaml.org,2002:int") return Resolved::Int;
  if (tag == "tag:yaml.org,2002:float") return Resolved::Float;
  if (tag == "tag:yaml.org,2002:bool") return Resolved::Bool;
  if (tag == "tag:yaml.org,2002:null") return Resolved::Null;
  if (!isPlain(n)) return Resolved::Str;
  const auto& v = n.Scalar();
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return Resolved::Null;
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") return Resolved::Bool;
  // Integers must be tried first, because isYamlFloat also accepts plain digits such as "12".
  if (isYamlInt(v)) return Resolved::Int;
  if (isYamlFloat(v)) return Resolved::Float;
  return Resolved::Str;
}

// Names the type a value has, for error messages. Collections are named by node type; a scalar is
// named by the same resolution the decoding uses, so the message agrees with the reason for the
// refusal.
const char* tagName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Null: return "!!null";
    default: break;
  }
  switch (resolve(n)) {
    case Resolved::Null: return "!!null";
    case Resolved::Bool: return "!!bool";
    case Resolved::Int: return "!!int";
    case Resolved::Float: return "!!float";
    case Resolved::Str: return "!!str";
  }
  return "!!str";
}

// Takes its text by value because it removes the underscores in place. It checks digits and range
// again, so it can also be given text whose type came from a tag.
std::optional<std::int64_t> parseInt(std::string v) {
  std::erase(v, '_');
  bool neg = false;
  std::size_t i = 0;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    i = 1;
  }
  int base = 10;
  if (v.compare(i, 2, "0x") == 0)
    base = 16, i += 2;
  else if (v.compare(i, 2, "0o") == 0)
    base = 8, i += 2;
  else if (v.compare(i, 2, "0b") == 0)
    base = 2, i += 2;
  // Reached when no digit follows the sign or base, for example "0x_", which passes isYamlInt but
  // is only "0x" by now.
  if (i >= v.size()) return std::nullopt;
  // 128 bits hold the next product without wrapping, so the range can be tested after the step. x
  // is at most 2^63 before it.
  unsigned __int128 x = 0;
  for (; i < v.size(); ++i) {
    int d;
    char c = v[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // One digit table serves all four bases; this refuses an 8 in octal or an "a" in decimal.
    if (d >= base) return std::nullopt;
    x = x * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (x > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  // The loop lets 2^63 through for this case: "-9223372036854775808" is valid, and the same digits
  // without the sign fail on the next line.
  if (neg) return static_cast<std::int64_t>(-static_cast<__int128>(x));
  if (x > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

class Decoder {
 public:
  // Filled in document order. ParseYAML treats a non-empty list as failure, so a field whose value
  // was refused can simply keep what it had.
  std::vector<std::string> errors;

  void typeError(const YAML::Node& n, const std::string& key, std::string_view into) {
    std::string m = "line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " + tagName(n);
    if (n.IsScalar()) m += " `" + n.Scalar() + "`";
    m += " into ";
    m.append(into);
    m += " (" + key + ")";
    errors.push_back(std::move(m));
  }

  // The readers share one pattern: null writes the type's empty value and replaces a default, a
  // fitting value is stored, and anything else is reported without touching `out`.
  void text(const YAML::Node& n, const std::string& key, std::string& out) {
    if (n.IsNull() || (n.IsScalar() && resolve(n) == Resolved::Null)) {
      out.clear();
      return;
    }
    if (!n.IsScalar()) return typeError(n, key, "string");
    // Numbers and booleans are taken as written, so an unquoted password of 0123 keeps its leading
    // zero.
    out = n.Scalar();
  }

  void duration(const YAML::Node& n, const std::string& key, Duration& out) {
    if (n.IsNull() || (n.IsScalar() && resolve(n) == Resolved::Null)) {
      out = Duration{0};
      return;
    }
    // A bare number has no unit and resolves to an integer or float, so it is refused here; this
    // includes an unquoted 0. Quoted "0" is a string and reaches parseDuration, which accepts it.
    if (!n.IsScalar() || resolve(n) != Resolved::Str) return typeError(n, key, "duration");
    auto d = parseDuration(n.Scalar());
    if (!d) return typeError(n, key, "duration");
    out = *d;
  }

  void integer(const YAML::Node& n, const std::string& key, std::int64_t& out) {
    if (n.IsNull() || (n.IsScalar() && resolve(n) == Resolved::Null)) {
      out = 0;
      return;
    }
    if (n.IsScalar() && resolve(n) == Resolved::Int) {
      // A number beyond 64 bits gives no value and falls through to the type error. A float such
      // as 1.0 is not rounded or converted either.
      if (auto v = parseInt(n.Scalar())) {
        out = *v;
        return;
      }
    }
    typeError(n, key, "int64");
  }

  void uint16(const YAML::Node& n, const std::string& key, std::uint16_t& out) {
    if (n.IsNull() || (n.IsScalar() && resolve(n) == Resolved::Null)) {
      out = 0;
      return;
    }
    if (n.IsScalar() && resolve(n) == Resolved::Int) {
      // The range is checked on the 64-bit value, before the cast could wrap 65536 to 0.
      if (auto v = parseInt(n.Scalar()); v && *v >= 0 && *v <= 65535) {
        out = static_cast<std::uint16_t>(*v);
        return;
      }
    }
    typeError(n, key, "uint16");
  }

  void number(const YAML::Node& n, const std::string& key, double& out) {
    if (n.IsNull() || (n.IsScalar() && resolve(n) == Resolved::Null)) {
      out = 0;
      return;
    }
    if (n.IsScalar()) {
      auto r = resolve(n);
      if (r == Resolved::Int) {
        // Whole numbers are accepted and widened, so a rate of 10 needs no decimal point. One
        // beyond 64 bits is an error and is not retried as a float.
        if (auto v = parseInt(n.Scalar())) {
          out = static_cast<double>(*v);
          return;
        }
      } else if (r == Resolved::Float) {
        auto s = n.Scalar();
        std::erase(s, '_');
        // The sign is removed only to compare the special spellings; strtod below gets the text
        // with its sign.
        auto body = s;
        bool neg = false;
        if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
          neg = body[0] == '-';
          body.erase(0, 1);
        }
        // The YAML spellings start with a dot, which strtod does not read as infinity or
        // not-a-number, so they are handled by hand.
        if (body == ".inf" || body == ".Inf" || body == ".INF") {
          out = neg ? -HUGE_VAL : HUGE_VAL;
        } else if (body == ".nan" || body == ".NaN" || body == ".NAN") {
          out = std::nan("");
        } else {
          out = std::strtod(s.c_str(), nullptr);
        }
        return;
      }
    }
    typeError(n, key, "float64");
  }

  void boolean(const YAML::Node& n, const std::string& key, bool& out) {
    if (n.IsNull() || (n.IsScalar() && resolve(n) == Resolved::Null)) {
      out = false;
      return;
    }
    if (n.IsScalar()) {
      const auto& v = n.Scalar();
      auto r = resolve(n);
      // Words such as yes and off resolve to strings, yet are accepted as booleans when written
      // plain. In quotes they are text and give a type error.
      if (r == Resolved::Bool || (r == Resolved::Str && isPlain(n))) {
        static const std::set<std::string> yes{"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
        static const std::set<std::string> no{"false", "False", "FALSE", "n",   "N",  "no",
                                              "No",    "NO",    "off",   "Off", "OFF"};
        if (yes.contains(v)) {
          out = true;
          return;
        }
        if (no.contains(v)) {
          out = false;
          return;
        }
      }
    }
    typeError(n, key, "bool");
  }

  // A sequence of texts; a null leaves the list absent.
  void textList(const YAML::Node& n, const std::string& key, std::optional<std::vector<std::string>>& out) {
    if (n.IsNull() || (n.IsScalar() && resolve(n) == Resolved::Null)) {
      out.reset();
      return;
    }
    if (!n.IsSequence()) return typeError(n, key, "[]string");
    // Makes the list present even when it has no entries, so [] stays distinct from an absent or
    // null list.
    out.emplace();
    // Each entry is decoded straight into its new slot before the vector grows again. A null entry
    // becomes an empty text, and an error names its position, as in http.trustedProxies[0].
    for (std::size_t i = 0; i < n.size(); ++i) text(n[i], key + "[" + std::to_string(i) + "]", out->emplace_back());
  }

  using Handler = std::function<void(const YAML::Node&, const std::string&)>;
  struct Member {
    // Only the pointer is kept, so the key must outlive the table; the tables here use literals.
    const char* key;
    Handler handle;
  };

  // Walks a mapping: known keys are decoded, unknown keys are ignored, a repeated key is an
  // error. Returns false when the node is not a mapping (a null counts as an empty mapping).
  bool record(const YAML::Node& n, const std::string& path, std::string_view typeName,
              const std::vector<Member>& members) {
    // A null section runs no handlers, so its fields keep the defaults they had.
    if (n.IsNull() || (n.IsScalar() && resolve(n) == Resolved::Null)) return true;
    if (!n.IsMap()) {
      typeError(n, path.empty() ? "document" : path, typeName);
      return false;
    }
    std::set<std::string> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;  // a complex key can match no record field
      const auto& k = it->first.Scalar();
      // The first occurrence wins and later ones are reported and skipped. Unknown keys are
      // remembered as well, so repeating one of those is also an error.
      if (!seen.insert(k).second) {
        errors.push_back("line " + std::to_string(it->first.Mark().line + 1) + ": mapping key " + quote(k) +
                         " already defined");
        continue;
      }
      for (const auto& m : members) {
        if (k == m.key) {
          // Builds the dotted path that errors show: "http" at the top, then "http.address" inside
          // it. The top level has an empty path and gets no leading dot.
          m.handle(it->second, path.empty() ? k : path + "." + k);
          break;
        }
      }
    }
    return true;
  }
};

void decodeConfig(Decoder& d, const YAML::Node& root, Config& c) {
  using M = Decoder::Member;
  // Wraps a member table as the handler of a nested section, which lets tables nest to any depth.
  // The type name is held as a view and must be a literal. Handlers keep references to `d` and to
  // fields of `c`, so they must not outlive this call.
  auto sub = [&](std::string_view type, std::vector<M> members) {
    return [&d, type, members = std::move(members)](const YAML::Node& n, const std::string& p) {
      d.record(n, p, type, members);
    };
  };
  // Short names for the sections. The handlers below capture them by reference and write directly
  // into `c`.
  auto& http = c.http;
  auto& rl = http.rateLimit;
  auto& mq = c.mqtt5;
  auto& em = c.emqxAPI;
  auto& rd = c.redis;
  auto& ark = c.ark;
  auto& sauc = ark.doubao.sauc;
  auto& metrics = c.metrics;

  d.record(root, "", "Config",
           {
               M{"http", sub("HTTPConfig",
                             {
                                 M{"address", [&](auto& n, auto& p) { d.text(n, p, http.address); }},
                                 M{"rateLimit", sub("RateLimitConfig",
                                                    {
                                                        M{"enabled", [&](auto& n, auto& p) { d.boolean(n, p, rl.enabled); }},
                                                        M{"rate", [&](auto& n, auto& p) { d.number(n, p, rl.rate); }},
                                                        M{"burst", [&](auto& n, auto& p) { d.integer(n, p, rl.burst); }},
                                                        M{"cleanupInterval", [&](auto& n, auto& p) { d.duration(n, p, rl.cleanupInterval); }},
                                                        M{"expiration", [&](auto& n, auto& p) { d.duration(n, p, rl.expiration); }},
                                                    })},
                                 M{"trustedProxies", [&](auto& n, auto& p) { d.textList(n, p, http.trustedProxies); }},
                                 M{"maxConnections", [&](auto& n, auto& p) { d.integer(n, p, http.maxConnections); }},
                                 M{"corsOrigins",
                                   [&](auto& n, auto& p) {
                                     std::optional<std::vector<std::string>> list;
                                     d.textList(n, p, list);
                                     // The field is a plain list, so null and [] both end up
                                     // empty, unlike trustedProxies, which keeps the difference.
                                     http.corsOrigins = list.value_or(std::vector<std::string>{});
                                   }},
                                 M{"maxConnectionsPerPeer", [&](auto& n, auto& p) { d.integer(n, p, http.maxConnectionsPerPeer); }},
                                 M{"maxPCLoginSessionsPerAddress",
                                   [&](auto& n, auto& p) { d.integer(n, p, http.maxPCLoginSessionsPerAddress); }},
                             })},
               M{"mqtt5", sub("MQTTConfig",
                              {
                                  M{"address", [&](auto& n, auto& p) { d.text(n, p, mq.address); }},
                                  M{"username", [&](auto& n, auto& p) { d.text(n, p, mq.username); }},
                                  M{"password", [&](auto& n, auto& p) { d.text(n, p, mq.password); }},
                                  M{"keepAlive", [&](auto& n, auto& p) { d.uint16(n, p, mq.keepAlive); }},
                                  M{"dialTimeout", [&](auto& n, auto& p) { d.duration(n, p, mq.dialTimeout); }},
                                  M{"sessionExpiry", [&](auto& n, auto& p) { d.duration(n, p, mq.sessionExpiry); }},
                                  M{"clientId", [&](auto& n, auto& p) { d.text(n, p, mq.clientId); }},
                                  M{"offlineQueueBytes", [&](auto& n, auto& p) { d.integer(n, p, mq.offlineQueueBytes); }},
                              })},
               M{"emqxAPI", sub("EMQXAPIConfig",
                                {
                                    M{"address", [&](auto& n, auto& p) { d.text(n, p, em.address); }},
                                    M{"username", [&](auto& n, auto& p) { d.text(n, p, em.username); }},
                                    M{"password", [&](auto& n, auto& p) { d.text(n, p, em.password); }},
                                    M{"id", [&](auto& n, auto& p) { d.text(n, p, em.id); }},
                                })},
               M{"redis", sub("RedisConfig",
                              {
                                  M{"address", [&](auto& n, auto& p) { d.text(n, p, rd.address); }},
                                  M{"db", [&](auto& n, auto& p) { d.integer(n, p, rd.db); }},
                                  M{"password", [&](auto& n, auto& p) { d.text(n, p, rd.password); }},
                                  M{"readTimeout", [&](auto& n, auto& p) { d.duration(n, p, rd.readTimeout); }},
                                  M{"writeTimeout", [&](auto& n, auto& p) { d.duration(n, p, rd.writeTimeout); }},
                                  M{"dialTimeout", [&](auto& n, auto& p) { d.duration(n, p, rd.dialTimeout); }},
                                  M{"poolSize", [&](auto& n, auto& p) { d.integer(n, p, rd.poolSize); }},
                                  M{"connMaxIdleTime", [&](auto& n, auto& p) { d.duration(n, p, rd.connMaxIdleTime); }},
                                  M{"minIdleConns", [&](auto& n, auto& p) { d.integer(n, p, rd.minIdleConns); }},
                                  M{"maxRetries", [&](auto& n, auto& p) { d.integer(n, p, rd.maxRetries); }},
                              })},
               M{"postgresql",
                 [&](const YAML::Node& n, const std::string& p) {
                   if (n.IsNull() || (n.IsScalar() && resolve(n) == Resolved::Null)) {
                     c.postgresql.reset();  // a null section counts as absent
                     return;
                   }
                   // The section is optional, so the object has to exist before handlers can refer
                   // to its fields. That is why this member table is built inside the handler and
                   // not through `sub`. An empty mapping leaves the section present, and
                   // validation then names the missing fields one by one.
                   c.postgresql.emplace();
                   auto& pg = *c.postgresql;
                   if (!d.record(n, p, "PostgresConfig",
                                 {
                                     M{"address", [&](auto& n2, auto& p2) { d.text(n2, p2, pg.address); }},
                                     M{"db", [&](auto& n2, auto& p2) { d.text(n2, p2, pg.db); }},
                                     M{"user", [&](auto& n2, auto& p2) { d.text(n2, p2, pg.user); }},
                                     M{"password", [&](auto& n2, auto& p2) { d.text(n2, p2, pg.password); }},
                                     M{"debug", [&](auto& n2, auto& p2) { d.boolean(n2, p2, pg.debug); }},
                                     M{"migrate", [&](auto& n2, auto& p2) { d.boolean(n2, p2, pg.migrate); }},
                                     M{"maxIdleConns", [&](auto& n2, auto& p2) { d.integer(n2, p2, pg.maxIdleConns); }},
                                     M{"maxOpenConns", [&](auto& n2, auto& p2) { d.integer(n2, p2, pg.maxOpenConns); }},
                                     M{"readTimeout", [&](auto& n2, auto& p2) { d.duration(n2, p2, pg.readTimeout); }},
                                     M{"writeTimeout", [&](auto& n2, auto& p2) { d.duration(n2, p2, pg.writeTimeout); }},
                                     M{"sslMode", [&](auto& n2, auto& p2) { d.text(n2, p2, pg.sslMode); }},
                                 })) {
                     // The value was not a mapping; the type error is already recorded, and the
                     // section goes back to absent.
                     c.postgresql.reset();
                   }
                 }},
               M{"ark", sub("ArkConfig",
                            {
                                M{"apiKey", [&](auto& n, auto& p) { d.text(n, p, ark.apiKey); }},
                                M{"baseURL", [&](auto& n, auto& p) { d.text(n, p, ark.baseURL); }},
                                M{"bots", sub("ArkBotsConfig", {M{"id", [&](auto& n, auto& p) { d.text(n, p, ark.bots.id); }}})},
                                M{"doubao", sub("ArkDoubaoConfig",
                                                {M{"sauc", sub("ArkSAUCConfig",
                                                               {
                                                                   M{"url", [&](auto& n, auto& p) { d.text(n, p, sauc.url); }},
                                                                   M{"resourceId", [&](auto& n, auto& p) { d.text(n, p, sauc.resourceId); }},
                                                                   M{"accessToken", [&](auto& n, auto& p) { d.text(n, p, sauc.accessToken); }},
                                                                   M{"appId", [&](auto& n, auto& p) { d.text(n, p, sauc.appId); }},
                                                               })}})},
                            })},
               M{"metrics", sub("MetricsConfig",
                                {M{"address", [&](auto& n, auto& p) { d.text(n, p, metrics.address); }}})},
               M{"optimize",
                 sub("OptimizeConfig",
                     {
                         M{"maxInflight", [&](auto& n, auto& p) { d.integer(n, p, c.optimize.maxInflight); }},
                         M{"maxInflightPerDevice",
                           [&](auto& n, auto& p) { d.integer(n, p, c.optimize.maxInflightPerDevice); }},
                     })},
               M{"speech",
                 sub("SpeechConfig",
                     {
                         M{"maxStreams", [&](auto& n, auto& p) { d.integer(n, p, c.speech.maxStreams); }},
                         M{"maxStreamsPerDevice",
                           [&](auto& n, auto& p) { d.integer(n, p, c.speech.maxStreamsPerDevice); }},
                         M{"maxInflightPerDevice",
                           [&](auto& n, auto& p) { d.integer(n, p, c.speech.maxInflightPerDevice); }},
                     })},
               M{"shutdownDrain", [&](auto& n, auto& p) { d.duration(n, p, c.shutdownDrain); }},
           });
}

// ---------- validation ----------

class Validator {
 public:
  std::vector<std::string> lines;
  // Produces lines such as: Key: 'Config.HTTP.Address' Error:Field validation for 'Address' failed
  // on the 'required' tag.
  void fail(std::string_view path, std::string_view field, std::string_view tag) {
    std::string l = "Key: '";
    l.append(path)
        .append("' Error:Field validation for '")
        .append(field)
        .append("' failed on the '")
        .append(tag)
        .append("' tag");
    lines.push_back(std::move(l));
  }
  void required(std::string_view path, std::string_view field, bool present) {
    if (!present) fail(path, field, "required");
  }
  // Zero passes because it stands for a value that was not set. The caller decides what `positive`
  // means and can fold a range into it: a session expiry of 500 ms is neither zero nor in range,
  // so it fails. A not-a-number rate fails too, as both comparisons are false.
  void gt0(std::string_view path, std::string_view field, bool zero, bool positive) {
    if (!zero && !positive) fail(path, field, "gt");
  }
};

// Returns the complaints as text, one to a line, or an empty text when the configuration is
// acceptable. It changes nothing and fills in no defaults.
std::string validate(const Config& c) {
  Validator v;
  v.required("Config.HTTP.Address", "Address", !c.http.address.empty());
  const auto& rl = c.http.rateLimit;
  v.gt0("Config.HTTP.RateLimit.Rate", "Rate", rl.rate == 0, rl.rate > 0);
  v.gt0("Config.HTTP.RateLimit.Burst", "Burst", rl.burst == 0, rl.burst > 0);
  v.gt0("Config.HTTP.RateLimit.CleanupInterval", "CleanupInterval", rl.cleanupInterval.count() == 0,
        rl.cleanupInterval.count() > 0);
  v.gt0("Config.HTTP.RateLimit.Expiration", "Expiration", rl.expiration.count() == 0, rl.expiration.count() > 0);
  v.gt0("Config.HTTP.MaxConnections", "MaxConnections", c.http.maxConnections == 0, c.http.maxConnections > 0);
  v.gt0("Config.HTTP.MaxConnectionsPerPeer", "MaxConnectionsPerPeer", c.http.maxConnectionsPerPeer == 0,
        c.http.maxConnectionsPerPeer > 0);
  v.gt0("Config.HTTP.MaxPCLoginSessionsPerAddress", "MaxPCLoginSessionsPerAddress",
        c.http.maxPCLoginSessionsPerAddress == 0, c.http.maxPCLoginSessionsPerAddress > 0);
  // An absent list is skipped and an empty one passes; the entries of a present list must be
  // networks that parseCIDR accepts.
  if (c.http.trustedProxies) {
    for (std::size_t i = 0; i < c.http.trustedProxies->size(); ++i) {
      if (parseCIDR((*c.http.trustedProxies)[i])) continue;
      const auto field = "TrustedProxies[" + std::to_string(i) + "]";
      v.fail("Config.HTTP." + field, field, "cidr");
    }
  }
  for (std::size_t i = 0; i < c.http.corsOrigins.size(); ++i) {
    if (validOrigin(c.http.corsOrigins[i])) continue;
    // The index becomes part of the field name, so the report points at the entry itself, for
    // example CORSOrigins[2].
    const auto field = "CORSOrigins[" + std::to_string(i) + "]";
    v.fail("Config.HTTP." + field, field, "origin");
  }
  const auto& m = c.mqtt5;
  v.required("Config.Mqtt5.Address", "Address", !m.address.empty());
  v.required("Config.Mqtt5.Username", "Username", !m.username.empty());
  v.required("Config.Mqtt5.Password", "Password", !m.password.empty());
  // Unlike the optional numbers, zero counts as missing here.
  v.required("Config.Mqtt5.KeepAlive", "KeepAlive", m.keepAlive != 0);
  v.required("Config.Mqtt5.DialTimeout", "DialTimeout", m.dialTimeout.count() != 0);
  // The broker counts a session's expiry in whole seconds (below 2^32 - 1, which means never).
  v.gt0("Config.Mqtt5.SessionExpiry", "SessionExpiry", m.sessionExpiry.count() == 0,
        m.sessionExpiry >= std::chrono::seconds(1) && m.sessionExpiry < std::chrono::seconds(0xFFFFFFFFll));
  // A broker finds a kept session by its client identifier, so asking for one without a fixed
  // identifier is refused.
  if (m.sessionExpiry.count() > 0) v.required("Config.Mqtt5.ClientID", "ClientID", !m.clientId.empty());
  // The identifier travels in CONNECT and names the instance in the broker's logs and APIs.
  if (!m.clientId.empty() && (m.clientId.size() > 128 || std::any_of(m.clientId.begin(), m.clientId.end(), [](char ch) {
                                // Leaves printable ASCII without the space and the MQTT topic
                                // characters. Bytes of 0x80 and above fail whether char is signed
                                // or not: they are either negative, and so below the space, or
                                // above '~'.
                                return ch <= ' ' || ch > '~' || ch == '+' || ch == '#' || ch == '/';
                              }))) {
    v.fail("Config.Mqtt5.ClientID", "ClientID", "clientid");
  }
  v.gt0("Config.Mqtt5.OfflineQueueBytes", "OfflineQueueBytes", m.offlineQueueBytes == 0, m.offlineQueueBytes > 0);
  if (!c.postgresql) {
    // A missing section gives this single line instead of one for each of its fields.
    v.fail("Config.Postgres", "Postgres", "required");
  } else {
    const auto& p = *c.postgresql;
    v.required("Config.Postgres.Address", "Address", !p.address.empty());
    v.required("Config.Postgres.DB", "DB", !p.db.empty());
    v.required("Config.Postgres.User", "User", !p.user.empty());
    v.required("Config.Postgres.Password", "Password", !p.password.empty());
  }
  v.required("Config.Ark.APIKey", "APIKey", !c.ark.apiKey.empty());
  v.required("Config.Ark.Bots.ID", "ID", !c.ark.bots.id.empty());
  const auto& s = c.ark.doubao.sauc;
  v.required("Config.Ark.Doubao.SAUC.URL", "URL", !s.url.empty());
  v.required("Config.Ark.Doubao.SAUC.ResourceID", "ResourceID", !s.resourceId.empty());
  v.required("Config.Ark.Doubao.SAUC.AccessToken", "AccessToken", !s.accessToken.empty());
  v.required("Config.Ark.Doubao.SAUC.AppID", "AppID", !s.appId.empty());
  // Empty is allowed, so only an address that was actually given is checked.
  if (!c.metrics.address.empty() && !validListenAddress(c.metrics.address))
    v.fail("Config.Metrics.Address", "Address", "hostname_port");
  v.gt0("Config.Optimize.MaxInflight", "MaxInflight", c.optimize.maxInflight == 0, c.optimize.maxInflight > 0);
  // Shortens the calls for whole-number limits; zero still passes as not set.
  const auto positive = [&](std::string_view path, std::string_view field, std::int64_t value) {
    v.gt0(path, field, value == 0, value > 0);
  };
  positive("Config.Optimize.MaxInflightPerDevice", "MaxInflightPerDevice", c.optimize.maxInflightPerDevice);
  positive("Config.Speech.MaxStreams", "MaxStreams", c.speech.maxStreams);
  positive("Config.Speech.MaxStreamsPerDevice", "MaxStreamsPerDevice", c.speech.maxStreamsPerDevice);
  positive("Config.Speech.MaxInflightPerDevice", "MaxInflightPerDevice", c.speech.maxInflightPerDevice);
  // Inside the shut-down budget, with room for the steps that follow the drain.
  v.gt0("Config.ShutdownDrain", "ShutdownDrain", c.shutdownDrain.count() == 0,
        c.shutdownDrain.count() > 0 && c.shutdownDrain < kShutdownBudget);
  std::string report;
  for (auto& l : v.lines) {
    // The separator goes before a line when text already exists, so the report has no trailing
    // newline and stays empty when nothing failed.
    if (!report.empty()) report.push_back('\n');
    report += l;
  }
  return report;
}

}  // namespace

// Checks the form only and resolves nothing. ":9090" passes with an empty host, and the host is
// tested by its characters, not as a correct address.
bool validListenAddress(std::string_view address) {
  // The last colon is used so that "[::1]:9090" splits before the port. Without brackets,
  // "::1:9090" leaves colons in the host and fails the character test.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto host = address.substr(0, colon);
  auto port = address.substr(colon + 1);
  // Five digits at most keep the sum below 100000, and refusing a leading zero rules out port 0
  // and padded numbers.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  int n = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + (ch - '0');
  }
  if (n < 1 || n > 65535) return false;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // Brackets must hold something, although a host without brackets may be empty.
  if (bracketed && host.empty()) return false;
  for (char ch : host) {
    // A colon and the percent sign of an IPv6 zone are allowed only inside brackets.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '-' || ch == '_' || (bracketed && (ch == ':' || ch == '%'));
    if (!ok) return false;
  }
  return true;
}

// Accepts scheme, host and optional port, and nothing after them. Only lower-case schemes and
// hosts pass. A trailing slash, a path, "*" and "null" are refused.
bool validOrigin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  // The host: a bracketed IPv6 address or a name; what follows it is nothing or ":port".
  std::size_t hostEnd = 0;
  if (!rest.empty() && rest.front() == '[') {
    hostEnd = rest.find(']');
    // A position of 1 means "[]", an empty host.
    if (hostEnd == std::string_view::npos || hostEnd == 1) return false;
    for (char ch : rest.substr(1, hostEnd - 1)) {
      if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || ch == ':' || ch == '.')) return false;
    }
    // Steps past the bracket, so both branches leave hostEnd on the first character after the
    // host.
    ++hostEnd;
  } else {
    // Without a colon, find returns npos and min turns that into the length: the host is the whole
    // rest.
    hostEnd = std::min(rest.find(':'), rest.size());
    if (hostEnd == 0) return false;
    for (char ch : rest.substr(0, hostEnd)) {
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.')) return false;
    }
  }
  rest.remove_prefix(hostEnd);
  if (rest.empty()) return true;
  // Only a port may follow. This matters after a bracketed host, where other text could come
  // directly behind the bracket.
  if (rest.front() != ':') return false;
  const auto port = rest.substr(1);
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned n = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<unsigned>(ch - '0');
  }
  // The lower bound needs no test, since a leading zero was refused and n is at least 1.
  return n <= 65535;
}

// On failure `destination` is left as it was, because the work happens in a local Config that is
// moved over in the last step. Callers can therefore try new text while keeping a working
// configuration.
Status ParseYAML(std::string_view bytes, Config& destination) {
  Config c;
  try {
    // Syntax errors are thrown from here. An empty document loads as null, which the decoder
    // treats as an empty mapping, so it is validation that reports the missing fields.
    YAML::Node root = YAML::Load(std::string(bytes));
    Decoder d;
    decodeConfig(d, root, c);
    // Stops before validation, which would otherwise add misleading complaints about fields whose
    // values were refused.
    if (!d.errors.empty()) {
      std::string m = "yaml: unmarshal errors:";
      for (auto& e : d.errors) m += "\n  " + e;
      return fail("解析配置文件失败: " + m);
    }
  } catch (const YAML::Exception& e) {
    std::string m = "yaml: ";
    // The mark is null when the error has no position; otherwise its zero-based line is shown
    // counting from one. YAML::Exception derives from a standard exception, so this handler must
    // stay ahead of the general one or the line would be lost.
    if (!e.mark.is_null()) m += "line " + std::to_string(e.mark.line + 1) + ": ";
    m += e.msg;
    return fail("解析配置文件失败: " + m);
  } catch (const std::exception& e) {
    return fail(std::string("解析配置文件失败: yaml: ") + e.what());
  }
  if (auto report = validate(c); !report.empty()) return fail("验证配置文件失败: " + report);
  destination = std::move(c);
  return ok();
}

}  // namespace vask::config
