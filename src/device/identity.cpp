/*
 * Stores the device's identity as a JSON file and reads it back. saveIdentity creates missing
 * directories, writes a temporary file beside the target and renames it into place, removing the
 * temporary file when a later step fails. loadIdentity checks the open file's mode, type and size
 * before reading, then checks the decoded members, so a caller gets either a complete Identity or
 * an error naming the path.
 */
#include "device/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json.hpp"
#include "core/ulid.hpp"

namespace vask::device {
namespace {

std::string sysError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// "a/b.json" gives "a", "/b.json" gives "/", and a bare "b.json" gives ".", so the result is never
// empty for these forms and can be opened as a directory.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Works from the deepest directory upwards until one exists, then creates the missing ones on the
// way back. Directories already there keep their mode.
Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(dir + " is not a directory");
    return ok();
  }
  if (errno != ENOENT) return fail(sysError("cannot read", dir, errno));
  auto parent = parentOf(dir);
  // "/" is its own parent; this test ends the recursion there.
  if (parent != dir) {
    if (auto st2 = makeDirs(parent); !st2) return st2;
  }
  // EEXIST counts as success: another process may have created the directory since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("cannot create directory", dir, errno));
  return ok();
}

// The mask drops the file type bits: st_mode 0100644 prints as "0644".
std::string octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

}  // namespace

Result<std::string> defaultIdentityPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored, so the file's place does not depend on the working
  // directory.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/vask-device/identity.json";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/vask-device/identity.json";
  return fail("cannot find a place for the identity: set HOME or XDG_CONFIG_HOME, or pass --identity FILE");
}

Status saveIdentity(const std::string& path, const Identity& id) {
  std::string body;
  json::Writer w(body, false);
  w.beginObject()
      .str("userId", id.userId)
      .str("password", id.password)
      .str("privateKey", id.privateKey)
      .str("deviceId", id.deviceId)
      .str("server", id.server)
      .str("broker", id.broker)
      .endObject();
  body += '\n';

  auto dir = parentOf(path);
  if (auto st = makeDirs(dir); !st) return st;
  // A fresh name in the same directory, so the rename is atomic; O_EXCL never reuses a file
  // someone else prepared.
  std::string tmp = path + ".tmp-" + newID();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sysError("cannot create", tmp, errno));
  // Takes the error number as an argument because close and unlink may overwrite errno before the
  // message is built.
  auto abandon = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(sysError(what, path, err));
  };
  // The creation mode is cut by the umask; set it exactly (never wider than 0600).
  if (::fchmod(fd, 0600) != 0) return abandon("cannot set the mode of", errno);
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`; a signal before any
  // byte was written just repeats the call.
  while (done < body.size()) {
    auto n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename: otherwise a crash could leave the final name pointing at data
  // that never reached the disk.
  if (::fsync(fd) != 0) return abandon("cannot sync", errno);
  // Does not go through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("cannot write", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("cannot replace", path, err));
  }
  // Syncing the directory makes the rename itself last through a crash. It is best effort: the new
  // file is already in place, so a failure here is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Result<Identity> loadIdentity(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail("no identity at " + path + ": run 'vask-device register' first");
    return fail(sysError("cannot open", path, errno));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks concern the very file that is read below
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(sysError("cannot read", path, err));
  }
  // Any permission bit for group or others is refused, not just read: 0640 and 0610 both fail,
  // 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return fail(path + " is readable by others (mode " + octal(st.st_mode) + "); chmod 600 it");
  }
  if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    ::close(fd);
    return fail(path + " is corrupt: not a regular file of at most 1 MiB");
  }
  std::string body;
  char buf[8192];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sysError("cannot read", path, err));
    }
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  Identity id;
  json::Schema schema;
  schema.text("userId", &id.userId)
      .text("password", &id.password)
      .text("privateKey", &id.privateKey)
      .text("deviceId", &id.deviceId)
      .text("server", &id.server)
      .text("broker", &id.broker);
  // decode returns an error when it fails and nothing when it succeeds, so entering this branch
  // means failure.
  if (auto err = json::decode(body, schema)) {
    return fail(path + " is corrupt: " + (err->trailing ? std::string("trailing data") : err->message));
  }
  // deviceId and broker are not in this list, so an identity with either of them empty still
  // loads; code that needs them must check.
  for (auto [name, value] : {std::pair{"userId", &id.userId},
                             {"password", &id.password},
                             {"privateKey", &id.privateKey},
                             {"server", &id.server}}) {
    if (value->empty()) return fail(path + " is corrupt: " + name + " is missing");
  }
  // The user id goes into MQTT topics: letters and digits only, so it cannot add topic levels or
  // wildcards.
  bool plain = std::all_of(id.userId.begin(), id.userId.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
  if (!looksLikeULID(id.userId) || !plain) return fail(path + " is corrupt: userId is not an id");
  return id;
}

}  // namespace vask::device
