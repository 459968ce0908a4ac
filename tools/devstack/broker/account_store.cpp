/*
 * Keeps accounts in a map for lookups and appends each new one to a file of JSON lines. open()
 * reads the whole file, cuts off an unfinished tail and fills the map; afterwards add() is the
 * only writer and the file is not read again. A record is synced to disk before it enters the map,
 * so an account that can log in also survives a restart. One lock keeps writers in turn through
 * hashing and syncing, the other is held just for map access.
 */
#include "account_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "password.hpp"

namespace vask::devbroker {

namespace {

std::string errnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// write may take only part of the data, so each round drops what was taken and goes on with the
// rest.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write failed: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

Result<std::unique_ptr<AccountStore>> AccountStore::open(const std::string& path, const Warn& warn) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoText("cannot open accounts file", path));
  std::string content;
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before close, which may overwrite errno.
      auto e = errnoText("cannot read accounts file", path);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }

  // A crash in the middle of an append leaves a last line without its line feed.
  auto complete = content.rfind('\n');
  // Keeps everything up to and including the last line feed. With 120 bytes read and the last line
  // feed at offset 99, keep is 100 and 20 bytes go; with no line feed at all keep is 0.
  std::size_t keep = complete == std::string::npos ? 0 : complete + 1;
  if (keep < content.size()) {
    warn("accounts file " + path + ": dropping an incomplete last record (" + std::to_string(content.size() - keep) +
         " bytes)");
    if (::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
      auto e = errnoText("cannot truncate accounts file", path);
      ::close(fd);
      return fail(e);
    }
    content.resize(keep);
  }
  // The file is not opened with O_APPEND, and truncating does not move the offset. After a cut
  // from 120 to 100 bytes it would still stand at 120, and the next write would leave a gap of 20
  // zero bytes.
  if (::lseek(fd, 0, SEEK_END) < 0) {
    auto e = errnoText("cannot seek accounts file", path);
    ::close(fd);
    return fail(e);
  }

  // From here the store owns fd and its destructor closes it, so the error returns below need no
  // close.
  std::unique_ptr<AccountStore> store(new AccountStore(fd, keep));
  std::size_t lineNo = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    // A line feed is always found, since content was cut to end with one.
    auto end = content.find('\n', start);
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    ++lineNo;
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) {
      return fail("accounts file " + path + " line " + std::to_string(lineNo) + ": " + std::string(why));
    };
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) return bad("not a JSON object");
    auto& o = v.as_object();
    auto* user = o.if_contains("user_id");
    auto* super = o.if_contains("is_superuser");
    auto* hash = o.if_contains("password_hash");
    if (!user || !user->is_string() || user->as_string().empty()) return bad("user_id is missing");
    if (!super || !super->is_bool()) return bad("is_superuser is missing");
    if (!hash || !hash->is_string() || !checkPasswordRecord(hash->as_string()))
      return bad("password_hash is malformed");
    std::string name(user->as_string());
    if (store->accounts_.contains(name)) {
      warn("accounts file " + path + " line " + std::to_string(lineNo) + ": repeated user; the first record stays");
      continue;
    }
    store->accounts_.emplace(std::move(name), Account{super->as_bool(), std::string(hash->as_string())});
  }
  return store;
}

AccountStore::~AccountStore() {
  ::close(fd_);
}

Result<AccountStore::Added> AccountStore::add(std::string_view userId, std::string_view password, bool superuser) {
  // Held to the end, so no other add() can come between the lookup and the insertion, and the file
  // grows by one record at a time.
  std::lock_guard writer(writeMu_);
  {
    std::shared_lock r(mu_);
    if (accounts_.contains(userId)) return Added::Exists;
  }
  auto record = hashPassword(password);
  boost::json::object o;
  o["user_id"] = userId;
  o["is_superuser"] = superuser;
  o["password_hash"] = record;
  auto line = boost::json::serialize(o) + "\n";
  auto written = writeAll(fd_, line);
  if (written && ::fdatasync(fd_) != 0) written = fail(std::string("sync failed: ") + std::strerror(errno));
  // fileSize_ still holds the length before this record, so truncating to it also removes a whole
  // line whose sync failed. The seek is needed as well, because the offset has already moved past
  // the new end.
  if (!written) {
    // Take back a partial line so the next record starts on a line of its own.
    if (::ftruncate(fd_, static_cast<off_t>(fileSize_)) != 0 || ::lseek(fd_, 0, SEEK_END) < 0) {
      return fail("accounts file: " + written.error().text() + " (and the partial record could not be removed)");
    }
    return fail("accounts file", written.error());
  }
  fileSize_ += line.size();
  std::unique_lock w(mu_);
  accounts_.emplace(std::string(userId), Account{superuser, std::move(record)});
  return Added::Created;
}

bool AccountStore::check(std::string_view userId, std::string_view password) const {
  std::string record;
  {
    std::shared_lock r(mu_);
    auto it = accounts_.find(userId);
    if (it == accounts_.end()) return false;
    // Copied out so that the password hashing runs after the lock is released.
    record = it->second.passwordHash;
  }
  return verifyPassword(record, password);
}

std::optional<ScramCredential> AccountStore::scramCredential(std::string_view userId) const {
  std::string record;
  {
    std::shared_lock r(mu_);
    auto it = accounts_.find(userId);
    if (it == accounts_.end()) return std::nullopt;
    record = it->second.passwordHash;
  }
  return scramCredentialOf(userId, record);
}

std::size_t AccountStore::size() const {
  std::shared_lock r(mu_);
  return accounts_.size();
}

}  // namespace vask::devbroker
