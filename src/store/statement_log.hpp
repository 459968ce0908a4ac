// The statement log of the data-access client (switched on by the `debug` setting): every
// statement with its arguments and every transaction start, commit and roll back, one plain
// text line each on standard error. Secret arguments are written as "<masked>".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "store/pg.hpp"

namespace vask::store {

class StatementLog {
 public:
  explicit StatementLog(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

  // "store: <scope>.Query: query=<sql> args=[<a> <b> ...]"
  void query(std::string_view scope, std::string_view sql, std::span<const pg::Param> args) const;
  // "store: <scope>: <what>" (begin, commit, rollback)
  void event(std::string_view scope, std::string_view what) const;

  // The line `query` writes (tests).
  static std::string format(std::string_view scope, std::string_view sql, std::span<const pg::Param> args);

 private:
  void write(const std::string& line) const;
  bool enabled_;
};

}  // namespace vask::store
