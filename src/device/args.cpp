/*
 * Turns the command line of the device tool into a checked Invocation, and writes the help texts.
 * Both work from one constant table of commands: parseArgs takes from it which options and
 * positional argument a command accepts, and helpText prints its descriptions. parseArgs walks the
 * arguments once from left to right, passes values to the check functions before storing them, and
 * stops at the first error. Rules that need the whole line, such as a missing argument or server,
 * are tested after the walk. Nothing here opens a file or a connection.
 */
#include "device/args.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "core/text.hpp"

namespace vask::device {
namespace {

// One row of the command table. `options` decides what parseArgs accepts, while `details` is only
// printed, so a new option has to be entered in both. `summary` has no full stop because helpText
// adds one, and `details` must end with a line break because helpText appends more option lines to
// it.
struct Command {
  std::string_view name;
  std::string_view argument;  // placeholder of the one positional argument; empty: none
  std::vector<std::string_view> options;
  std::string_view summary;
  std::string_view details;
};

// Built on the first call and never changed afterwards, so the pointers findCommand returns stay
// valid for the rest of the run. --timeout is listed for each command but described once, in
// helpText. --help is not listed, as parseArgs handles it before it looks at the options.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"register",
       "",
       {"--server", "--identity", "--broker", "--timeout", "--device-id", "--force"},
       "register this host as a device and keep its identity",
       "Generates an RSA-2048 key, registers with POST /v1/register, decrypts the broker password\n"
       "the service returns and writes the identity (user id, password, private key, server URL,\n"
       "broker address) to a file only its owner can read.\n"
       "\n"
       "  --server URL        the service's HTTP API, e.g. http://127.0.0.1:8080 (required)\n"
       "  --identity FILE     where to keep the identity (default: $XDG_CONFIG_HOME/vask-device/\n"
       "                      identity.json, else ~/.config/vask-device/identity.json)\n"
       "  --broker HOST:PORT  MQTT broker to keep (default: $VASK_MQTT_ADDR, else 127.0.0.1:1883)\n"
       "  --device-id ID      the device identifier to send (default: derived from /etc/machine-id)\n"
       "  --force             replace an existing identity file\n"},
      {"optimize",
       "TEXT",
       {"--identity", "--broker", "--timeout", "--env"},
       "have TEXT rewritten by the service's bot and print the result",
       "Connects to the broker as the registered device (SCRAM-SHA-512), sends TEXT on the\n"
       "optimize topic and prints the rewritten text.\n"
       "\n"
       "  --identity FILE     the identity written by 'register'\n"
       "  --broker HOST:PORT  broker to use instead of the one in the identity\n"
       "  --env MODE          ask the service instances of this run mode only\n"},
      {"speak",
       "FILE",
       {"--identity", "--broker", "--timeout", "--env", "--raw", "--fast"},
       "stream speech from FILE and print what the service recognises",
       "Streams a 16 kHz mono 16-bit WAV file (or raw PCM: --raw, or a .pcm/.raw name) in 200 ms\n"
       "chunks at real-time pace, shows the running text and prints the final text and the time\n"
       "from the last chunk to the final result.\n"
       "\n"
       "  --identity FILE     the identity written by 'register'\n"
       "  --broker HOST:PORT  broker to use instead of the one in the identity\n"
       "  --env MODE          ask the service instances of this run mode only\n"
       "  --raw               FILE is headerless 16 kHz mono 16-bit little-endian PCM\n"
       "  --fast              no real-time pace: each chunk follows the previous one's result\n"},
      {"pc-login",
       "",
       {"--server", "--broker", "--timeout"},
       "sign in as a PC: show a QR code for a phone to confirm",
       "Makes a key, opens a PC login session, shows its login id as a QR code and as text, waits\n"
       "until a phone confirms it (see 'confirm') or the session expires, decrypts the password\n"
       "and proves the login by connecting to the broker as that user.\n"
       "\n"
       "  --server URL        the service's HTTP API (required)\n"
       "  --broker HOST:PORT  MQTT broker (default: $VASK_MQTT_ADDR, else 127.0.0.1:1883)\n"},
      {"confirm",
       "LOGIN_ID",
       {"--identity", "--server", "--broker", "--timeout"},
       "confirm a PC login as this device's user (the phone's part)",
       "Reads the PC's public key and description from the service, prints which PC it confirms\n"
       "(model, system, address), encrypts this device's broker password for it and publishes the\n"
       "confirmation on pc/login/LOGIN_ID/confirm.\n"
       "\n"
       "  --identity FILE     the identity written by 'register'\n"
       "  --server URL        HTTP API to use instead of the one in the identity\n"
       "  --broker HOST:PORT  broker to use instead of the one in the identity\n"},
  };
  return table;
}

const Command* findCommand(std::string_view name) {
  for (const auto& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The space (0x20) is refused along with control characters. Bytes from 0x80 up fail whether char
// is signed or not: they are either negative or above 0x7e. An empty text passes, so callers test
// for that themselves.
bool printableASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Options not named here take a value. A new flag must be added, or parseArgs would swallow the
// argument after it as its value.
bool takesValue(std::string_view opt) {
  return opt != "--force" && opt != "--raw" && opt != "--fast" && opt != "--help";
}

std::string quoted(std::string_view s) {
  return quote(s);
}

}  // namespace

Status checkServerURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return fail("--server: invalid URL " + quoted(url) + ": " + std::string(why));
  };
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return bad("want http:// or https://");
  }
  if (!printableASCII(url)) return bad("spaces or control characters");
  if (rest.empty() || rest.front() == '/') return bad("no host");
  if (url.find_first_of("?#") != std::string_view::npos) return bad("no query or fragment allowed");
  return ok();
}

Status checkBrokerAddress(std::string_view address) {
  auto bad = [&] { return fail("--broker: invalid address " + quoted(address) + ": want HOST:PORT"); };
  // The last colon separates the port, so a bracketed IPv6 address works: "[::1]:1883" gives the
  // host "[::1]" and the port "1883".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || !printableASCII(address)) return bad();
  auto host = address.substr(0, colon);
  if (host.find_first_of("/@") != std::string_view::npos) return bad();
  auto port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must fill the whole port text and lie in 1 to 65535. "1883x" stops early at the x,
  // "70000" is out of range, and an empty port or one with a sign is no number to from_chars.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return bad();
  return ok();
}

// A whole number with an optional unit, where no unit means seconds: "10" gives 10000 ms, "500ms"
// gives 500 and "2m" gives 120000. A fraction is refused, since "1.5s" leaves ".5s" as the unit.
Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  auto bad = [&] { return fail("--timeout: invalid duration " + quoted(text) + " (use e.g. 10, 10s, 500ms, 2m)"); };
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return bad();
  std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::uint64_t ms = 0;
  // Tested before the multiplications, so they cannot overflow: the largest product is 3,600,000 *
  // 60,000, far below 2^64.
  if (n > 3'600'000) return bad();
  if (unit.empty() || unit == "s") {
    ms = n * 1000;
  } else if (unit == "ms") {
    ms = n;
  } else if (unit == "m") {
    ms = n * 60'000;
  } else {
    return bad();
  }
  // The result must lie between 1 ms and one hour: "60m" is exactly 3,600,000 ms and passes, "61m"
  // does not.
  if (ms == 0 || ms > 3'600'000) return bad();
  return std::chrono::milliseconds(ms);
}

// Errors found after the command is known start with its name, as in "optimize: missing TEXT".
// When an option is repeated, the last value wins.
Result<Invocation> parseArgs(const std::vector<std::string_view>& args) {
  Invocation inv;
  if (args.empty()) return fail("no command given (try --help)");
  std::size_t i = 0;
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    inv.help = true;
    // A name that is not in the table is no error here: `command` stays unset and the general help
    // applies.
    if (args.size() > 1 && findCommand(args[1]) != nullptr) inv.command = std::string(args[1]);
    return inv;
  }
  const Command* command = findCommand(args[0]);
  if (command == nullptr) {
    if (args[0].starts_with("-")) return fail("unknown option " + std::string(args[0]) + " (try --help)");
    return fail("unknown command " + quoted(args[0]) + " (try --help)");
  }
  inv.command = std::string(command->name);
  const std::string cmd = inv.command + ": ";
  ++i;

  bool haveArgument = false;
  bool optionsDone = false;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // After "--" everything is positional, which lets TEXT begin with a dash: optimize -- -5
    // degrees would still fail, as "degrees" is a second argument, but optimize -- "-5 degrees"
    // works.
    if (!optionsDone && a == "--") {
      optionsDone = true;
      continue;
    }
    // Returns before the checks that follow the loop, so "register --help" works without --server.
    // An error in an earlier argument is still reported first.
    if (!optionsDone && (a == "--help" || a == "-h")) {
      inv.help = true;
      return inv;
    }
    // A lone "-" counts as positional too. `haveArgument` is kept apart from the text, so an empty
    // argument still counts as given and a second one is refused.
    if (optionsDone || !a.starts_with("-") || a == "-") {
      if (command->argument.empty() || haveArgument) return fail(cmd + "unexpected argument " + quoted(a));
      inv.argument = std::string(a);
      haveArgument = true;
      continue;
    }
    std::string_view name = a;
    std::optional<std::string_view> value;
    // Splits at the first equals sign, so a value may contain more of them: "--identity=a=b" gives
    // the name "--identity" and the value "a=b".
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (std::find(command->options.begin(), command->options.end(), name) == command->options.end()) {
      return fail(cmd + "unknown option " + std::string(name));
    }
    if (takesValue(name)) {
      if (!value) {
        if (i + 1 >= args.size()) return fail(cmd + std::string(name) + " needs a value");
        // Takes the next argument whatever it looks like, even one that starts with a dash, and
        // moves `i` past it so that the loop does not read it again.
        value = args[++i];
      }
      if (value->empty()) return fail(cmd + std::string(name) + " needs a value");
    } else if (value) {
      return fail(cmd + std::string(name) + " takes no value");
    }

    if (name == "--server") {
      std::string_view url = *value;
      while (url.ends_with('/')) url.remove_suffix(1);
      if (auto st = checkServerURL(url); !st) return fail(cmd + st.error().text());
      inv.server = std::string(url);
    } else if (name == "--broker") {
      if (auto st = checkBrokerAddress(*value); !st) return fail(cmd + st.error().text());
      inv.broker = std::string(*value);
    } else if (name == "--identity") {
      inv.identity = std::string(*value);
    } else if (name == "--timeout") {
      auto d = parseDuration(*value);
      if (!d) return fail(cmd + d.error().text());
      inv.timeout = *d;
    } else if (name == "--env") {
      // The value is known to be non-empty here, so all_of cannot pass for want of characters.
      // Slashes, "+" and "#", which have a meaning in MQTT topics, are outside the allowed set.
      bool okChars =
          value->size() <= 64 && std::all_of(value->begin(), value->end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
          });
      if (!okChars) return fail(cmd + "--env: invalid run mode " + quoted(*value) + " (letters, digits, - and _)");
      inv.env = std::string(*value);
    } else if (name == "--device-id") {
      if (value->size() > 128 || !printableASCII(*value)) {
        return fail(cmd + "--device-id: invalid id " + quoted(*value) + " (printable ASCII, at most 128)");
      }
      inv.deviceId = std::string(*value);
    } else if (name == "--raw") {
      inv.raw = true;
    } else if (name == "--fast") {
      inv.fast = true;
    } else if (name == "--force") {
      inv.force = true;
    }
  }
  if (!command->argument.empty() && !haveArgument) return fail(cmd + "missing " + std::string(command->argument));
  // Only these two commands insist on a server here; "confirm" also accepts --server but may go
  // without it.
  if ((inv.command == "register" || inv.command == "pc-login") && inv.server.empty()) {
    return fail(cmd + "--server is required");
  }
  return inv;
}

// An empty or unknown name gets the general help with the list of commands, which matches how
// parseArgs leaves `command` after a plain --help.
std::string helpText(std::string_view command) {
  if (const auto* c = findCommand(command)) {
    std::string out = "usage: vask-device " + std::string(c->name);
    if (!c->argument.empty())
      out += " [options] " + std::string(c->argument) + "\n";
    else
      out += " [options]\n";
    out += "\n" + std::string(c->summary) + ".\n\n" + std::string(c->details);
    out += "  --timeout DURATION  time limit of each network wait (default 30s; e.g. 500ms, 30s, 2m)\n";
    out += "  --help              this text\n";
    return out;
  }
  std::string out =
      "usage: vask-device COMMAND [options] [ARGUMENT]\n"
      "\n"
      "A command-line device for the vask service: registers, asks for text optimisation, streams\n"
      "speech and takes part in the PC login, over the service's HTTP API and its MQTT broker.\n"
      "\n"
      "commands:\n";
  for (const auto& c : commands()) {
    std::string head = "  " + std::string(c.name);
    if (!c.argument.empty()) head += " " + std::string(c.argument);
    // Pads the name to 20 characters so that the summaries line up, and keeps at least one space
    // after a longer one: "  confirm LOGIN_ID" has 18 characters and gets two.
    head.resize(std::max<std::size_t>(head.size() + 1, 20), ' ');
    out += head + std::string(c.summary) + "\n";
  }
  out += "\n'vask-device COMMAND --help' describes a command. Ctrl-C stops any command cleanly.\n";
  return out;
}

}  // namespace vask::device
