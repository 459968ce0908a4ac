#include "core/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/log_file.hpp"
#include "support/log_capture.hpp"

namespace vask::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path freshDir(const char* name) {
  auto d = fs::temp_directory_path() / name;
  fs::remove_all(d);
  return d;
}

TEST(Log, RecordFormatForEveryFieldType) {
  test::LogCapture cap(Level::Debug);
  int line = __LINE__ + 1;
  warn().str("s", "a\"<b>").i64("i", -3).u64("u", 7).f64("f", 0.1).boolean("b", true).dur("d", 1500us).dur("d2", 30s)
      .raw("any", R"({"k":[1]})").err(Error("boom")).msg("the message");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex re(
      R"re(^\{"level":"warn","s":"a\\"<b>","i":-3,"u":7,"f":0.1,"b":true,"d":1.5,"d2":30000,"any":\{"k":\[1\]\},)re"
      R"re("error":"boom","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re"
      R"re("caller":"tests/core/log_test.cpp:(\d+)","message":"the message"\}$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
  EXPECT_EQ(std::stoi(m[2]), line);
}

TEST(Log, RecordsBelowTheLevelAreNotBuiltAndAnEmptyMessageIsLeftOut) {
  test::LogCapture cap(Level::Info);
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  debug().str("v", "x").msg("hidden");
  if (enabled(Level::Debug)) debug().str("v", expensive()).msg("hidden");
  info().msg("");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(lines[0].find("\"message\""), std::string::npos);
}

TEST(Log, EachRecordLandsInTheFileOfItsLevelOnly) {
  auto dir = freshDir("vask-log-levels");
  {
    LevelSplitter split(dir.string());
    installSinks({std::shared_ptr<Sink>(&split, [](Sink*) {})});
    SetLogLevel(false);
    debug().msg("d");
    info().msg("i");
    warn().msg("w");
    error().msg("e");
    installSinks({});
    EXPECT_TRUE(split.WriteLevel(Level::None, "{\"no level\"}\n"));
    EXPECT_TRUE(split.WriteLevel(static_cast<Level>(-5), "dropped\n"));
    EXPECT_TRUE(split.Write("{\"plain write\"}\n"));
  }
  EXPECT_FALSE(fs::exists(dir / "debug.log"));
  EXPECT_FALSE(fs::exists(dir / "trace.log"));
  auto warnLog = readAll(dir / "warn.log");
  EXPECT_NE(warnLog.find("\"message\":\"w\""), std::string::npos);
  EXPECT_EQ(std::count(warnLog.begin(), warnLog.end(), '\n'), 1);
  EXPECT_EQ(readAll(dir / "info.log").find("\"w\""), std::string::npos);
  EXPECT_NE(readAll(dir / "info.log").find("plain write"), std::string::npos);
  EXPECT_EQ(readAll(dir / "error.log").find("\"w\""), std::string::npos);
  EXPECT_EQ(readAll(dir / "panic.log"), "{\"no level\"}\n");
  fs::remove_all(dir);
}

TEST(Log, RotationCompressesAndPrunes) {
  auto dir = freshDir("vask-log-rotate");
  fs::create_directories(dir);
  // An old rotated file beyond the age limit, and more rotations than the count limit.
  std::ofstream(dir / "info-2001-01-01T00-00-00.000.log.gz") << "old";
  RotationOptions opts;
  opts.maxSize = 100;
  opts.maxBackups = 3;
  RotatingFile f((dir / "info.log").string(), opts);
  std::string record(60, 'x');
  record.back() = '\n';
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(f.write(record));
    std::this_thread::sleep_for(3ms);  // distinct millisecond stamps
  }
  RotatingFile::waitForBackgroundWork();
  EXPECT_FALSE(f.write(std::string(101, 'y')));  // larger than the file limit
  std::vector<std::string> rotated;
  std::regex name(R"(info-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  for (auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n == "info.log") continue;
    EXPECT_TRUE(std::regex_match(n, name)) << n;
    rotated.push_back(n);
  }
  EXPECT_EQ(rotated.size(), 3u);  // five rotations, the newest three kept, the 2001 file gone
  EXPECT_EQ(readAll(dir / "info.log"), record);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vask::log
