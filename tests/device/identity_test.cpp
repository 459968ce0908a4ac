#include "device/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/ulid.hpp"

namespace vask::device {
namespace {

namespace fs = std::filesystem;

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vask-device-test-" + newID());
    path_ = (dir_ / "nested" / "identity.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Identity sample() {
    Identity id;
    id.userId = newID();
    id.password = "pw-\"quoted\"\\-\u00e9";
    id.privateKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    id.deviceId = "linux-0123";
    id.server = "http://127.0.0.1:8080";
    id.broker = "127.0.0.1:1883";
    return id;
  }

  void write(const std::string& body, mode_t mode = 0600) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_) << body;
    ::chmod(path_.c_str(), mode);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(IdentityFile, RoundTripWithOwnerOnlyModes) {
  // A permissive umask must not widen the file.
  auto old = ::umask(0);
  auto id = sample();
  auto st = saveIdentity(path_, id);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();

  struct stat s {};
  ASSERT_EQ(::stat(path_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0700u);

  auto back = loadIdentity(path_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->userId, id.userId);
  EXPECT_EQ(back->password, id.password);
  EXPECT_EQ(back->privateKey, id.privateKey);
  EXPECT_EQ(back->deviceId, id.deviceId);
  EXPECT_EQ(back->server, id.server);
  EXPECT_EQ(back->broker, id.broker);

  // Replacing keeps the mode and leaves no temporary file behind.
  id.password = "second";
  ASSERT_TRUE(saveIdentity(path_, id));
  EXPECT_EQ(loadIdentity(path_)->password, "second");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(IdentityFile, UnusableFilesGiveClearErrors) {
  EXPECT_EQ(loadIdentity(path_).error().text(), "no identity at " + path_ + ": run 'vask-device register' first");

  const std::string valid = R"({"userId":")" + newID() +
                            R"(","password":"p","privateKey":"k","deviceId":"d","server":"http://x","broker":"h:1"})";
  write(valid, 0644);
  EXPECT_EQ(loadIdentity(path_).error().text(), path_ + " is readable by others (mode 0644); chmod 600 it");

  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"", path_ + " is corrupt: EOF"},
      {valid.substr(0, valid.size() / 2), path_ + " is corrupt: "},
      {valid + "x", path_ + " is corrupt: trailing data"},
      {R"({"userId":"01ARZ3NDEKTSV4RRFFQ69G5FAV","password":"","privateKey":"k","server":"s"})",
       path_ + " is corrupt: password is missing"},
      {R"({"userId":"nope","password":"p","privateKey":"k","server":"s"})", path_ + " is corrupt: userId is not an id"},
      // Would add a topic level and a wildcard to every topic the device uses.
      {R"({"userId":"01ARZ3NDEKTSV4RRFFQ69G5/+#","password":"p","privateKey":"k","server":"s"})",
       path_ + " is corrupt: userId is not an id"},
      {R"({"userId":"01ARZ3NDEKTSV4RRFFQ69G5FAV","extra":1})", path_ + " is corrupt: "},
  };
  for (const auto& c : cases) {
    write(c.body);
    auto got = loadIdentity(path_);
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << c.body << " -> " << got.error().text();
  }
}

TEST(IdentityPath, FollowsXDGThenHome) {
  auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto xdg = keep("XDG_CONFIG_HOME"), home = keep("HOME");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*defaultIdentityPath(), "/cfg/vask-device/identity.json");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(*defaultIdentityPath(), "/home/u/.config/vask-device/identity.json");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(defaultIdentityPath());
  if (xdg) ::setenv("XDG_CONFIG_HOME", xdg->c_str(), 1);
  if (home) ::setenv("HOME", home->c_str(), 1);
}

}  // namespace
}  // namespace vask::device
