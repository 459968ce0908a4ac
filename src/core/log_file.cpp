/*
 * Routes log records by level into one file per level and rotates each file by size. Writing
 * happens on the caller's thread under the file's own mutex: a write opens the file on first use
 * or moves a full one aside under a time-stamped name, then appends. Each successful rotation
 * queues a job for a single shared background thread, which finds the rotated files again by their
 * names, deletes surplus and old ones and gzips the rest. Because those names carry the state, the
 * code that builds them and the code that parses them must agree. Failures in the background work,
 * and in the sink methods that return nothing, are reported on standard error.
 */
#include "core/log_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace vask::log {
namespace {

std::string errnoText(int e) {
  return std::strerror(e);
}

// "/var/log/info.log" gives "/var/log", "/info.log" gives "/" and a bare "info.log" gives ".", so
// the result can be passed to opendir and mkdir as it is.
std::string dirOf(const std::string& path) {
  auto p = path.rfind('/');
  if (p == std::string::npos) return ".";
  return p == 0 ? "/" : path.substr(0, p);
}

std::string baseOf(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// "info.log" -> ("info-", ".log")
std::pair<std::string, std::string> prefixAndExt(const std::string& path) {
  auto base = baseOf(path);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return {base + "-", ""};
  return {base.substr(0, dot) + "-", base.substr(dot)};
}

// Shared by strftime in backupName and strptime in backupTime, so a change here makes files
// rotated earlier unrecognizable to the pruning. The fields have fixed width and run from year to
// second, so names sort by time.
constexpr const char* kStampFormat = "%Y-%m-%dT%H-%M-%S";

std::string backupName(const std::string& path, std::chrono::system_clock::time_point now) {
  auto [prefix, ext] = prefixAndExt(path);
  auto secs = std::chrono::system_clock::to_time_t(now);
  // The part below a second, which strftime cannot print: 1500 ms after the epoch gives secs 1 and
  // ms 500, hence "info-1970-01-01T00-00-01.500.log". The stamp is UTC, and backupTime reads it
  // back with timegm.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  auto n = std::strftime(buf, sizeof buf, kStampFormat, &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03lld", static_cast<long long>(ms));
  return dirOf(path) + "/" + prefix + buf + ext;
}

// Rotated-file time from its name, or nothing when the name is not a rotated file of `path`.
std::optional<std::time_t> backupTime(const std::string& name, const std::string& prefix, const std::string& ext) {
  std::string stamp;
  if (name.size() > prefix.size() + ext.size() && name.starts_with(prefix)) {
    if (name.ends_with(ext)) {
      stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    } else if (name.ends_with(ext + ".gz")) {
      stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size() - 3);
    }
  }
  // The date and time take 19 characters, the dot and milliseconds 4.
  // "info-2024-01-02T03-04-05.678.log" has 32 characters; less 5 for "info-" and 4 for ".log", 23
  // remain. The live "info.log" lacks the "info-" prefix, so its stamp stays empty and it is not
  // taken for a rotated file.
  if (stamp.size() != 23) return std::nullopt;  // 2006-01-02T15-04-05.000
  std::tm tm{};
  auto* end = ::strptime(stamp.c_str(), kStampFormat, &tm);
  // strptime must stop exactly at the dot. The milliseconds are left out of the result, which is
  // why the sort in mill falls back to the name.
  if (!end || *end != '.') return std::nullopt;
  return ::timegm(&tm);
}

// Replaces `src` with `src`.gz. The source is unlinked last, after the compressed file has been
// closed without error; on a failure during compression the partial .gz goes and the source stays
// for the next run.
Status gzipFile(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open " + src + ": " + errnoText(errno));
  struct stat st {};
  ::fstat(in, &st);
  auto dst = src + ".gz";
  int outFd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (outFd < 0) {
    // Saved first, as close may overwrite errno.
    auto e = errno;
    ::close(in);
    return fail("open " + dst + ": " + errnoText(e));
  }
  gzFile gz = ::gzdopen(outFd, "wb");
  bool okWrite = gz != nullptr;
  char buf[64 * 1024];
  while (okWrite) {
    auto n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      okWrite = n == 0;
      break;
    }
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != n) okWrite = false;
  }
  if (gz) {
    // gzclose writes out what zlib still buffers, so its result decides success as much as the
    // writes do. It also closes outFd, which is closed by hand only when gzdopen gave no handle.
    if (::gzclose(gz) != Z_OK) okWrite = false;
  } else {
    ::close(outFd);
  }
  ::close(in);
  if (!okWrite) {
    ::unlink(dst.c_str());
    return fail("compress " + src + " failed");
  }
  ::unlink(src.c_str());
  return ok();
}

// Compresses and prunes the rotated files of one log file.
void mill(const std::string& path, const RotationOptions& opts) {
  auto [prefix, ext] = prefixAndExt(path);
  auto dir = dirOf(path);
  struct Backup {
    std::string name;
    std::time_t at;
  };
  std::vector<Backup> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (auto t = backupTime(name, prefix, ext)) files.push_back({name, *t});
    }
    ::closedir(d);
  }
  // Newest first; the name breaks ties (it carries the milliseconds).
  std::sort(files.begin(), files.end(),
            [](const Backup& a, const Backup& b) { return a.at != b.at ? a.at > b.at : a.name > b.name; });

  std::vector<Backup> keep;
  // With maxBackups 2 and, newest first, c.log.gz, c.log, b.log, a.log, the first three are kept
  // because c counts once; a is the third distinct name and is deleted. Zero turns the limit off.
  if (opts.maxBackups > 0 && static_cast<int>(files.size()) > opts.maxBackups) {
    std::vector<std::string> preserved;  // a file and its .gz count once
    for (auto& f : files) {
      auto plain = f.name.ends_with(".gz") ? f.name.substr(0, f.name.size() - 3) : f.name;
      if (std::find(preserved.begin(), preserved.end(), plain) == preserved.end()) preserved.push_back(plain);
      if (static_cast<int>(preserved.size()) > opts.maxBackups) {
        ::unlink((dir + "/" + f.name).c_str());
      } else {
        keep.push_back(f);
      }
    }
    files.swap(keep);
    keep.clear();
  }
  if (opts.maxAge.count() > 0) {
    auto cutoff = std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(opts.maxAge).count();
    for (auto& f : files) {
      if (f.at < cutoff) {
        ::unlink((dir + "/" + f.name).c_str());
      } else {
        keep.push_back(f);
      }
    }
    files.swap(keep);
  }
  // Runs after both prunings, so no time goes into compressing a file about to be deleted.
  if (opts.compress) {
    for (auto& f : files) {
      if (f.name.ends_with(".gz")) continue;
      if (auto st = gzipFile(dir + "/" + f.name); !st) {
        auto line = "log: " + st.error().text() + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
      }
    }
  }
}

// One background thread compresses and prunes rotated files for every writer, in order.
class Mill {
 public:
  static Mill& instance() {
    static Mill* m = new Mill();  // never destroyed: a rotation may happen during exit
    return *m;
  }
  void post(std::function<void()> job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    ++queued_;
    cv_.notify_all();
  }
  // Waits for the jobs queued before the call, not for later ones. Comparing counters is enough
  // because one thread runs the jobs in the order they were posted.
  void wait() {
    std::unique_lock lk(mu_);
    auto target = queued_;
    doneCv_.wait(lk, [&] { return finished_ >= target; });
  }

 private:
  Mill() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked, so a writer that rotates can post without waiting for a compression
      // to end.
      lk.unlock();
      job();
      lk.lock();
      ++finished_;
      doneCv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t queued_ = 0, finished_ = 0;
};

// Goes straight to standard error: a log record about the failure could be routed back to the very
// file that failed.
void reportWriteFailure(const std::string& path, const std::string& why) {
  auto line = "log: write to " + path + " failed: " + why + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotationOptions opts) : path_(std::move(path)), opts_(opts) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::waitForBackgroundWork() {
  Mill::instance().wait();
}

Status RotatingFile::write(std::string_view data) {
  std::lock_guard lk(mu_);
  auto len = static_cast<std::int64_t>(data.size());
  if (len > opts_.maxSize) {
    return fail("write length " + std::to_string(len) + " exceeds maximum file size " + std::to_string(opts_.maxSize));
  }
  if (fd_ < 0) {
    // The file is opened by the first write, so a level that never logs creates no file.
    if (auto st = openExistingOrNew(data.size()); !st) return st;
  } else if (size_ + len > opts_.maxSize) {
    if (auto st = rotate(); !st) return st;
  }
  std::string_view rest = data;
  while (!rest.empty()) {
    auto n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    // Counted per partial write, so size_ still covers what reached the file if a later part
    // fails.
    size_ += n;
  }
  return ok();
}

Status RotatingFile::openExistingOrNew(std::size_t writeLen) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return openNew();
  // Reaching the limit exactly already rotates here, whereas write lets an open file fill up to
  // it: with a limit of 100, 90 bytes plus 10 rotate here but not there.
  if (st.st_size + static_cast<std::int64_t>(writeLen) >= opts_.maxSize) return rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return ok();
}

Status RotatingFile::openNew() {
  ::mkdir(dirOf(path_).c_str(), 0755);
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // The new file takes over the permissions of the one moved aside.
    mode = st.st_mode & 0777;
    auto backup = backupName(path_, std::chrono::system_clock::now());
    if (::rename(path_.c_str(), backup.c_str()) != 0) return fail("can't rename log file: " + errnoText(errno));
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("can't open new logfile: " + errnoText(errno));
  fd_ = fd;
  size_ = 0;
  return ok();
}

Status RotatingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If openNew fails below, the negative descriptor makes the next write try to open the file
    // again instead of using a closed one.
    fd_ = -1;
  }
  if (auto st = openNew(); !st) return st;
  // The job gets copies, since it may run after this object is gone.
  auto path = path_;
  auto opts = opts_;
  Mill::instance().post([path, opts] { mill(path, opts); });
  return ok();
}

LevelSplitter::LevelSplitter(const std::string& directory, RotationOptions opts) {
  // The order must match the indexes returned by fileOf.
  static constexpr const char* kNames[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < writers_.size(); ++i) {
    writers_[i] = std::make_unique<RotatingFile>(directory + "/" + kNames[i] + ".log", opts);
  }
}

int LevelSplitter::fileOf(Level level) {
  switch (level) {
    case Level::Trace: return 6;
    case Level::Debug: return 5;
    case Level::Info: return 4;
    case Level::Warn: return 3;
    case Level::Error: return 2;
    case Level::Fatal: return 1;
    default:
      if (static_cast<int>(level) < static_cast<int>(Level::Trace)) return -1;
      return 0;  // panic, no level, anything above panic
  }
}

Status LevelSplitter::WriteLevel(Level level, std::string_view record) {
  const int i = fileOf(level);
  return i < 0 ? ok() : writers_[static_cast<std::size_t>(i)]->write(record);
}

// Gathers the records of each file and writes them in blocks, so a batch costs few system calls.
// Order is kept within a file, though not between files.
void LevelSplitter::writeMany(std::span<const Record> records) {
  constexpr std::size_t kJoined = 64 * 1024;
  std::array<std::string, 7> joined;
  std::array<Level, 7> levelOf{};
  auto put = [&](std::size_t i) {
    if (joined[i].empty()) return;
    if (auto st = writers_[i]->write(joined[i]); !st) {
      reportWriteFailure(std::string(levelName(levelOf[i])) + ".log", st.error().text());
    }
    joined[i].clear();
  };
  for (const auto& r : records) {
    const int file = fileOf(r.level);
    if (file < 0) continue;
    const auto i = static_cast<std::size_t>(file);
    levelOf[i] = r.level;
    // With 65,000 bytes gathered, a record of 600 would pass 65,536, so the block is written
    // first. A record larger than the block size is still taken whole, since the check comes
    // before the append.
    if (joined[i].size() + r.text.size() > kJoined) put(i);
    joined[i].append(r.text);
  }
  for (std::size_t i = 0; i < joined.size(); ++i) put(i);
}

void LevelSplitter::write(Level level, std::string_view record) {
  if (auto st = WriteLevel(level, record); !st) {
    // Which file: the route above is cheap to repeat only for the report.
    reportWriteFailure(std::string(levelName(level)) + ".log", st.error().text());
  }
}

}  // namespace vask::log
