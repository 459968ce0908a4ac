#include "core/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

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
  warn()
      .str("s", "a\"<b>")
      .i64("i", -3)
      .u64("u", 7)
      .f64("f", 0.1)
      .boolean("b", true)
      .dur("d", 1500us)
      .dur("d2", 30s)
      .raw("any", R"({"k":[1]})")
      .err(Error("boom"))
      .msg("the message");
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

// A sink that holds the writer until it is opened, and keeps what it got.
struct GatedSink final : Sink {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> got;
  void write(Level, std::string_view r) override { writeMany(std::array{Record{Level::Info, r}}); }
  void writeMany(std::span<const Record> records) override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    for (const auto& r : records) got.emplace_back(r.text);
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Log, ABackgroundWriterNeverMakesALoggingThreadWaitForItsSinks) {
  auto gated = std::make_shared<GatedSink>();
  {
    auto bg = std::make_shared<BackgroundSink>(std::vector<std::shared_ptr<Sink>>{gated});
    installSinks({bg});
    SetLogLevel(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int n = 0; n < 500; ++n) info().i64("t", t).i64("n", n).msg("m");
      });
    }
    for (auto& th : threads) th.join();  // with the sink still shut
    gated->release();
    flush();
    installSinks({});
  }
  ASSERT_EQ(gated->got.size(), 2000u);
  int next[4] = {};
  for (const auto& line : gated->got) {
    ASSERT_TRUE(line.starts_with("{\"level\":\"info\",\"t\":") && line.ends_with("}\n")) << line;
    int t = line[20] - '0';
    auto n = std::stoi(line.substr(line.find("\"n\":") + 4));
    EXPECT_EQ(n, next[t]++) << "thread " << t << " out of order";
  }
}

TEST(Log, ABackgroundWriterBoundsWhatWaitsForIt) {
  auto gated = std::make_shared<GatedSink>();
  BackgroundSink bg({gated}, 1024);
  std::atomic<int> logged{0};
  std::thread producer([&] {
    const std::string record(100, 'x');
    for (int i = 0; i < 100; ++i) {
      bg.write(Level::Info, record);
      ++logged;
    }
  });
  std::this_thread::sleep_for(100ms);
  // One batch held by the shut sink and about 1 KiB pending: the producer waits for room.
  EXPECT_LT(logged.load(), 100);
  gated->release();
  producer.join();
  bg.flush();
  EXPECT_EQ(gated->got.size(), 100u);
}

// Through the background writer the level files get the same lines, joined into fewer writes.
TEST(Log, ABackgroundWriterKeepsEachLevelFileInOrder) {
  auto dir = freshDir("vask-log-batched");
  {
    auto bg = std::make_shared<BackgroundSink>(
        std::vector<std::shared_ptr<Sink>>{std::make_shared<LevelSplitter>(dir.string())});
    installSinks({bg});
    SetLogLevel(false);
    for (int n = 0; n < 300; ++n) {
      info().i64("n", n).msg("i");
      if (n % 3 == 0) warn().i64("n", n).msg("w");
    }
    flush();
    installSinks({});
  }
  auto lines = [](const std::string& text) {
    std::vector<int> ns;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) ns.push_back(std::stoi(l.substr(l.find("\"n\":") + 4)));
    return ns;
  };
  std::vector<int> info, warn;
  for (int n = 0; n < 300; ++n) {
    info.push_back(n);
    if (n % 3 == 0) warn.push_back(n);
  }
  EXPECT_EQ(lines(readAll(dir / "info.log")), info);
  EXPECT_EQ(lines(readAll(dir / "warn.log")), warn);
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
