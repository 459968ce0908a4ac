// "server busy" answers to requests the router refused: their form, whom they are for, and the
// per-device rate that keeps a flooding device from multiplying them.
#include "app/busy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vask::app {
namespace {

const std::string kUID = "01HZXK7Q3M5VB8D9E2F4G6H0JK";
const std::string kStream = "01HZXK7Q3M5VB8D9E2F4G6H0S1";
const std::string kRid = "01ARZ3NDEKTSV4RRFFQ69G5FAW";

struct Request {
  std::string topic, payload;
  std::vector<mqtt::UserPropertyView> props;
  mqtt::RefusedRequest view() const { return {topic, payload, props}; }
};

Request speech(const std::string& uid, std::vector<mqtt::UserPropertyView> props) {
  return {"doubao/sauc/" + uid + "/req", "pcm", std::move(props)};
}

TEST(BusyAnswers, WhatEachRefusedRequestIsTold) {
  BusyAnswers busy("prod");
  const auto sp = [&](std::vector<mqtt::UserPropertyView> props) { return busy.speech(speech(kUID, props).view()); };
  EXPECT_EQ(sp({{"stream_id", kStream}, {"type", "audio"}, {"sequence", "7"}}),
            R"({"success":false,"text":"","stream_id":")" + kStream +
                R"(","is_intermediate":false,"is_final":false,"error":"server busy"})");
  // What the handler would drop unanswered is not answered either.
  EXPECT_EQ(sp({{"type", "audio"}}), std::nullopt);
  EXPECT_EQ(sp({{"stream_id", "not-a-ulid"}}), std::nullopt);
  EXPECT_EQ(busy.speech(speech("nobody", {{"stream_id", kStream}}).view()), std::nullopt);
  EXPECT_EQ(sp({{"stream_id", kStream}, {"env", "staging"}}), std::nullopt);

  BusyAnswers other("prod");
  const std::string topic = "doubao/optimize/" + kUID + "/req";
  EXPECT_EQ(other.optimize({topic, R"({"request_id":")" + kRid + R"(","text":"hi"})", {}}),
            R"({"success":false,"request_id":")" + kRid + R"(","error":"server busy"})");
  EXPECT_EQ(other.optimize({topic, "not json", {}}), R"({"success":false,"request_id":"","error":"server busy"})");
  EXPECT_EQ(other.optimize({topic, R"({"request_id":"8ZZ","text":"hi"})", {}}),
            R"({"success":false,"request_id":"","error":"server busy"})");
  EXPECT_EQ(other.optimize({"doubao/optimize/x/req", "{}", {}}), std::nullopt);
}

// A device is told a few times at once, then about once a second; other devices are not held up
// by it. Every refusal beyond that is counted.
TEST(BusyAnswers, OneDeviceIsAnsweredAtItsOwnRate) {
  BusyAnswers busy("prod");
  const auto flood = speech(kUID, {{"stream_id", kStream}});
  int answered = 0;
  for (int i = 0; i < 100; ++i) answered += busy.speech(flood.view()).has_value();
  EXPECT_EQ(answered, BusyAnswers::kBurst);
  EXPECT_TRUE(busy.speech(speech("01HZXK7Q3M5VB8D9E2F4G6H0ZZ", {{"stream_id", kStream}}).view()));
  EXPECT_EQ(busy.sent(), static_cast<std::uint64_t>(BusyAnswers::kBurst + 1));
  EXPECT_EQ(busy.suppressed(), static_cast<std::uint64_t>(100 - BusyAnswers::kBurst));
}

}  // namespace
}  // namespace vask::app
