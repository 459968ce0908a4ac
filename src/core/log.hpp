// The process-wide structured logger.
//
//   log::info().str("uid", uid).dur("backoff", 2s).msg("MQTT reconnect failed");
//
// Each record is one JSON line: "level", the fields in the order they were added, "time"
// (RFC 3339 local time, whole seconds), "caller" (file:line of the logging call) and
// "message". A record below the global level is not built: the level functions return an
// inert `Event` whose methods return at once. A fatal record ends the process with status 1
// after it has been written. Any thread may log at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vask::log {

enum class Level : std::int8_t { Trace = -1, Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, Panic = 5, None = 6 };

std::string_view levelName(Level l) noexcept;

// A destination of finished records (one complete line, with its line feed).
class Sink {
 public:
  struct Record {
    Level level;
    std::string_view text;
  };
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view record) = 0;
  // Several records in order; a sink that can write them in fewer system calls overrides it.
  virtual void writeMany(std::span<const Record> records) {
    for (const auto& r : records) write(r.level, r.text);
  }
  // Returns once every record handed to this sink has reached its destination.
  virtual void flush() {}
};

// Hands records to its sinks on a writer thread of its own, so that a thread that logs never
// waits for a disk or a pipe (nor for another thread that does): it appends its record to a
// buffer and goes on. The writer takes everything that has gathered in one go and passes it to
// each sink with `writeMany`. Memory is bounded: a record logged while `maxPending` bytes are
// waiting (the sinks are slower than the records come, or stuck) is dropped and counted instead,
// so that no thread ever waits for the writer, an I/O thread least of all. The writer reports
// the count with its next batch, in a warn record "log records dropped" with the field
// `dropped` (the records lost since the last such record); `droppedRecords()` keeps the total.
// Only a fatal record waits for room, as the process ends after it. The destructor writes what
// is pending.
class BackgroundSink final : public Sink {
 public:
  explicit BackgroundSink(std::vector<std::shared_ptr<Sink>> sinks, std::size_t maxPending = 8 << 20);
  ~BackgroundSink() override;
  BackgroundSink(const BackgroundSink&) = delete;
  BackgroundSink& operator=(const BackgroundSink&) = delete;

  void write(Level level, std::string_view record) override;
  void flush() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Records dropped by every BackgroundSink of the process so far (for the metrics).
std::uint64_t droppedRecords() noexcept;

namespace detail {
inline std::atomic<std::int8_t> globalLevel{static_cast<std::int8_t>(Level::Info)};
}

inline bool enabled(Level l) noexcept {
  return static_cast<std::int8_t>(l) >= detail::globalLevel.load(std::memory_order_relaxed);
}
void setLevel(Level l) noexcept;
Level level() noexcept;
// Debug when the flag is on, info otherwise.
void SetLogLevel(bool debug) noexcept;

// Creates the directory (0755), one rotating writer per level file under it and the process-wide
// logger over them and standard output, written by a background writer (see BackgroundSink);
// replaces the previous logger.
void InitLog(const std::string& directory);

// Replaces the logger's destinations (tests, benchmarks). Records go to each sink in order.
void installSinks(std::vector<std::shared_ptr<Sink>> sinks);

// Returns once every record logged so far has been written (InitLog's writer works in the
// background; call this before the process ends without running destructors).
void flush();

class Event {
 public:
  Event() = default;
  Event(Event&& o) noexcept : buf_(o.buf_), level_(o.level_), loc_(o.loc_) { o.buf_ = nullptr; }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event& operator=(Event&&) = delete;
  ~Event();

  Event& str(std::string_view key, std::string_view v) { return buf_ ? addStr(key, v) : *this; }
  Event& i64(std::string_view key, std::int64_t v) { return buf_ ? addI64(key, v) : *this; }
  Event& u64(std::string_view key, std::uint64_t v) { return buf_ ? addU64(key, v) : *this; }
  Event& f64(std::string_view key, double v) { return buf_ ? addF64(key, v) : *this; }
  Event& boolean(std::string_view key, bool v) { return buf_ ? addBool(key, v) : *this; }
  // Written as milliseconds in shortest form: 1s is 1000, 1.5ms is 1.5.
  template <class Rep, class Period>
  Event& dur(std::string_view key, std::chrono::duration<Rep, Period> d) {
    return buf_ ? addDur(key, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) : *this;
  }
  // The error's text under the key "error".
  Event& err(const Error& e) { return buf_ ? addStr("error", e.text()) : *this; }
  Event& err(std::string_view text) { return buf_ ? addStr("error", text) : *this; }
  // An already JSON-encoded value.
  Event& raw(std::string_view key, std::string_view json) { return buf_ ? addRaw(key, json) : *this; }

  // Finishes and writes the record (a no-op for an inert event).
  void msg(std::string_view message);
  // Finishes the record and returns its line instead of writing it (empty for an inert event):
  // for a sink that adds records of its own to what it writes.
  std::string line(std::string_view message);

  static Event start(Level level, const std::source_location& loc);

 private:
  Event& addStr(std::string_view key, std::string_view v);
  Event& addI64(std::string_view key, std::int64_t v);
  Event& addU64(std::string_view key, std::uint64_t v);
  Event& addF64(std::string_view key, double v);
  Event& addBool(std::string_view key, bool v);
  Event& addDur(std::string_view key, std::int64_t ns);
  Event& addRaw(std::string_view key, std::string_view json);
  void key(std::string_view k);
  void finish(std::string_view message);

  std::string* buf_ = nullptr;
  Level level_ = Level::None;
  std::source_location loc_{};
};

inline Event at(Level l, const std::source_location& loc) {
  return enabled(l) ? Event::start(l, loc) : Event();
}
inline Event trace(const std::source_location& loc = std::source_location::current()) {
  return at(Level::Trace, loc);
}
inline Event debug(const std::source_location& loc = std::source_location::current()) {
  return at(Level::Debug, loc);
}
inline Event info(const std::source_location& loc = std::source_location::current()) {
  return at(Level::Info, loc);
}
inline Event warn(const std::source_location& loc = std::source_location::current()) {
  return at(Level::Warn, loc);
}
inline Event error(const std::source_location& loc = std::source_location::current()) {
  return at(Level::Error, loc);
}
inline Event fatal(const std::source_location& loc = std::source_location::current()) {
  return at(Level::Fatal, loc);
}

// A value that came from outside, made fit for a record: unchanged when it has at most `max`
// bytes, otherwise its first `max` bytes (fewer when that would split a UTF-8 character) and the
// marker "...[+N bytes]" naming how much was cut, so that one client cannot make records of any
// length.
std::string clip(std::string_view value, std::size_t max);

// At most one record a period (one second unless given) of one kind of per-message record, each
// with the count of the records of that kind held back since the last one written, as its first
// field `suppressed`:
//
//   static log::Throttle staleChunk;   // one per kind of record
//   staleChunk.warn().str("uid", uid).msg("speech: stale chunk dropped");
//
// A held-back record is not built (the Event is inert) and costs two atomic operations. Records
// below the global level are neither written nor counted. Lock-free; any thread may use it.
class Throttle {
 public:
  explicit Throttle(std::chrono::nanoseconds period = std::chrono::seconds(1)) noexcept : period_(period.count()) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // A record at `level` with "suppressed" added when one is due now, an inert Event otherwise.
  Event at(Level level, const std::source_location& loc = std::source_location::current());
  Event debug(const std::source_location& loc = std::source_location::current()) { return at(Level::Debug, loc); }
  Event info(const std::source_location& loc = std::source_location::current()) { return at(Level::Info, loc); }
  Event warn(const std::source_location& loc = std::source_location::current()) { return at(Level::Warn, loc); }
  Event error(const std::source_location& loc = std::source_location::current()) { return at(Level::Error, loc); }

  // The decision alone, for a record written some other way: true when one is due now, with
  // `suppressed` set to the count held back since the last one; false counts this one as held back.
  bool allow(std::uint64_t& suppressed) noexcept;

 private:
  const std::int64_t period_;                  // nanoseconds
  std::atomic<std::int64_t> next_{INT64_MIN};  // steady-clock time when the next record is due
  std::atomic<std::uint64_t> suppressed_{0};
};

}  // namespace vask::log
