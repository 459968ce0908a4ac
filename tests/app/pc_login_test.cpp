/*
 * Runs a table of MQTT topics through the login id extractor, without a broker or server, and
 * compares each result with the expected id.
 */
#include "app/pc_login.hpp"

#include <gtest/gtest.h>

namespace vask::app {
namespace {

TEST(PCLogin, ExtractPCLoginID) {
  const std::string id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // An empty string means the topic is refused. Four non-empty levels must remain, the fixed ones
  // matching in case. The tildes pass because only the id's length of 26 and its first character
  // are checked, not the ULID alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"pc/login/" + id + "/confirm", id},
      {"/pc//login/" + id + "/confirm/", id},                                         // empty levels do not count
      {"pc/login/01arz3ndektsv4rrffq69g5fav/confirm", "01arz3ndektsv4rrffq69g5fav"},  // lenient: case kept
      {"pc/login/7~~~~~~~~~~~~~~~~~~~~~~~~~/confirm", "7~~~~~~~~~~~~~~~~~~~~~~~~~"},
      {"pc/login/01ARZ3NDEKTSV4RRFFQ69G5FA/confirm", ""},    // 25 characters
      {"pc/login/01ARZ3NDEKTSV4RRFFQ69G5FAVX/confirm", ""},  // 27
      {"pc/login/81ARZ3NDEKTSV4RRFFQ69G5FAV/confirm", ""},   // first character above 7
      {"pc/login/" + id + "/confirm/x", ""},
      {"x/pc/login/" + id + "/confirm", ""},
      {"pc/login/" + id, ""},
      {"PC/login/" + id + "/confirm", ""},
      {"pc/logon/" + id + "/confirm", ""},
      {"pc/login/" + id + "/Confirm", ""},
      {"", ""},
  };
  // Printing the topic tells which row failed, as all rows share this line.
  for (const auto& [topic, want] : cases) EXPECT_EQ(extractPCLoginID(topic), want) << topic;
}

}  // namespace
}  // namespace vask::app
