/*
 * Builds each entry as one complete string, then writes it to standard error under a mutex shared
 * by all instances, so entries from different threads don't mix.
 */
#include "store/statement_log.hpp"

#include <unistd.h>

#include <mutex>

namespace vask::store {

namespace {
std::mutex writeMu;
}

std::string StatementLog::format(std::string_view scope, std::string_view sql, std::span<const pg::Param> args) {
  std::string line = "store: ";
  line.append(scope).append(".Query: query=").append(sql).append(" args=[");
  bool first = true;
  for (const auto& a : args) {
    if (!first) line.push_back(' ');
    first = false;
    // Tested first, so a secret that is null or binary is masked too, hiding even its absence or
    // size.
    if (a.secret) {
      line.append("<masked>");
    } else if (!a.value) {
      line.append("<nil>");
    } else if (a.binary) {
      line.append("<").append(std::to_string(a.value->size())).append(" bytes>");
    } else {
      line.append(*a.value);
    }
  }
  line.append("]\n");
  return line;
}

void StatementLog::query(std::string_view scope, std::string_view sql, std::span<const pg::Param> args) const {
  // Formatting is skipped entirely while the log is off.
  if (enabled_) write(format(scope, sql, args));
}

void StatementLog::event(std::string_view scope, std::string_view what) const {
  if (!enabled_) return;
  std::string line = "store: ";
  line.append(scope).append(": ").append(what).append("\n");
  write(line);
}

void StatementLog::write(const std::string& line) const {
  std::lock_guard lk(writeMu);
  std::size_t off = 0;
  // A write may take only part of the line, so the loop resumes at `off`; on failure the rest is
  // dropped and the caller isn't told.
  while (off < line.size()) {
    auto n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace vask::store
