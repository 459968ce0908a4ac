// A stand-in for the Ark bots chat-completion API: the scriptable HTTP peer, answering every
// request with completion("ok") until told otherwise.
//
// Thread-safe: the server runs on a thread of its own; every method may be called from any thread.
#pragma once

#include <string>

#include "support/fake_http.hpp"

namespace vask::test {

class FakeArk : public FakeHTTP {
 public:
  FakeArk();

  // A 200 answer with one choice whose message content is `content`.
  static Reply completion(const std::string& content, const std::string& id = "chatcmpl-fake-1");
};

}  // namespace vask::test
