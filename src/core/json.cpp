/*
 * Writes JSON text and reads JSON objects into variables owned by the caller. On the writing side,
 * Writer appends straight to out_, with separate() placing commas from two flags and
 * appendEscaped() quoting keys and strings. On the reading side, a Schema is first built as a list
 * of fields holding destinations; decode() then parses one value with Boost.JSON, and bindObject()
 * and bindField() walk it recursively and store what they find. The destinations must stay valid
 * until decode() returns, and may be partly filled when it reports an error.
 */
#include "core/json.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

#include "core/text.hpp"

namespace vask::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The bounds check comes first, so a sequence cut off by the end of the text counts as invalid
  // instead of being read past.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms; like a stray
  // continuation byte, they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;
    // F4 8F BF BF is U+10FFFF, the last code point, so a higher second byte is out of range.
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

namespace {

// 0: copied as is; 1: needs an escape; 2: start of a multi-byte UTF-8 sequence (validated).
constexpr std::array<std::uint8_t, 256> makeClassTable(bool html) {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\') t[c] = 1;
    else if (c >= 0x80) t[c] = 2;
  }
  if (html) t['<'] = t['>'] = t['&'] = 1;
  return t;
}
constexpr auto kPlainClass = makeClassTable(false);
constexpr auto kHTMLClass = makeClassTable(true);

}  // namespace

void appendEscaped(std::string& out, std::string_view s, bool escapeHTML) {
  const auto& cls = escapeHTML ? kHTMLClass : kPlainClass;
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  // Plain bytes are not copied one by one: [start, i) is the run still to be copied. Each escape
  // must flush before it appends and then move start past the input it replaced, or bytes would be
  // lost or doubled.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    auto k = cls[c];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 1) {
      flush();
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    auto n = utf8Len(s, i);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript: always escaped.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    // A valid sequence joins the pending run and is copied unchanged.
    i += n;
  }
  flush();
  out.push_back('"');
}

// Must run before each key or value is appended. For {"a":1,"b":2}, open() sets first_, so "a"
// gets no comma; key() sets afterKey_, so 1 gets none either; at "b" both flags are clear and the
// comma is written.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
  } else if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
}

Writer& Writer::open(char c) {
  separate();
  out_.push_back(c);
  // Set after separate(), which clears it.
  first_ = true;
  return *this;
}

Writer& Writer::close(char c) {
  out_.push_back(c);
  // No stack is kept: the container just closed is itself an item of the enclosing one, so
  // whatever follows there needs a comma.
  first_ = false;
  afterKey_ = false;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendEscaped(out_, k, escapeHTML_);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view v) {
  separate();
  appendEscaped(out_, v, escapeHTML_);
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::number(double v) {
  separate();
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) {
    out_.append("null");
    return *this;
  }
  char buf[32];
  auto a = std::fabs(v);
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // limits keep fixed notation short enough for buf: 1e20 is written with 21 digits, while 1e21
  // becomes 1e+21.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::null() {
  separate();
  out_.append("null");
  return *this;
}

// The text is inserted unchecked, so it must be exactly one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

// --- decoding ---

struct ArrayOf {
  // Called once per array item, just before that item is bound, so the schema it returns can point
  // at a fresh destination. That schema is dropped before the next call, so its pointers need not
  // survive a growing container.
  std::function<Schema()> element;
};

struct Field {
  std::string name;
  std::variant<std::string*, std::function<Status(std::string_view)>, bool*, std::int64_t*, Schema, ArrayOf> target;
};

struct Schema::Impl {
  std::vector<Field> fields;
  // Applies to this object alone; nested schemas carry their own flag.
  bool allowUnknown = false;
};

Schema::Schema() : impl(std::make_unique<Impl>()) {}
Schema::~Schema() = default;
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;

Schema& Schema::text(std::string_view name, std::string* out) {
  impl->fields.push_back(Field{std::string(name), out});
  return *this;
}
// The view passed to the reader points into the parsed document and ends with decode(), so the
// reader must copy what it keeps. An error it returns stops the decoding, and its text is reported
// as is.
Schema& Schema::text(std::string_view name, std::function<Status(std::string_view)> reader) {
  impl->fields.push_back(Field{std::string(name), std::move(reader)});
  return *this;
}
Schema& Schema::boolean(std::string_view name, bool* out) {
  impl->fields.push_back(Field{std::string(name), out});
  return *this;
}
Schema& Schema::integer(std::string_view name, std::int64_t* out) {
  impl->fields.push_back(Field{std::string(name), out});
  return *this;
}
Schema& Schema::object(std::string_view name, Schema sub) {
  impl->fields.push_back(Field{std::string(name), std::move(sub)});
  return *this;
}
Schema& Schema::array(std::string_view name, std::function<Schema()> element) {
  impl->fields.push_back(Field{std::string(name), ArrayOf{std::move(element)}});
  return *this;
}
Schema& Schema::allowUnknown(bool allow) {
  impl->allowUnknown = allow;
  return *this;
}

namespace {

namespace bj = boost::json;

const char* kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

std::string typeError(const bj::value& v, const std::string& path, const char* want) {
  std::string m = "json: cannot unmarshal ";
  m += kindName(v);
  if (path.empty()) {
    m += " into value of type ";
  } else {
    m += " into field ";
    m += path;
    m += " of type ";
  }
  m += want;
  return m;
}

std::optional<std::string> bindObject(const bj::value& v, const Schema::Impl& schema, const std::string& path);

std::optional<std::string> bindField(const bj::value& v, Field& f, const std::string& path) {
  if (v.is_null()) return std::nullopt;  // null leaves the field as it is
  return std::visit(
      [&](auto& target) -> std::optional<std::string> {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string*>) {
          if (!v.is_string()) return typeError(v, path, "string");
          auto& s = v.get_string();
          target->assign(s.data(), s.size());
        } else if constexpr (std::is_same_v<T, std::function<Status(std::string_view)>>) {
          if (!v.is_string()) return typeError(v, path, "string");
          auto& s = v.get_string();
          if (auto st = target(std::string_view(s.data(), s.size())); !st) return st.error().text();
        } else if constexpr (std::is_same_v<T, bool*>) {
          if (!v.is_bool()) return typeError(v, path, "bool");
          *target = v.get_bool();
        } else if constexpr (std::is_same_v<T, std::int64_t*>) {
          // Fractions and exponent forms such as 1.0 or 1e3 are parsed as doubles and refused, as
          // is 9223372036854775808, one above the int64 maximum; nothing is rounded or wrapped.
          if (v.is_int64()) {
            *target = v.get_int64();
          } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
            *target = static_cast<std::int64_t>(v.get_uint64());
          } else {
            return typeError(v, path, "int64");
          }
        } else if constexpr (std::is_same_v<T, ArrayOf>) {
          if (!v.is_array()) return typeError(v, path, "array");
          for (const auto& item : v.get_array()) {
            Schema element = target.element();
            // Items share the array's path, so an error names the field but not the index. A null
            // item still calls the factory but binds nothing.
            if (auto e = bindObject(item, *element.impl, path)) return e;
          }
        } else {
          return bindObject(v, *target.impl, path);
        }
        return std::nullopt;
      },
      f.target);
}

std::optional<std::string> bindObject(const bj::value& v, const Schema::Impl& schema, const std::string& path) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return typeError(v, path, "object");
  // Binding needs mutable fields to call their readers and factories. Dropping const is well
  // defined because make_unique created the Impl as non-const.
  auto& fields = const_cast<std::vector<Field>&>(schema.fields);
  for (const auto& kv : v.get_object()) {
    std::string_view name(kv.key().data(), kv.key().size());
    Field* match = nullptr;
    for (auto& f : fields) {
      if (f.name == name) {
        match = &f;
        break;
      }
    }
    // The looser comparison is a second pass, so an exact name wins whatever the order of the
    // fields.
    if (!match) {
      for (auto& f : fields) {
        if (equalFoldASCII(f.name, name)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) {
      if (schema.allowUnknown) continue;
      std::string m = "json: unknown field ";
      appendEscaped(m, name, false);
      return m;
    }
    // Uses the schema's spelling rather than the input's, giving paths such as "a.b" in errors.
    auto sub = path.empty() ? match->name : path + "." + match->name;
    if (auto e = bindField(kv.value(), *match, sub)) return e;
  }
  return std::nullopt;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<DecodeError> decode(std::string_view in, const Schema& schema) {
  std::size_t pos = 0;
  while (pos < in.size() && isSpace(in[pos])) ++pos;
  if (pos == in.size()) return DecodeError{false, "EOF"};

  bj::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value and returns how much it consumed, which lets
  // the check at the end find what follows.
  auto n = p.write_some(in.data() + pos, in.size() - pos, ec);
  // A bare number such as 12 could still continue, so the parser is not done until finish() marks
  // the end of input. For a truncated document the same call reports incomplete.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (ec == bj::error::incomplete) return DecodeError{false, "unexpected EOF"};
    return DecodeError{false, ec.message() + " at offset " + std::to_string(pos + n)};
  }
  bj::value v = p.release();
  if (auto e = bindObject(v, *schema.impl, "")) return DecodeError{false, std::move(*e)};
  pos += n;
  while (pos < in.size() && isSpace(in[pos])) ++pos;
  // Checked after binding, so the destinations are already filled when this error, the one with
  // the flag set to true, is returned.
  if (pos != in.size()) return DecodeError{true, "trailing data"};
  return std::nullopt;
}

}  // namespace vask::json
