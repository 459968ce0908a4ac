// Device accounts of the development broker: user name, superuser flag and a salted password
// record (password.hpp), held in memory and in an append-only file of JSON lines so that a
// broker restart keeps them:
//   {"user_id":"01J...","is_superuser":false,"password_hash":"pbkdf2-sha512$4096$...$..."}
//
// Thread safety: `add` may run on one thread (the account API) while `check` runs on another
// (the broker's login path); neither blocks the other during hashing or the file sync.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "scram.hpp"

namespace vask::devbroker {

class AccountStore {
 public:
  using Warn = std::function<void(const std::string&)>;

  // Loads `path` (created when missing) and keeps it open for appending. A last line cut short
  // by a crash during a write is dropped with a warning; any other malformed line is an error,
  // so that a damaged file is looked at rather than silently rewritten.
  static Result<std::unique_ptr<AccountStore>> open(const std::string& path, const Warn& warn);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  enum class Added { Created, Exists };
  // Creates the account: the record is appended and synced to the file before it is used.
  // Exists leaves the stored account unchanged. Errors: the file could not be written.
  Result<Added> add(std::string_view userId, std::string_view password, bool superuser);
  // True when the account exists and the password matches.
  bool check(std::string_view userId, std::string_view password) const;
  // The account's SCRAM-SHA-512 credential, none for an unknown user.
  std::optional<ScramCredential> scramCredential(std::string_view userId) const;
  std::size_t size() const;

 private:
  struct Account {
    bool superuser = false;
    std::string passwordHash;
  };

  AccountStore(int fd, std::size_t fileSize) : fd_(fd), fileSize_(fileSize) {}

  mutable std::shared_mutex mu_;  // guards accounts_
  std::map<std::string, Account, std::less<>> accounts_;
  std::mutex writeMu_;  // one writer at a time; guards fd_ and fileSize_
  int fd_;
  std::size_t fileSize_;
};

}  // namespace vask::devbroker
