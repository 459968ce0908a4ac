/*
 * Replaces the process-wide logger's sinks with an in-memory one for the lifetime of the capture
 * object, and looks up members in the stored JSON records. Searches work on a copy of the lines
 * taken under the sink's mutex, so parsing does not block threads that are logging.
 */
#include "support/log_capture.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace vask::test {

struct LogCapture::Sink final : log::Sink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  void write(log::Level, std::string_view record) override {
    std::lock_guard lk(mu);
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    lines.emplace_back(record);
  }
};

// The old level is read in the initializer list, before setLevel overwrites it, so the destructor
// can put it back.
LogCapture::LogCapture(log::Level level) : sink_(std::make_shared<Sink>()), previous_(log::level()) {
  log::setLevel(level);
  log::installSinks({sink_});
}

LogCapture::~LogCapture() {
  log::installSinks({});
  log::setLevel(previous_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(sink_->mu);
  return sink_->lines;
}

std::vector<std::string> LogCapture::withMessage(std::string_view message) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (stringField(l, "message") == message) out.push_back(l);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lk(sink_->mu);
  sink_->lines.clear();
}

std::string field(std::string_view record, std::string_view key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(record, ec);
  if (ec || !v.is_object()) return {};
  auto* f = v.as_object().if_contains(key);
  if (!f) return {};
  return boost::json::serialize(*f);
}

std::string stringField(std::string_view record, std::string_view key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(record, ec);
  if (ec || !v.is_object()) return {};
  auto* f = v.as_object().if_contains(key);
  // A member of another type gives an empty string, just like a missing one or an unparsable
  // record; field() tells these cases apart.
  if (!f || !f->is_string()) return {};
  return std::string(f->as_string());
}

}  // namespace vask::test
