/*
 * Checks with literal strings how topics are built, how a uid is read from a topic's third level,
 * and how a request topic becomes its response topic.
 */
#include "app/topic.hpp"

#include <gtest/gtest.h>

namespace vask::app {
namespace {

TEST(Topic, DoubaoTopics) {
  EXPECT_EQ(getDoubaoTopic("sauc", "res", "01ARZ3NDEKTSV4RRFFQ69G5FAV"), "doubao/sauc/01ARZ3NDEKTSV4RRFFQ69G5FAV/res");
  // An empty uid turns into the wildcard level +, which gives a filter instead of one concrete
  // topic.
  EXPECT_EQ(getDoubaoTopic("sauc", "req", ""), "doubao/sauc/+/req");
  EXPECT_EQ(getDoubaoTopic("optimize", "req", ""), "doubao/optimize/+/req");
}

TEST(Topic, ExtractUUID) {
  // A level of 25 or 27 characters, or one starting with 8, gives an empty string; the tildes
  // pass, so characters aren't held to an alphabet.
  const std::pair<const char*, const char*> cases[] = {
      {"doubao/sauc/01ARZ3NDEKTSV4RRFFQ69G5FAV/req", "01ARZ3NDEKTSV4RRFFQ69G5FAV"},
      {"doubao/sauc/81ARZ3NDEKTSV4RRFFQ69G5FAV/req", ""},
      {"doubao/sauc/01ARZ3NDEKTSV4RRFFQ69G5FA/req", ""},
      {"doubao/sauc/01ARZ3NDEKTSV4RRFFQ69G5FAVX/req", ""},
      {"doubao/sauc/7~~~~~~~~~~~~~~~~~~~~~~~~~/req", "7~~~~~~~~~~~~~~~~~~~~~~~~~"},
      {"doubao/sauc", ""},
      {"doubao//01ARZ3NDEKTSV4RRFFQ69G5FAV/req", "01ARZ3NDEKTSV4RRFFQ69G5FAV"},  // empty levels count
      {"/doubao/01ARZ3NDEKTSV4RRFFQ69G5FAV", "01ARZ3NDEKTSV4RRFFQ69G5FAV"},      // the leading empty level counts
  };
  for (const auto& [topic, uid] : cases) EXPECT_EQ(extractUUID(topic), uid) << topic;
}

TEST(Topic, ResponseTopic) {
  // The last level must be exactly req with at least three levels before it; otherwise the result
  // is empty.
  const std::pair<const char*, const char*> cases[] = {
      {"doubao/sauc/X/req", "doubao/sauc/X/res"},
      {"a/b/c/d/req", "a/b/c/d/res"},
      {"doubao/sauc/req", ""},
      {"doubao/sauc/X/REQ", ""},
      {"doubao/sauc/X/req/", ""},
      {"doubao//X/req", "doubao//X/res"},
  };
  for (const auto& [topic, res] : cases) EXPECT_EQ(getResponseTopic(topic), res) << topic;
}

}  // namespace
}  // namespace vask::app
