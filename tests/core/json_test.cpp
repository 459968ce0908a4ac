/*
 * Checks the JSON writer byte for byte, then the decoder by the values it stores and the error it
 * returns. A Schema ties member names to the addresses of the caller's variables, and decode
 * writes through them as it reads. Its result is empty on success, so good input is checked with
 * EXPECT_FALSE; otherwise it holds a message and a flag for data after the first value.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include "core/ulid.hpp"

namespace vask::json {
namespace {

TEST(JsonWriter, WritesMembersInOrderWithOrWithoutHTMLEscaping) {
  auto build = [](bool html) {
    std::string out;
    Writer w(out, html);
    w.beginObject().boolean("success", false).str("text", "").str("error", "a<b>&c");
    w.key("list").beginArray().integer(1).string("x").null().beginObject().endObject().endArray();
    w.key("n").number(1.5).endObject();
    return out;
  };
  EXPECT_EQ(build(true), R"({"success":false,"text":"","error":"a\u003cb\u003e\u0026c","list":[1,"x",null,{}],"n":1.5})");
  EXPECT_EQ(build(false), R"({"success":false,"text":"","error":"a<b>&c","list":[1,"x",null,{}],"n":1.5})");
}

TEST(JsonWriter, EscapesControlsLineSeparatorsAndInvalidUTF8) {
  std::string out;
  // E2 80 A8 is U+2028, escaped even with HTML escaping off; the lone FF byte becomes the
  // replacement character's escape, while 7F passes through raw.
  appendEscaped(out, std::string("q\"\\\n\t\x01\x7f") + "\xE2\x80\xA8" + "\xFF" + "中", false);
  EXPECT_EQ(out, "\"q\\\"\\\\\\n\\t\\u0001\x7f\\u2028\\ufffd中\"");
}

struct Device {
  std::string os;
  bool flag = false;
};
struct Request {
  std::string id;
  std::string text;
  Device device;
};

// The schema points into r, so r must outlive every decode that uses it.
Schema requestSchema(Request& r) {
  Schema device;
  device.text("os", &r.device.os).boolean("flag", &r.device.flag);
  Schema s;
  s.text("request_id", &r.id).text("text", &r.text).object("device", std::move(device));
  return s;
}

TEST(JsonDecode, ReaderMessages) {
  struct Case {
    const char* input;
    bool trailing;
    const char* message;  // nullptr: success
  };
  // A top-level null is accepted, an unknown nested member is named without its path, and "{} x"
  // counts as trailing data although x is not JSON.
  const Case cases[] = {
      {"", false, "EOF"},
      {"  \n ", false, "EOF"},
      {R"({"request_id":"a"})", false, nullptr},
      {"{} \n\t ", false, nullptr},
      {"null", false, nullptr},
      {R"({"foo":1})", false, R"(json: unknown field "foo")"},
      {R"({"device":{"os":"x","bar":true}})", false, R"(json: unknown field "bar")"},
      {"{}{}", true, "trailing data"},
      {"{} x", true, "trailing data"},
      {"{", false, "unexpected EOF"},
      {R"({"text":5})", false, "json: cannot unmarshal number into field text of type string"},
      {"[]", false, "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Request r;
    auto e = decode(c.input, requestSchema(r));
    if (!c.message) {
      EXPECT_FALSE(e) << c.input << " -> " << e->message;
      continue;
    }
    ASSERT_TRUE(e) << c.input;
    EXPECT_EQ(e->trailing, c.trailing) << c.input;
    EXPECT_EQ(e->message, c.message) << c.input;
  }
}

TEST(JsonDecode, NamesMatchWithoutCaseNullLeavesFieldsAndTrailingKeepsValues) {
  Request r;
  r.text = "kept";
  // The first object is stored before the second is noticed, so the fields are filled despite the
  // error.
  auto e = decode(R"({"REQUEST_ID":"01ARZ","Text":null,"DEVICE":{"OS":"ios","Flag":true}} {"x":1})", requestSchema(r));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->trailing);
  EXPECT_EQ(r.id, "01ARZ");
  EXPECT_EQ(r.text, "kept");
  EXPECT_EQ(r.device.os, "ios");
  EXPECT_TRUE(r.device.flag);
}

TEST(JsonDecode, ExactNameWinsAndUnknownMembersCanBeAllowed) {
  std::string lower, upper;
  Schema s;
  s.text("id", &lower).text("ID", &upper);
  // "ID" comes first in the input and "id" first in the schema: taking the first caseless match
  // would put "u" into lower, then overwrite it with "l" and leave upper empty.
  EXPECT_FALSE(decode(R"({"ID":"u","id":"l"})", s));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");

  std::string user;
  Schema lenient;
  lenient.text("userId", &user).allowUnknown();
  EXPECT_FALSE(decode(R"({"extra":[1,{"a":2}],"USERID":"x"})", lenient));
  EXPECT_EQ(user, "x");
}

TEST(JsonDecode, TextReaderErrorBecomesTheMessage) {
  ULID id;
  Schema s;
  s.text("id", [&](std::string_view v) -> Status {
    auto u = parseULID(v);
    if (!u) return std::unexpected(u.error());
    id = *u;
    return {};
  });
  auto e = decode(R"({"id":"short"})", s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "ulid: bad data size when unmarshaling");
  // A null succeeds without a ULID to parse, and id is still zero because the failed parse above
  // returned before assigning it.
  EXPECT_FALSE(decode(R"({"id":null})", s));
  EXPECT_TRUE(id.isZero());
}

}  // namespace
}  // namespace vask::json
