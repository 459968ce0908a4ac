// The real binary, started in an empty working directory as an operator would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace vask::test {
namespace {

using namespace std::chrono_literals;

// A file that can't be opened gives an empty string, as an empty file does, so comparing the
// result with a record also fails when the file is missing.
std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Process, MissingConfigEndsStartUpWithAFatalRecord) {
  ServerProcess p(std::nullopt);
  ASSERT_EQ(p.waitExit(30s), 1);
  auto lines = p.outputLines();
  // Both records are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(lines.size(), 2u) << p.output();
  // The pattern is anchored at both ends and fixes the order of the members; only the time and the
  // caller may vary.
  std::regex start(R"re(^\{"level":"info","version":"server-1\.0\.5","project":"vask","mode":"prod","debug":false,)re"
                   R"re("time":"[^"]+","caller":"[^"]+:\d+","message":"starting\.\.\."\}$)re");
  EXPECT_TRUE(std::regex_match(lines[0], start)) << lines[0];
  EXPECT_EQ(stringField(lines[1], "level"), "fatal");
  EXPECT_EQ(stringField(lines[1], "error"), "配置文件不存在: ./config/prod.yaml");
  EXPECT_EQ(stringField(lines[1], "message"), "failed to initialize service");
  // The same records in their level files, one file each.
  EXPECT_EQ(readFile(p.dir() + "/logs/fatal.log"), lines[1] + "\n");
  EXPECT_EQ(readFile(p.dir() + "/logs/info.log"), lines[0] + "\n");
  // DEBUG is not set, so no debug file may appear.
  EXPECT_FALSE(std::filesystem::exists(p.dir() + "/logs/debug.log"));
}

TEST(Process, InvalidConfigReportsEveryFailingField) {
  // This is valid YAML without an mqtt5 section and with an empty postgresql one, so the failure
  // comes from validation, not from parsing.
  ServerProcess p(std::string("http:\n  address: \":0\"\npostgresql: {}\n"));
  ASSERT_EQ(p.waitExit(30s), 1);
  auto lines = p.outputLines();
  ASSERT_EQ(lines.size(), 2u) << p.output();
  auto err = stringField(lines[1], "error");
  EXPECT_TRUE(
      err.starts_with("验证配置文件失败: Key: 'Config.Mqtt5.Address' Error:Field validation for 'Address' failed on "
                      "the 'required' tag\n"))
      << err;
  // A second field from another section shows that validation goes on after the first failure.
  EXPECT_NE(
      err.find("Key: 'Config.Postgres.Password' Error:Field validation for 'Password' failed on the 'required' tag"),
      std::string::npos);
}

TEST(Process, BadInputGivesAClearMessageNotACrash) {
  // The literal is split after \x7f because E is a hex digit and would extend the escape. The
  // explicit length keeps the embedded NULs; without it the string would end after seven bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"a list", "- a\n- b\n"},
      {"binary", std::string("\x7f"
                             "ELF\x02\x01\x01\x00\x00\x00\x00\xff\xfe\n\x00\x01",
                             17)},
      {"wrong type", "http: [1, 2]\n"},
  };
  for (const auto& [what, text] : cases) {
    ServerProcess p(text);
    ASSERT_EQ(p.waitExit(30s), 1) << what;
    auto lines = p.outputLines();
    ASSERT_EQ(lines.size(), 2u) << what << ": " << p.output();
    EXPECT_TRUE(stringField(lines[1], "error").starts_with("解析配置文件失败: ")) << what << ": " << lines[1];
  }
}

TEST(Process, DebugSwitchIsExactlyTrue) {
  // The value is neither trimmed nor case-folded: " true" and "TRUE" both leave debug off.
  const std::pair<const char*, const char*> cases[] = {
      {"true", "true"}, {"TRUE", "false"}, {"1", "false"}, {" true", "false"}};
  for (const auto& [value, logged] : cases) {
    // Without a configuration the process ends by itself, yet its first record already carries the
    // debug member.
    ServerProcess p(std::nullopt, {{"DEBUG", value}});
    ASSERT_EQ(p.waitExit(30s), 1);
    auto lines = p.outputLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(field(lines[0], "debug"), logged) << "DEBUG=" << value;
  }
}

}  // namespace
}  // namespace vask::test
