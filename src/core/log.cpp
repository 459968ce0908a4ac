#include "core/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "core/log_file.hpp"

namespace vask::log {
namespace {

// Writes the whole buffer to a file descriptor, retrying short writes.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

class StdoutSink final : public Sink {
 public:
  void write(Level, std::string_view record) override {
    std::lock_guard lk(mu_);
    writeAll(STDOUT_FILENO, record);
  }
  // One write for a run of records that lie back to back in memory (a writer's batch does).
  void writeMany(std::span<const Record> records) override {
    std::lock_guard lk(mu_);
    std::size_t i = 0;
    while (i < records.size()) {
      const char* begin = records[i].text.data();
      std::size_t len = records[i].text.size();
      for (++i; i < records.size() && records[i].text.data() == begin + len; ++i) len += records[i].text.size();
      writeAll(STDOUT_FILENO, std::string_view(begin, len));
    }
  }

 private:
  std::mutex mu_;
};

struct Logger {
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Loggers are never freed: a record in flight on another thread may still use the old one.
std::atomic<Logger*> g_logger{new Logger{{std::make_shared<StdoutSink>()}}};

// Replaced loggers stay reachable: a record in flight on another thread may still use one.
void install(Logger* l) {
  static std::mutex mu;
  static auto* retired = new std::vector<Logger*>();  // never destroyed, like the loggers
  std::lock_guard lk(mu);
  retired->push_back(g_logger.exchange(l, std::memory_order_acq_rel));
}

// Record buffers are reused per thread; a record built while another is open on the same thread
// (a field computed by code that logs) gets a buffer of its own.
struct BufferPool {
  std::vector<std::unique_ptr<std::string>> free;
  ~BufferPool() = default;
};
thread_local BufferPool t_pool;

std::string* acquire() {
  if (!t_pool.free.empty()) {
    auto* b = t_pool.free.back().release();
    t_pool.free.pop_back();
    b->clear();
    return b;
  }
  auto* b = new std::string();
  b->reserve(512);
  return b;
}

void release(std::string* b) {
  if (b->capacity() > 64 * 1024) {
    delete b;  // do not keep a huge buffer around after one large record
    return;
  }
  t_pool.free.emplace_back(b);
}

// RFC 3339 local time to whole seconds, cached per thread for the current second.
void appendTime(std::string& out) {
  thread_local std::time_t cachedSec = -1;
  thread_local char cached[40];
  thread_local std::size_t cachedLen = 0;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cachedSec) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    auto n = std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cached[n++] = 'Z';
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      n += static_cast<std::size_t>(
          std::snprintf(cached + n, sizeof cached - n, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60));
    }
    cachedLen = n;
    cachedSec = now;
  }
  out.append(cached, cachedLen);
}

// Shortest decimal form; exponent form below 1e-6 and from 1e21 on; NaN and infinities as text.
void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  char buf[40];
  auto a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

std::string_view levelName(Level l) noexcept {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
    case Level::None: return "";
  }
  return "";
}

void setLevel(Level l) noexcept {
  detail::globalLevel.store(static_cast<std::int8_t>(l), std::memory_order_relaxed);
}
Level level() noexcept {
  return static_cast<Level>(detail::globalLevel.load(std::memory_order_relaxed));
}
void SetLogLevel(bool debug) noexcept {
  setLevel(debug ? Level::Debug : Level::Info);
}

void InitLog(const std::string& directory) {
  // A failure here is not fatal: writes to the level files then fail and are reported on
  // standard error, while the records still reach standard output.
  std::string path;
  for (std::size_t i = 0; i <= directory.size(); ++i) {
    if (i == directory.size() || (directory[i] == '/' && i > 0)) {
      path = directory.substr(0, i);
      ::mkdir(path.c_str(), 0755);
    }
  }
  std::vector<std::shared_ptr<Sink>> sinks{std::make_shared<LevelSplitter>(directory), std::make_shared<StdoutSink>()};
  install(new Logger{{std::make_shared<BackgroundSink>(std::move(sinks))}});
}

void installSinks(std::vector<std::shared_ptr<Sink>> sinks) {
  install(new Logger{std::move(sinks)});
}

void flush() {
  for (auto& s : g_logger.load(std::memory_order_acquire)->sinks) s->flush();
}

namespace {
std::atomic<std::uint64_t> gDropped{0};
}  // namespace

std::uint64_t droppedRecords() noexcept {
  return gDropped.load(std::memory_order_relaxed);
}

std::string clip(std::string_view value, std::size_t max) {
  if (value.size() <= max) return std::string(value);
  std::size_t keep = max;
  // Back up to the first byte of a character (at most three continuation bytes).
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80; ++i) --keep;
  std::string out(value.substr(0, keep));
  out.append("...[+").append(std::to_string(value.size() - keep)).append(" bytes]");
  return out;
}

Event Throttle::at(Level level, const std::source_location& loc) {
  if (!enabled(level)) return Event();
  std::uint64_t held = 0;
  if (!allow(held)) return Event();
  Event e = Event::start(level, loc);
  e.u64("suppressed", held);
  return e;
}

bool Throttle::allow(std::uint64_t& suppressed) noexcept {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  auto due = next_.load(std::memory_order_relaxed);
  if (now >= due && next_.compare_exchange_strong(due, now + period_, std::memory_order_relaxed)) {
    suppressed = suppressed_.exchange(0, std::memory_order_relaxed);
    return true;
  }
  suppressed_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

struct BackgroundSink::State {
  State(std::vector<std::shared_ptr<Sink>> s, std::size_t max) : sinks(std::move(s)), maxPending(max) {}

  struct Entry {
    Level level;
    std::uint32_t offset;
    std::uint32_t size;
  };
  struct Batch {
    std::string bytes;
    std::vector<Entry> entries;
  };

  const std::vector<std::shared_ptr<Sink>> sinks;
  const std::size_t maxPending;

  std::mutex mu;
  std::condition_variable wake;     // the writer: something is pending, or stop
  std::condition_variable written;  // a fatal record and flush: room again, or a batch written
  Batch pending;
  std::uint64_t appended = 0;  // records appended so far
  std::uint64_t done = 0;      // records written so far
  std::uint64_t dropped = 0;   // records dropped since the writer last reported them
  bool stop = false;

  void run() {
    Batch batch;
    std::vector<Record> records;
    std::string notice;
    std::unique_lock lk(mu);
    for (;;) {
      wake.wait(lk, [&] { return !pending.entries.empty() || dropped > 0 || stop; });
      if (pending.entries.empty() && dropped == 0) return;
      std::swap(batch, pending);
      const auto lost = std::exchange(dropped, 0);
      const auto upTo = appended;
      written.notify_all();  // the buffer is empty again
      lk.unlock();
      records.clear();
      for (const auto& e : batch.entries) {
        records.push_back(Record{e.level, std::string_view(batch.bytes).substr(e.offset, e.size)});
      }
      if (lost > 0) {
        // After the records that did fit: the loss happened after them.
        notice =
            Event::start(Level::Warn, std::source_location::current()).u64("dropped", lost).line("log records dropped");
        records.push_back(Record{Level::Warn, notice});
      }
      for (const auto& sink : sinks) sink->writeMany(records);
      batch.bytes.clear();
      batch.entries.clear();
      if (batch.bytes.capacity() > maxPending) batch = Batch{};  // after a burst, give the memory back
      lk.lock();
      done = upTo;
      written.notify_all();
    }
  }
};

BackgroundSink::BackgroundSink(std::vector<std::shared_ptr<Sink>> sinks, std::size_t maxPending)
    : state_(std::make_shared<State>(std::move(sinks), maxPending)) {
  std::thread([st = state_] {
    ::pthread_setname_np(::pthread_self(), "log-writer");
    st->run();
  }).detach();
}

BackgroundSink::~BackgroundSink() {
  flush();
  std::lock_guard lk(state_->mu);
  state_->stop = true;
  state_->wake.notify_one();
}

void BackgroundSink::write(Level level, std::string_view record) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  if (s.pending.bytes.size() >= s.maxPending) {
    if (level != Level::Fatal) {
      const bool first = s.dropped++ == 0;
      gDropped.fetch_add(1, std::memory_order_relaxed);
      lk.unlock();
      if (first) s.wake.notify_one();
      return;
    }
    s.written.wait(lk, [&] { return s.pending.bytes.size() < s.maxPending; });
  }
  const bool first = s.pending.entries.empty();
  s.pending.entries.push_back(State::Entry{level, static_cast<std::uint32_t>(s.pending.bytes.size()),
                                           static_cast<std::uint32_t>(record.size())});
  s.pending.bytes.append(record);
  ++s.appended;
  lk.unlock();
  if (first) s.wake.notify_one();
}

void BackgroundSink::flush() {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  const auto target = s.appended;
  s.written.wait(lk, [&] { return s.done >= target; });
  lk.unlock();
  for (const auto& sink : s.sinks) sink->flush();
}

Event Event::start(Level level, const std::source_location& loc) {
  Event e;
  e.buf_ = acquire();
  e.level_ = level;
  e.loc_ = loc;
  e.buf_->push_back('{');
  if (level != Level::None) {
    e.buf_->append("\"level\":\"");
    e.buf_->append(levelName(level));
    e.buf_->push_back('"');
  }
  return e;
}

Event::~Event() {
  if (buf_) release(buf_);
}

void Event::key(std::string_view k) {
  if (buf_->size() > 1) buf_->push_back(',');
  json::appendEscaped(*buf_, k, false);
  buf_->push_back(':');
}

Event& Event::addStr(std::string_view k, std::string_view v) {
  key(k);
  json::appendEscaped(*buf_, v, false);
  return *this;
}

Event& Event::addI64(std::string_view k, std::int64_t v) {
  key(k);
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  buf_->append(b, r.ptr);
  return *this;
}

Event& Event::addU64(std::string_view k, std::uint64_t v) {
  key(k);
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  buf_->append(b, r.ptr);
  return *this;
}

Event& Event::addF64(std::string_view k, double v) {
  key(k);
  appendFloat(*buf_, v);
  return *this;
}

Event& Event::addBool(std::string_view k, bool v) {
  key(k);
  buf_->append(v ? "true" : "false");
  return *this;
}

Event& Event::addDur(std::string_view k, std::int64_t ns) {
  key(k);
  appendFloat(*buf_, static_cast<double>(ns) / 1e6);
  return *this;
}

Event& Event::addRaw(std::string_view k, std::string_view json) {
  key(k);
  buf_->append(json);
  return *this;
}

void Event::finish(std::string_view message) {
  auto& b = *buf_;
  key("time");
  b.push_back('"');
  appendTime(b);
  b.push_back('"');
  key("caller");
  b.push_back('"');
  b.append(loc_.file_name());
  b.push_back(':');
  char line[12];
  auto r = std::to_chars(line, line + sizeof line, loc_.line());
  b.append(line, r.ptr);
  b.push_back('"');
  if (!message.empty()) {
    key("message");
    json::appendEscaped(b, message, false);
  }
  b.append("}\n");
}

std::string Event::line(std::string_view message) {
  if (!buf_) return {};
  finish(message);
  std::string out = *buf_;
  release(buf_);
  buf_ = nullptr;
  return out;
}

void Event::msg(std::string_view message) {
  if (!buf_) return;
  finish(message);
  auto& b = *buf_;
  auto* logger = g_logger.load(std::memory_order_acquire);
  for (auto& s : logger->sinks) s->write(level_, b);
  auto lvl = level_;
  release(buf_);
  buf_ = nullptr;
  if (lvl == Level::Fatal) {
    flush();
    std::_Exit(1);
  }
}

}  // namespace vask::log
