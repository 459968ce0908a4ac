// The command line of vask-device: one subcommand with its options. Parsing is pure: it checks
// every value that later ends up in a URL, a broker address or an MQTT property, so that the
// commands get only values those protocols carry safely.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vask::device {

inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

struct Invocation {
  std::string command;   // "register", "optimize", "speak", "pc-login", "confirm"; empty with help
  bool help = false;     // print the help of `command` (of the program when empty) and stop
  std::string argument;  // TEXT, FILE or LOGIN_ID
  std::string server;    // base URL, without a trailing "/"
  std::string broker;    // host:port
  std::string identity;  // file path
  std::string env;       // the "env" user property
  std::string deviceId;  // register: overrides the host's identifier
  std::chrono::milliseconds timeout = kDefaultTimeout;
  bool raw = false;
  bool fast = false;
  bool force = false;
};

// Parses argv[1..]. Errors are one line, naming the subcommand when there is one, e.g.
// "speak: missing FILE", "optimize: unknown option --fast", "--timeout: invalid duration \"x\"".
Result<Invocation> parseArgs(const std::vector<std::string_view>& args);

// The help text of a subcommand, or of the program for an empty or unknown name.
std::string helpText(std::string_view command);

// Value checks, also used on values read from the identity file.
Status checkServerURL(std::string_view url);
Status checkBrokerAddress(std::string_view address);
// A duration: a number of seconds, or a number followed by "ms", "s" or "m"; above zero, at most
// one hour.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace vask::device
