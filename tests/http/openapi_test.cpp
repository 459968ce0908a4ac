// The embedded OpenAPI document: read as OpenAPI 3.0.3 and checked against the API it describes,
// and served byte for byte.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <set>

#include "api/openapi.hpp"
#include "http/harness.hpp"

namespace vask::api {
namespace {

namespace bj = boost::json;

// Parsed once, at the first call. The static value lives until the process ends, so the tests may
// keep references into it. Broken JSON makes the parse throw, which fails the test that called.
const bj::object& document() {
  static const bj::value v = bj::parse(embeddedOpenAPI());
  return v.as_object();
}

// Resolves a local reference ("#/components/schemas/X"), or null.
const bj::value* resolve(std::string_view ref) {
  // A reference to another document or a URL counts as unresolved.
  if (!ref.starts_with("#/")) return nullptr;
  boost::system::error_code ec;
  // Parsed separately, since document() hands out only the object and find_pointer belongs to the
  // value.
  static const bj::value root = bj::parse(embeddedOpenAPI());
  // Dropping the '#' leaves a JSON pointer: "#/components/schemas/X" becomes
  // "/components/schemas/X". A missing member sets the error code, which turns into null.
  auto* v = root.find_pointer(ref.substr(1), ec);
  return ec ? nullptr : v;
}

// Returns a set so that members can be compared whatever their order in the document.
std::set<std::string> keys(const bj::object& o) {
  std::set<std::string> out;
  for (const auto& kv : o) out.insert(std::string(kv.key()));
  return out;
}

// Throws if the value is no array or an element is no string, which fails the calling test.
// Duplicates collapse in the set.
std::set<std::string> strings(const bj::value& v) {
  std::set<std::string> out;
  for (const auto& s : v.as_array()) out.insert(std::string(s.as_string()));
  return out;
}

bool hasCJK(std::string_view s) {
  // UTF-8 lead bytes of the CJK Unified Ideographs block (U+4E00..U+9FFF): 0xE4..0xE9.
  for (unsigned char c : s) {
    // UTF-8 continuation bytes lie in 0x80..0xBF, so they cannot be mistaken for these lead bytes.
    // For example 用 (U+7528) is E7 94 A8 and matches on its first byte. The loop variable is
    // unsigned because a plain char may be negative here.
    if (c >= 0xE4 && c <= 0xE9) return true;
  }
  return false;
}

TEST(OpenAPI, IsAnOpenAPI303DocumentWithItsHeader) {
  // Members are read with at(), which throws when one is missing. A missing member thus fails the
  // test just like a wrong value.
  const auto& d = document();
  EXPECT_EQ(d.at("openapi").as_string(), "3.0.3");
  const auto& info = d.at("info").as_object();
  EXPECT_EQ(info.at("version").as_string(), "1.0.0");
  EXPECT_EQ(info.at("contact").at("name").as_string(), "API Support");
  EXPECT_TRUE(hasCJK(info.at("title").as_string()));
  EXPECT_TRUE(hasCJK(info.at("description").as_string()));
  const auto& servers = d.at("servers").as_array();
  ASSERT_EQ(servers.size(), 2u);
  for (const auto& s : servers) {
    EXPECT_FALSE(s.at("url").as_string().empty());
    EXPECT_TRUE(hasCJK(s.at("description").as_string()));
  }
  std::set<std::string> tags;
  for (const auto& t : d.at("tags").as_array()) {
    tags.insert(std::string(t.at("name").as_string()));
    EXPECT_TRUE(hasCJK(t.at("description").as_string()));
  }
  // Compared as a whole set, so a tag that is added or renamed in the document fails here too.
  EXPECT_EQ(tags, (std::set<std::string>{"健康检查", "用户", "PC 登录"}));
}

TEST(OpenAPI, DescribesTheFiveOperations) {
  // What one path must offer: its only method, the operation id, the only tag and the exact set of
  // status codes.
  struct Op {
    const char* method;
    const char* operationId;
    const char* tag;
    std::set<std::string> responses;
  };
  const std::map<std::string, Op> want = {
      {"/health", {"get", "health", "健康检查", {"200", "405", "429"}}},
      {"/v1/register", {"post", "register", "用户", {"200", "400", "409", "413", "502", "500", "503", "429"}}},
      {"/v1/pc/login", {"post", "pcLoginCreate", "PC 登录", {"200", "400", "413", "500", "503", "429"}}},
      {"/v1/pc/login/{ulid}/confirm", {"get", "pcLoginConfirm", "PC 登录", {"200", "400", "404", "500", "503", "429"}}},
      {"/v1/pc/login/{ulid}/device", {"get", "pcLoginDevice", "PC 登录", {"200", "400", "404", "500", "503", "429"}}},
  };
  const auto& paths = document().at("paths").as_object();
  // Equal counts here, together with each wanted path being found below, mean that the document
  // has no further path.
  ASSERT_EQ(keys(paths).size(), want.size());
  for (const auto& [path, op] : want) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(paths.contains(path));
    const auto& item = paths.at(path).as_object();
    // The method must be the item's only member, so a second method or parameters shared at path
    // level would fail.
    ASSERT_EQ(keys(item), std::set<std::string>{op.method});
    const auto& o = item.at(op.method).as_object();
    EXPECT_EQ(o.at("operationId").as_string(), op.operationId);
    EXPECT_EQ(strings(o.at("tags")), std::set<std::string>{op.tag});
    EXPECT_TRUE(hasCJK(o.at("summary").as_string()));
    EXPECT_TRUE(hasCJK(o.at("description").as_string()));
    const auto& responses = o.at("responses").as_object();
    // An exact match: a status code that is documented but not in the table fails as well as a
    // missing one.
    EXPECT_EQ(keys(responses), op.responses);
    // This operation can answer 429 for two reasons with different bodies, so it describes the
    // response itself. The other operations refer to the shared one.
    if (path == "/v1/pc/login") {
      // The limiter's plain text, or the JSON refusal of an address with too many live sessions.
      const auto& tooMany = responses.at("429").as_object();
      EXPECT_EQ(tooMany.at("content").at("text/plain").at("example").as_string(), "Too Many Requests");
      EXPECT_EQ(tooMany.at("content").at("application/json").at("example").at("error").as_string(),
                "too many login sessions");
      EXPECT_TRUE(tooMany.at("headers").as_object().contains("Retry-After"));
    } else {
      EXPECT_EQ(responses.at("429").at("$ref").as_string(), "#/components/responses/TooManyRequests");
    }
    for (const char* code : {"400", "404", "409", "500", "502", "503"}) {
      // The table above has already fixed which codes belong to the operation, so a code it does
      // not have is simply passed over.
      if (!responses.contains(code)) continue;
      const auto& media = responses.at(code).at("content").at("application/json").as_object();
      EXPECT_EQ(media.at("schema").at("$ref").as_string(), "#/components/schemas/ErrorResponse") << code;
      // OpenAPI allows either a single example or a map of named ones; one of them must be there.
      EXPECT_TRUE(media.contains("example") || media.contains("examples")) << code;
    }
    // A body over the server's limit, on the operations that take one.
    if (responses.contains("413")) {
      EXPECT_EQ(responses.at("413").at("$ref").as_string(), "#/components/responses/PayloadTooLarge");
    }
  }
  // The operations only refer to this shared response, so its content is checked once, outside the
  // loop.
  const auto& tooLarge =
      document().at("components").at("responses").at("PayloadTooLarge").at("content").at("application/json");
  EXPECT_EQ(tooLarge.at("schema").at("$ref").as_string(), "#/components/schemas/ErrorResponse");
  EXPECT_EQ(tooLarge.at("example").at("error").as_string(), "request body too large");

  const auto& health = paths.at("/health").at("get").as_object();
  EXPECT_FALSE(health.contains("parameters"));
  EXPECT_EQ(health.at("responses").at("200").at("content").at("text/plain").at("example").as_string(), "ok");

  const auto& reg = paths.at("/v1/register").at("post").as_object();
  const auto& busy = reg.at("responses").at("503").as_object();
  EXPECT_EQ(busy.at("content").at("application/json").at("example").at("error").as_string(), "server busy");
  // as_int64 throws for a string or a fraction, so the example must be written as the integer 1.
  EXPECT_EQ(busy.at("headers").at("Retry-After").at("schema").at("example").as_int64(), 1);
  // Takes the first parameter, so the order in the document matters here.
  const auto& keyParam = reg.at("parameters").as_array().at(0).as_object();
  EXPECT_EQ(keyParam.at("name").as_string(), "X-Client-Public-Key");
  EXPECT_EQ(keyParam.at("in").as_string(), "header");
  EXPECT_TRUE(keyParam.at("required").as_bool());
  EXPECT_EQ(reg.at("requestBody").at("content").at("application/json").at("schema").at("$ref").as_string(),
            "#/components/schemas/RegisterRequest");
  EXPECT_EQ(paths.at("/v1/pc/login")
                .at("post")
                .at("requestBody")
                .at("content")
                .at("application/json")
                .at("schema")
                .at("$ref")
                .as_string(),
            "#/components/schemas/PCLoginCreateRequest");

  for (const char* p : {"/v1/pc/login/{ulid}/confirm", "/v1/pc/login/{ulid}/device"}) {
    const auto& param = paths.at(p).at("get").at("parameters").as_array().at(0).as_object();
    EXPECT_EQ(param.at("name").as_string(), "ulid") << p;
    EXPECT_EQ(param.at("in").as_string(), "path") << p;
    EXPECT_TRUE(param.at("required").as_bool()) << p;
    // The pattern stands for 26 characters. The first goes only up to 7 because 26 characters of 5
    // bits hold 130 bits and a ULID has 128. The letters I, L, O and U are left out, as in
    // Crockford's Base32.
    EXPECT_EQ(param.at("schema").at("pattern").as_string(), "^[0-7][0-9A-HJKMNP-TV-Z]{25}$") << p;
  }
  // A 200 has two forms here, so the document must carry a named example for each.
  const auto& confirmExamples = paths.at("/v1/pc/login/{ulid}/confirm")
                                    .at("get")
                                    .at("responses")
                                    .at("200")
                                    .at("content")
                                    .at("application/json")
                                    .at("examples")
                                    .as_object();
  EXPECT_EQ(confirmExamples.at("pending").at("value").at("status").as_string(), "pending");
  EXPECT_EQ(confirmExamples.at("confirmed").at("value").at("status").as_string(), "confirmed");
}

TEST(OpenAPI, TooManyRequestsHasRetryAfterAndAPlainTextBody) {
  const auto& r = document().at("components").at("responses").at("TooManyRequests").as_object();
  const auto& retry = r.at("headers").at("Retry-After").as_object();
  EXPECT_EQ(retry.at("schema").at("type").as_string(), "integer");
  // The example may stand on the header itself or inside its schema, since OpenAPI permits both.
  // The one on the header wins.
  const auto& example = retry.contains("example") ? retry.at("example") : retry.at("schema").at("example");
  EXPECT_EQ(example.as_int64(), 1);
  EXPECT_EQ(r.at("content").at("text/plain").at("example").as_string(), "Too Many Requests");
}

TEST(OpenAPI, SchemasHaveTheirPropertiesAndRules) {
  // The two lists together must be all the properties of the schema; a name in `optional` must not
  // be marked as required in the document.
  struct Schema {
    std::vector<std::string> required;
    std::vector<std::string> optional;
  };
  // Shared by both device schemas. RegisterDevice adds the optional ip to these ten, so it must
  // have exactly eleven properties.
  const std::vector<std::string> deviceFields = {"os",          "osVersion", "appVersion",  "networkType",
                                                 "deviceModel", "deviceId",  "screenWidth", "screenHeight",
                                                 "language",    "timezone"};
  const std::map<std::string, Schema> want = {
      {"RegisterRequest", {{"id", "device"}, {}}},
      {"RegisterDevice", {deviceFields, {"ip"}}},
      {"RegisterResponse", {{"id", "encryptedPassword", "alg"}, {}}},
      {"ErrorResponse", {{"error"}, {}}},
      {"PCLoginCreateRequest", {{"id", "device", "publicKey"}, {}}},
      {"PCLoginDeviceInfo", {deviceFields, {}}},
      {"PCLoginCreateResponse", {{"loginId"}, {}}},
      {"PCLoginConfirmResponse", {{"status"}, {"userId", "encryptedPassword"}}},
      {"PCLoginDeviceResponse", {{"publicKey", "pcIP"}, {"deviceModel", "os", "osVersion"}}},
  };
  const auto& schemas = document().at("components").at("schemas").as_object();
  // As with the paths, equal counts plus every wanted name being found rule out a schema that is
  // not in the table.
  EXPECT_EQ(keys(schemas).size(), want.size());
  for (const auto& [name, s] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(schemas.contains(name));
    const auto& obj = schemas.at(name).as_object();
    EXPECT_EQ(obj.at("type").as_string(), "object");
    // Closed: a request with another member is refused, and no answer carries one.
    EXPECT_FALSE(obj.at("additionalProperties").as_bool());
    std::set<std::string> all(s.required.begin(), s.required.end());
    all.insert(s.optional.begin(), s.optional.end());
    const auto& props = obj.at("properties").as_object();
    EXPECT_EQ(keys(props), all);
    // The `required` member must exist in every schema, as at() throws without it. Each one in the
    // table has at least one required property.
    EXPECT_EQ(strings(obj.at("required")), std::set<std::string>(s.required.begin(), s.required.end()));
    for (const auto& kv : props) {
      const auto& p = kv.value().as_object();
      // In OpenAPI 3.0 a reference stands alone, so there is no type beside it to check.
      if (p.contains("$ref")) continue;  // the nested device objects
      // Everything else is a string, including the screen width and height.
      EXPECT_EQ(p.at("type").as_string(), "string") << kv.key();
    }
  }
  // The return type is spelled out because a deduced one would drop the reference and copy the
  // object at each call.
  auto prop = [&](const char* schema, const char* name) -> const bj::object& {
    return schemas.at(schema).at("properties").at(name).as_object();
  };
  const std::string ulid = "^[0-7][0-9A-HJKMNP-TV-Z]{25}$";
  EXPECT_EQ(prop("RegisterRequest", "id").at("pattern").as_string(), ulid);
  EXPECT_EQ(prop("PCLoginCreateResponse", "loginId").at("pattern").as_string(), ulid);
  EXPECT_EQ(prop("PCLoginConfirmResponse", "userId").at("pattern").as_string(), ulid);
  EXPECT_EQ(prop("RegisterDevice", "ip").at("format").as_string(), "ipv4");
  EXPECT_EQ(prop("PCLoginDeviceResponse", "pcIP").at("format").as_string(), "ipv4");
  EXPECT_EQ(strings(prop("RegisterResponse", "alg").at("enum")), std::set<std::string>{"RSA-OAEP-SHA256"});
  EXPECT_EQ(strings(prop("PCLoginConfirmResponse", "status").at("enum")),
            (std::set<std::string>{"pending", "confirmed"}));
  EXPECT_EQ(prop("RegisterRequest", "device").at("$ref").as_string(), "#/components/schemas/RegisterDevice");
  for (const char* schema : {"RegisterDevice", "PCLoginDeviceInfo"}) {
    // Both schemas are checked field by field, twenty checks in all, so the limit cannot drift
    // apart between registration and PC login.
    for (const auto& f : deviceFields)
      EXPECT_EQ(prop(schema, f.c_str()).at("maxLength").as_int64(), 256) << schema << f;
  }
  EXPECT_EQ(prop("PCLoginCreateRequest", "publicKey").at("maxLength").as_int64(), 8192);
  EXPECT_EQ(prop("PCLoginCreateRequest", "device").at("$ref").as_string(), "#/components/schemas/PCLoginDeviceInfo");
}

TEST(OpenAPI, EveryReferenceResolves) {
  std::size_t refs = 0;
  // A std::function, because the lambda calls itself by name.
  std::function<void(const bj::value&)> walk = [&](const bj::value& v) {
    if (v.is_object()) {
      for (const auto& kv : v.as_object()) {
        if (kv.key() == "$ref") {
          // Counted so that the check at the end can tell a real walk from one that found nothing
          // and passed for that reason.
          ++refs;
          // Leaves only this call of the lambda when it fails; the walk goes on in its callers.
          ASSERT_TRUE(kv.value().is_string());
          EXPECT_NE(resolve(kv.value().as_string()), nullptr) << kv.value().as_string();
        } else {
          // Reached for the members beside a reference as well, while the reference's own text is
          // not walked any further.
          walk(kv.value());
        }
      }
    } else if (v.is_array()) {
      for (const auto& e : v.as_array()) walk(e);
    }
  };
  // Builds a value from the object, because the walk takes values of every kind.
  walk(bj::value(document()));
  EXPECT_GT(refs, 20u);
}

TEST(OpenAPI, ServesTheStoredBytesOrAnError) {
  const std::string_view doc = embeddedOpenAPI();
  ASSERT_FALSE(doc.empty());
  // Collects the answer in memory, with no server or coroutine: serve() has written everything by
  // the time it returns.
  test::RecordingWriter w;
  OpenAPIDocument(doc).serve(w);
  auto res = w.take();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, doc);
  // The length counts bytes, not characters. The Chinese text takes three bytes a character, so
  // the two differ widely.
  EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(doc.size()));
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");

  // Three ways to be unusable: no content, valid JSON that is not an object, and JSON cut off in
  // the middle. The last message stops before the parser's own detail, which is left open.
  const std::pair<const char*, const char*> broken[] = {
      {"", "openapi.json is empty"},
      {"[1,2]", "invalid openapi.json format: json: cannot unmarshal array into value of type object"},
      {"{\"openapi\":", "invalid openapi.json format: "},
  };
  for (auto [text, message] : broken) {
    // A new writer for each text, because a recorder keeps the first status it was given.
    test::RecordingWriter bw;
    OpenAPIDocument(text).serve(bw);
    auto r = bw.take();
    EXPECT_EQ(r.status, 500) << text;
    // Compares only the beginning of the body, so that the detail after the third message may
    // vary.
    EXPECT_TRUE(r.body.starts_with(std::string("{\"error\":\"") + message)) << r.body;
  }
}

}  // namespace
}  // namespace vask::api
