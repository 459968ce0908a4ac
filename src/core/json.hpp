// The JSON layer: ordered compact writing and strict decoding into plain records.
//
// Writing: `Writer` appends compact JSON to a string, members in the order they are written.
// With HTML escaping on (the HTTP answers, the MQTT error answer) "<", ">" and "&" are written
// as \u003c, \u003e and \u0026; with it off (speech results, optimize answers) they are kept.
// Control characters, U+2028 and U+2029 are always escaped; invalid UTF-8 becomes U+FFFD.
//
// Decoding: a `Schema` binds member names to fields of a record. `decode` reads exactly one
// JSON value: member names match field names without regard to ASCII case (an exact match
// wins), unknown members are refused at any depth unless the schema allows them, JSON null
// leaves a field as it is, and anything but whitespace after the value is reported as trailing
// data (the fields are filled all the same, so a caller can still echo what it read).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vask::json {

void appendEscaped(std::string& out, std::string_view s, bool escapeHTML);

class Writer {
 public:
  explicit Writer(std::string& out, bool escapeHTML = true) : out_(out), escapeHTML_(escapeHTML) {}

  Writer& beginObject() { return open('{'); }
  Writer& endObject() { return close('}'); }
  Writer& beginArray() { return open('['); }
  Writer& endArray() { return close(']'); }
  Writer& key(std::string_view k);

  Writer& string(std::string_view v);
  Writer& boolean(bool v);
  Writer& integer(std::int64_t v);
  Writer& number(double v);  // shortest round-trip form; NaN/Inf are written as null
  Writer& null();
  Writer& raw(std::string_view json);  // an already encoded value

  // key + value shorthands
  Writer& str(std::string_view k, std::string_view v) { return key(k).string(v); }
  Writer& boolean(std::string_view k, bool v) { return key(k).boolean(v); }
  Writer& integer(std::string_view k, std::int64_t v) { return key(k).integer(v); }

 private:
  Writer& open(char c);
  Writer& close(char c);
  void separate();

  std::string& out_;
  bool escapeHTML_;
  bool first_ = true;      // no value written yet at the current level
  bool afterKey_ = false;  // a key was written; the value follows without a comma
};

// --- decoding ---

class Schema {
 public:
  Schema();
  ~Schema();
  Schema(Schema&&) noexcept;
  Schema& operator=(Schema&&) noexcept;

  // A JSON string stored as is.
  Schema& text(std::string_view name, std::string* out);
  // A JSON string handed to a reader that may refuse it; its error text becomes the decoder's
  // message (for example "ulid: bad data size when unmarshaling").
  Schema& text(std::string_view name, std::function<Status(std::string_view)> reader);
  Schema& boolean(std::string_view name, bool* out);
  Schema& integer(std::string_view name, std::int64_t* out);
  Schema& object(std::string_view name, Schema sub);
  // A JSON array of objects: for each element `element()` is called and the element is bound to
  // the schema it returns (typically one bound to a record it has just appended to a vector).
  Schema& array(std::string_view name, std::function<Schema()> element);
  // Ignore members that match no field (instead of refusing them).
  Schema& allowUnknown(bool allow = true);

  struct Impl;
  std::unique_ptr<Impl> impl;
};

struct DecodeError {
  bool trailing = false;  // the value was read; something other than whitespace followed
  std::string message;    // reader message: "EOF", `json: unknown field "x"`, syntax errors...
};

// Reads exactly one JSON value from `in` into the record bound by `schema`.
std::optional<DecodeError> decode(std::string_view in, const Schema& schema);

}  // namespace vask::json
