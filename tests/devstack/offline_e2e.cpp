// The whole product offline: the real binary configured with the stand-ins that devstack started
// (VASK_SAUC_* and VASK_ARK_*), a device with its own broker account, and no outside service.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/config_yaml.hpp"
#include "support/device_client.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/spoken.hpp"

namespace vask::test {
namespace {

using namespace std::chrono_literals;

// Puts double quotes around a value so that YAML reads it as a string even if it looks like a
// number, as an app ID made of digits would. Nothing is escaped, so the value itself must hold no
// quote or backslash.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Gives each test its own server process and its own device. The members are destroyed in reverse
// order, so the device client goes away before the server it talks to.
class OfflineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    VASK_REQUIRE_SERVICE(brokerEnv() && postgresEnv(), "the broker and PostgreSQL");
    VASK_REQUIRE_SERVICE(!env("VASK_SAUC_URL").empty() && !env("VASK_ARK_BASE_URL").empty(),
                         "the SAUC and Ark stand-ins");
    server_ = std::make_unique<ServerProcess>(configYaml({
        {"ark.apiKey", quoted(env("VASK_ARK_API_KEY"))},
        {"ark.baseURL", quoted(env("VASK_ARK_BASE_URL"))},
        {"ark.bots.id", quoted(env("VASK_ARK_BOT_ID"))},
        {"ark.doubao.sauc.url", quoted(env("VASK_SAUC_URL"))},
        {"ark.doubao.sauc.appId", quoted(env("VASK_SAUC_APP_ID"))},
        {"ark.doubao.sauc.accessToken", quoted(env("VASK_SAUC_ACCESS_TOKEN"))},
        {"ark.doubao.sauc.resourceId", quoted(env("VASK_SAUC_RESOURCE_ID"))},
    }));
    // A failed assertion here also keeps the test body from running, so the tests can rely on a
    // started server and a subscribed device.
    ASSERT_TRUE(server_->waitForMessage("HTTP server started", 30s)) << server_->output();
    device_ = DeviceClient::create();
    uid_ = device_->username();
    // The topics carry the device's user name, so uid_ must be set first. Subscribing before a
    // test publishes means that no answer can come too early to be heard. next() takes no topic,
    // so a test reads whatever arrives on either one.
    device_->subscribe("doubao/sauc/" + uid_ + "/res", 1);
    device_->subscribe("doubao/optimize/" + uid_ + "/res", 1);
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<DeviceClient> device_;
  std::string uid_;
};

TEST_F(OfflineE2E, ADeviceGetsItsTextRewritten) {
  device_->publish("doubao/optimize/" + uid_ + "/req",
                   R"({"request_id":"01ARZ3NDEKTSV4RRFFQ69G5FAW","text":"  turn on   the light "})");
  auto r = device_->next(10s);
  ASSERT_TRUE(r) << server_->output();
  // The payload is compared as text, so the order of the JSON keys counts too.
  EXPECT_EQ(r->payload, R"({"success":true,"request_id":"01ARZ3NDEKTSV4RRFFQ69G5FAW","text":"Turn on the light."})");
}

TEST_F(OfflineE2E, ADeviceStreamsSpeechToItsFinalTranscript) {
  std::string pcm = spokenPCM("please turn on the kitchen lights");
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  const std::string id = "01HZXK7Q3M5VB8D9E2F4G6H0F1";
  auto send = [&](const std::string& type, const std::string& seq, std::string payload) {
    device_->publish("doubao/sauc/" + uid_ + "/req", std::move(payload),
                     {{"stream_id", id}, {"type", type}, {"sequence", seq}});
  };
  send("start", "0", "");
  // The device hears nothing about a good start; its first chunk must not overtake it.
  for (int i = 0; i < 1000 && server_->output().find(R"("message":"SAUC stream started")") == std::string::npos; ++i) {
    // At most 1000 waits of 10 ms, about 10 s in all.
    std::this_thread::sleep_for(10ms);
  }

  // 200 ms chunks, each sent once the result of the one before came back (the router may hand
  // messages of one stream to different workers).
  constexpr std::size_t kChunk = 6400;
  // Rounds up so that a short tail gets its own chunk: 15000 bytes give (15000 + 6399) / 6400 = 3
  // chunks, the last one of 2200 bytes.
  std::size_t chunks = (pcm.size() + kChunk - 1) / kChunk;
  for (std::size_t i = 0; i < chunks; ++i) {
    SCOPED_TRACE(i);
    bool last = i + 1 == chunks;
    // Audio counts from 1, as the start message took 0. The last number is negated to mark the
    // end: three chunks go out as 1, 2, -3.
    auto seq = static_cast<std::int64_t>(i + 1);
    send("audio", std::to_string(last ? -seq : seq), pcm.substr(i * kChunk, kChunk));
    auto r = device_->next(15s);
    ASSERT_TRUE(r) << server_->output();
    auto v = boost::json::parse(r->payload).as_object();
    EXPECT_EQ(v.at("success"), true) << r->payload;
    EXPECT_EQ(v.at("stream_id").as_string(), id);
    EXPECT_EQ(v.at("is_intermediate"), !last) << r->payload;
    EXPECT_EQ(v.at("is_final"), last) << r->payload;
    if (last) {
      EXPECT_FALSE(v.at("text").as_string().empty()) << r->payload;
    }
  }
}

}  // namespace
}  // namespace vask::test
