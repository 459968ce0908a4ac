// Captures the records of the process-wide logger for assertions.
//
//   LogCapture logs;                   // installs itself, restores stdout-only logging after
//   ... code under test ...
//   EXPECT_EQ(logs.count("mqtt5: publish message dropped"), 1);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace vask::test {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug);
  ~LogCapture();

  // Every record written so far, one JSON line each (without the line feed).
  std::vector<std::string> lines() const;
  // Records whose "message" equals `message`.
  std::vector<std::string> withMessage(std::string_view message) const;
  std::size_t count(std::string_view message) const { return withMessage(message).size(); }
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  log::Level previous_;
};

// The value of a top-level member of a record, as its raw JSON text ("\"abc\"", "12", "true").
std::string field(std::string_view record, std::string_view key);
// The value of a top-level string member, unescaped; empty when absent.
std::string stringField(std::string_view record, std::string_view key);

}  // namespace vask::test
