/*
 * Builds chat-completion answers as JSON and installs one with the content "ok" as the base
 * server's default reply.
 */
#include "support/fake_ark.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace vask::test {

FakeArk::FakeArk() : FakeHTTP(completion("ok")) {}

FakeArk::Reply FakeArk::completion(const std::string& content, const std::string& id) {
  boost::json::value v = {
      {"id", id},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "bot-model"},
      {"choices", boost::json::array{boost::json::object{
                      {"finish_reason", "stop"},
                      {"index", 0},
                      {"message", boost::json::object{{"role", "assistant"}, {"content", content}}},
                  }}},
  };
  // Status 200 and the JSON content type come from the defaults of Reply, so just the body needs
  // setting.
  Reply r;
  r.body = boost::json::serialize(v);
  return r;
}

}  // namespace vask::test
