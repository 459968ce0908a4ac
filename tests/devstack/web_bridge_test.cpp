// The web bridge's pure rules: which file a request path names (never one outside the served
// folder or a hidden one), the content types module scripts need, and the subprotocol check.
#include <gtest/gtest.h>

#include "static_files.hpp"

namespace vask::webbridge {
namespace {

TEST(WebBridge, ResolvesRequestPathsInsideTheFolderOnly) {
  struct Case {
    const char* path;
    const char* file;  // nullptr: refused
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"/app.js", "app.js"},
      {"/js/", "js/index.html"},
      {"/node_modules/mqtt/dist/mqtt.esm.js", "node_modules/mqtt/dist/mqtt.esm.js"},
      {"/a%20b.css", "a b.css"},
      {"/%2e%2e/etc/passwd", nullptr},
      {"/../etc/passwd", nullptr},
      {"/js/../../secret", nullptr},
      {"/./index.html", nullptr},
      {"/..", nullptr},
      {"//etc/passwd", nullptr},
      {"/js//app.js", nullptr},
      {"/.git/config", nullptr},
      {"/node_modules/.package-lock.json", nullptr},
      {"/a%2F..%2F..%2Fb", nullptr},
      {"/a%5C..%5Cb", nullptr},
      {"/a\\b", nullptr},
      {"/a%00.html", nullptr},
      {"/a%0d%0aX: y", nullptr},
      {"/a%zz", nullptr},
      {"/a%2", nullptr},
      {"relative.html", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto file = resolveStaticPath(c.path);
    if (c.file == nullptr) {
      EXPECT_FALSE(file) << c.path << " -> " << file.value_or("");
    } else {
      ASSERT_TRUE(file) << c.path;
      EXPECT_EQ(*file, c.file) << c.path;
    }
  }
}

TEST(WebBridge, ServesScriptsAsJavaScript) {
  EXPECT_EQ(contentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("js/mic-worklet.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("node_modules/qrcode-generator/dist/qrcode.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("config.json"), "application/json");
  EXPECT_EQ(contentTypeFor("v1.2/LICENSE"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("archive.js.gz"), "application/octet-stream");
}

TEST(WebBridge, TakesTheMQTTSubprotocolAmongOthers) {
  EXPECT_TRUE(offersSubprotocol("mqtt", "mqtt"));
  EXPECT_TRUE(offersSubprotocol("mqttv3.1, mqtt", "mqtt"));
  EXPECT_TRUE(offersSubprotocol(" mqtt ,chat", "mqtt"));
  EXPECT_FALSE(offersSubprotocol("", "mqtt"));
  EXPECT_FALSE(offersSubprotocol("mqttv3.1", "mqtt"));
  EXPECT_FALSE(offersSubprotocol("MQTT", "mqtt"));
  EXPECT_FALSE(offersSubprotocol("chat, mqtt-x", "mqtt"));
}

}  // namespace
}  // namespace vask::webbridge
