#include "core/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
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

// Memory stays bounded when the sinks stall, and no thread that logs waits for them: a record
// that does not fit is dropped and counted, and the writer reports the count once it moves again.
TEST(Log, ABackgroundWriterDropsAndCountsWhatDoesNotFit) {
  auto gated = std::make_shared<GatedSink>();
  const std::string record(100, 'x');
  const auto droppedBefore = droppedRecords();
  {
    BackgroundSink bg({gated}, 1024);
    std::promise<void> wrote;
    std::thread producer([&] {
      for (int i = 0; i < 100; ++i) bg.write(Level::Info, record + "\n");
      wrote.set_value();
    });
    const bool neverWaited = wrote.get_future().wait_for(30s) == std::future_status::ready;  // the sink still shut
    gated->release();
    producer.join();
    bg.flush();
    ASSERT_TRUE(neverWaited) << "a thread that logs waited for the stuck sink";
  }
  // The loss is reported with the batch the writer takes after it (once or more often, as the
  // writer took batches while the records came), after the records that did fit.
  ASSERT_FALSE(gated->got.empty());
  EXPECT_TRUE(gated->got.back().starts_with("{\"level\":\"warn\",\"dropped\":")) << gated->got.back();
  int kept = 0, dropped = 0;
  for (const auto& line : gated->got) {
    if (line == record + "\n") {
      ++kept;
      continue;
    }
    ASSERT_TRUE(line.starts_with("{\"level\":\"warn\",\"dropped\":")) << line;
    EXPECT_NE(line.find("\"message\":\"log records dropped\""), std::string::npos) << line;
    dropped += std::stoi(line.substr(line.find("\"dropped\":") + 10));
  }
  EXPECT_EQ(kept + dropped, 100);
  // What waited was at most the bound, twice (the batch the writer held when the sink shut).
  EXPECT_GE(dropped, 100 - 2 * 11);
  EXPECT_EQ(droppedRecords() - droppedBefore, static_cast<std::uint64_t>(dropped));
}

// One record a period of one kind, the first field saying how many were held back since the
// last.
TEST(Log, AThrottleWritesOneRecordAPeriodWithTheCountHeldBack) {
  test::LogCapture cap;
  Throttle hourly(1h);
  for (int i = 0; i < 5; ++i) hourly.warn().i64("n", i).msg("stale chunk");
  auto recs = cap.withMessage("stale chunk");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].starts_with("{\"level\":\"warn\",\"suppressed\":0,\"n\":0,")) << recs[0];

  // After a period the next one is written, with the count of those held back meanwhile; every
  // call is either written or counted, however the calls fall into periods.
  Throttle brief(20ms);
  for (int i = 0; i < 10; ++i) brief.warn().msg("burst");
  std::this_thread::sleep_for(30ms);
  brief.warn().msg("burst");
  recs = cap.withMessage("burst");
  ASSERT_GE(recs.size(), 2u);
  std::uint64_t total = 0;
  for (const auto& r : recs) total += 1 + std::stoull(r.substr(r.find("\"suppressed\":") + 13));
  EXPECT_EQ(total, 11u);

  // Below the global level nothing is written or counted.
  Throttle quiet(1h);
  SetLogLevel(false);
  quiet.debug().msg("detail");
  std::uint64_t held = 99;
  EXPECT_TRUE(quiet.allow(held));
  EXPECT_EQ(held, 0u);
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
