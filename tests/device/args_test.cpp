#include "device/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::device {
namespace {

using namespace std::chrono_literals;

Result<Invocation> parse(std::vector<std::string_view> args) {
  return parseArgs(args);
}

TEST(Args, RefusedCommandLines) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "no command given (try --help)"},
      {{"fly"}, "unknown command \"fly\" (try --help)"},
      {{"--verbose"}, "unknown option --verbose (try --help)"},
      {{"register"}, "register: --server is required"},
      {{"register", "--server"}, "register: --server needs a value"},
      {{"register", "--server="}, "register: --server needs a value"},
      {{"register", "--server", "ftp://h"}, "register: --server: invalid URL \"ftp://h\": want http:// or https://"},
      {{"register", "--server", "http://h/a b"},
       "register: --server: invalid URL \"http://h/a b\": spaces or control characters"},
      {{"register", "--server", "http://h\r\nX: y"},
       "register: --server: invalid URL \"http://h\\r\\nX: y\": spaces or control characters"},
      {{"register", "--server", "http:///v1"}, "register: --server: invalid URL \"http:///v1\": no host"},
      {{"register", "--server", "http://h", "extra"}, "register: unexpected argument \"extra\""},
      {{"register", "--server", "http://h", "--force=yes"}, "register: --force takes no value"},
      {{"optimize"}, "optimize: missing TEXT"},
      {{"optimize", "a", "b"}, "optimize: unexpected argument \"b\""},
      {{"optimize", "--fast", "a"}, "optimize: unknown option --fast"},
      {{"optimize", "--env", "prod/x", "a"}, "optimize: --env: invalid run mode \"prod/x\" (letters, digits, - and _)"},
      {{"speak", "--timeout", "0", "f.wav"}, "speak: --timeout: invalid duration \"0\" (use e.g. 10, 10s, 500ms, 2m)"},
      {{"speak", "--timeout", "5h", "f.wav"},
       "speak: --timeout: invalid duration \"5h\" (use e.g. 10, 10s, 500ms, 2m)"},
      {{"speak", "--timeout", "-1", "f.wav"},
       "speak: --timeout: invalid duration \"-1\" (use e.g. 10, 10s, 500ms, 2m)"},
      {{"speak", "--broker", "localhost", "f.wav"}, "speak: --broker: invalid address \"localhost\": want HOST:PORT"},
      {{"speak", "--broker", "h:70000", "f.wav"}, "speak: --broker: invalid address \"h:70000\": want HOST:PORT"},
      {{"speak", "--broker", "u@h:1", "f.wav"}, "speak: --broker: invalid address \"u@h:1\": want HOST:PORT"},
      {{"pc-login", "--identity", "x", "--server", "http://h"}, "pc-login: unknown option --identity"},
      {{"confirm"}, "confirm: missing LOGIN_ID"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(Args, AcceptedCommandLines) {
  auto r = parse({"register", "--server=http://127.0.0.1:8080/", "--broker", "[::1]:1883", "--force", "--timeout",
                  "500ms", "--identity", "/tmp/id.json"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->command, "register");
  EXPECT_EQ(r->server, "http://127.0.0.1:8080");  // trailing slash dropped: paths are appended
  EXPECT_EQ(r->broker, "[::1]:1883");
  EXPECT_TRUE(r->force);
  EXPECT_EQ(r->timeout, 500ms);
  EXPECT_EQ(r->identity, "/tmp/id.json");

  // "--" lets a text start with a dash; options may follow the argument.
  r = parse({"optimize", "--", "-rewrite me"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->argument, "-rewrite me");
  EXPECT_EQ(r->timeout, kDefaultTimeout);
  r = parse({"speak", "f.pcm", "--raw", "--fast", "--timeout", "2m", "--env", "test"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->raw && r->fast);
  EXPECT_EQ(r->timeout, 120s);
  EXPECT_EQ(r->env, "test");

  // Help wins over missing arguments, for the program and for each command.
  r = parse({"speak", "--help"});
  ASSERT_TRUE(r && r->help);
  EXPECT_EQ(r->command, "speak");
  r = parse({"--help"});
  ASSERT_TRUE(r && r->help);
  EXPECT_TRUE(r->command.empty());
  EXPECT_NE(helpText("speak").find("usage: vask-device speak [options] FILE"), std::string::npos);
  EXPECT_NE(helpText("").find("pc-login"), std::string::npos);
}

}  // namespace
}  // namespace vask::device
