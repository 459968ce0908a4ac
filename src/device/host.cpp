/*
 * Collects facts about the Linux host from uname, /sys, /etc and the environment into one
 * HostInfo. describeHost asks one probe per fact, and a probe that finds nothing answers with a
 * fixed value such as "unknown" or "UTC" instead of an error. Text taken from the system goes
 * through clean() before it is stored; the machine id is the exception, as it only feeds a hash.
 */
#include "device/host.hpp"

#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/text.hpp"

namespace vask::device {
namespace {

// A missing, unreadable or empty file gives an empty string, which callers treat as "fact not
// available".
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(trimSpace(line));
}

// Keeps printable ASCII only, at most 64 characters: these values travel in JSON and end up in
// the service's records.
std::string clean(std::string s) {
  // Bytes from 0x80 up are dropped whether char is signed (they are negative, so below 0x20) or
  // unsigned (above 0x7e). Trimming comes last because the cut at 64 can leave a space at the end.
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c < 0x20 || c > 0x7e; }), s.end());
  if (s.size() > 64) s.resize(64);
  return std::string(trimSpace(s));
}

std::string sha256Hex(std::string_view in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr);
  // Half of the 32-byte digest is kept, which gives 32 hex digits.
  return hexLower(md, 16);
}

std::string networkType() {
  std::error_code ec;
  bool wired = false;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    auto name = e.path().filename().string();
    if (name == "lo" || firstLine(e.path().string() + "/operstate") != "up") continue;
    // A wireless interface that is up decides the answer at once; a wired one is only remembered,
    // because a later entry may still be wireless.
    if (std::filesystem::exists(e.path() / "wireless", ec)) return "wifi";
    wired = true;
  }
  return wired ? "ethernet" : "unknown";
}

std::pair<std::string, std::string> screen() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
    auto mode = firstLine(e.path().string() + "/modes");  // "1920x1080"
    auto x = mode.find('x');
    // Connectors without a mode list yield an empty line and are passed over. "1920x1080" has its
    // 'x' at index 4 and splits into "1920" and "1080".
    if (x != std::string::npos) return {clean(mode.substr(0, x)), clean(mode.substr(x + 1))};
  }
  return {"0", "0"};
}

std::string language() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || v[0] == '\0') continue;
    std::string s(v);
    s = s.substr(0, s.find_first_of(".@"));  // en_US.UTF-8 -> en_US
    // Stops the search instead of trying the next variable, since an earlier one overrides the
    // later: LC_ALL=C with LANG=de_DE.UTF-8 gives "en".
    if (s == "C" || s == "POSIX") break;
    std::replace(s.begin(), s.end(), '_', '-');
    if (!clean(s).empty()) return clean(s);
  }
  return "en";
}

std::string timezone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && tz[0] != '\0') return clean(tz[0] == ':' ? tz + 1 : tz);
  if (auto tz = firstLine("/etc/timezone"); !tz.empty()) return clean(tz);
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  // The link target carries the zone name: "/usr/share/zoneinfo/Europe/Berlin" gives
  // "Europe/Berlin", 9 being the length of "zoneinfo/". If /etc/localtime is not a symlink, ec is
  // set and UTC is used.
  if (auto at = target.find("zoneinfo/"); !ec && at != std::string::npos) return clean(target.substr(at + 9));
  return "UTC";
}

}  // namespace

HostInfo describeHost(const std::string& deviceId) {
  HostInfo h;
  // Zeroed so that a failed uname leaves empty strings, which the fallbacks below can handle.
  struct utsname u {};
  ::uname(&u);
  h.os = clean(u.sysname);
  h.osVersion = clean(u.release);
  h.appVersion = std::string(kAppVersion);
  h.networkType = networkType();
  h.deviceModel = clean(firstLine("/sys/class/dmi/id/product_name"));
  if (h.deviceModel.empty() || h.deviceModel == "To Be Filled By O.E.M.") h.deviceModel = clean(u.machine);
  if (!deviceId.empty()) {
    h.deviceId = deviceId;
  } else {
    // An application-specific id: the machine id itself stays on the host.
    auto machine = firstLine("/etc/machine-id");
    // With this fallback the identifier changes when the host is renamed.
    if (machine.empty()) machine = "host:" + std::string(u.nodename);
    h.deviceId = "linux-" + sha256Hex("vask-device:" + machine);
  }
  std::tie(h.screenWidth, h.screenHeight) = screen();
  h.language = language();
  h.timezone = timezone();
  for (auto* s : {&h.os, &h.osVersion, &h.deviceModel}) {
    if (s->empty()) *s = "unknown";
  }
  return h;
}

}  // namespace vask::device
