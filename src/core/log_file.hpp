// Log files: a size-rotating file writer and the splitter that routes a record to the file of
// its level.
//
// A `RotatingFile` opens its file at the first write. Before a write that would make the file
// larger than `maxSize`, the file is renamed to "<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm>.log" and a
// fresh file is started; rotated files are then gzip-compressed in the background and pruned to
// the newest `maxBackups` and to `maxAge`. Writes are serialised per file, so lines never mix.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"

namespace vask::log {

struct RotationOptions {
  std::int64_t maxSize = 10 * 1024 * 1024;  // bytes
  int maxBackups = 30;
  std::chrono::hours maxAge{30 * 24};
  bool compress = true;
};

class RotatingFile {
 public:
  RotatingFile(std::string path, RotationOptions opts = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status write(std::string_view data);
  const std::string& path() const { return path_; }

  // Blocks until the background compression and pruning queued so far has finished (tests).
  static void waitForBackgroundWork();

 private:
  Status openExistingOrNew(std::size_t writeLen);
  Status openNew();
  Status rotate();

  std::string path_;
  RotationOptions opts_;
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// Routes a record to exactly one file: panic (and no level, or anything above panic), fatal,
// error, warn, info, debug, trace. A level below trace is dropped and reported as written.
class LevelSplitter final : public Sink {
 public:
  LevelSplitter(const std::string& directory, RotationOptions opts = {});

  Status WriteLevel(Level level, std::string_view record);
  Status Write(std::string_view record) { return WriteLevel(Level::Info, record); }

  void write(Level level, std::string_view record) override;
  // The records of each level joined into writes of at most 64 KiB, in order within each file.
  void writeMany(std::span<const Record> records) override;

 private:
  // The index of a level's file in writers_; -1 for a level below trace (dropped).
  static int fileOf(Level level);
  // panicWriter, fatalWriter, errorWriter, warnWriter, infoWriter, debugWriter, traceWriter
  std::array<std::unique_ptr<RotatingFile>, 7> writers_;
};

}  // namespace vask::log
