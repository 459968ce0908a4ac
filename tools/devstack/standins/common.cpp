/*
 * Turns start-up input into a running listener: option text into a map, an address into an
 * endpoint, and a signal into the end of the event loop. Failures come back as a Status or Result
 * with a readable message, and the system errors thrown while opening the acceptor are caught and
 * turned into one. A URL must be built from the endpoint the acceptor reports after listenOn,
 * because port 0 gets its real number only at bind.
 */
#include "common.hpp"

#include <cstdio>
#include <memory>
#include <optional>

#include "core/log.hpp"

namespace vask::standin {

Status CommandLine::parse(int argc, char** argv, const std::set<std::string>& valued,
                          const std::set<std::string>& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) return fail("unexpected argument " + std::string(arg));
    std::string name(arg.substr(2));
    std::optional<std::string> value;
    // Only the first '=' splits, so "--grammar=a=b" gives the name grammar and the value a=b, and
    // "--grammar=" gives an empty value that still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (flags.contains(name)) {
      if (value) return fail("option --" + name + " takes no value");
      values_[name] = "true";
    } else if (valued.contains(name)) {
      if (!value) {
        if (i + 1 >= argc) return fail("option --" + name + " needs a value");
        // Advancing i consumes the value, so the loop does not read it again as an option.
        value = argv[++i];
      }
      // A repeated option overwrites the earlier value: the last one wins.
      values_[name] = *value;
    } else {
      return fail("unknown option --" + name);
    }
  }
  return ok();
}

std::string CommandLine::get(const std::string& name, std::string fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::move(fallback) : it->second;
}

Result<boost::asio::ip::tcp::endpoint> parseListen(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:0" splits
  // into "[::1]" and "0".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("listen address " + std::string(text) + ": want HOST:PORT");
  std::string host(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (portText.empty() || portText.size() > 5) return fail("listen address " + std::string(text) + ": bad port");
  for (char c : portText) {
    if (c < '0' || c > '9') return fail("listen address " + std::string(text) + ": bad port");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return fail("listen address " + std::string(text) + ": bad port");
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return fail("listen address " + std::string(text) + ": host must be an IP address");
  return boost::asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(port));
}

std::string urlHost(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return a.is_unspecified() ? "127.0.0.1" : a.to_string();
  // The brackets keep the address's colons apart from the one before the port.
  return a.is_unspecified() ? "[::1]" : "[" + a.to_string() + "]";
}

Status listenOn(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& ep) {
  try {
    acceptor.open(ep.protocol());
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  } catch (const boost::system::system_error& e) {
    return fail(e.what());
  }
  return ok();
}

void stopOnSignal(boost::asio::signal_set& signals, boost::asio::ip::tcp::acceptor& acceptor,
                  boost::asio::io_context& io, std::string stopping) {
  signals.async_wait([&acceptor, &io, stopping = std::move(stopping)](const boost::system::error_code& ec, int sig) {
    // A cancelled wait also ends up here, with an error, and must not stop the loop. The acceptor
    // and io are held by reference, so both must outlive the wait.
    if (ec) return;
    log::info().i64("signal", sig).msg(stopping);
    boost::system::error_code cec;
    acceptor.close(cec);
    io.stop();
  });
}

void announce(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {
class StderrSink final : public log::Sink {
 public:
  void write(log::Level, std::string_view record) override {
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
  }
};
}  // namespace

void logToStderr(bool debug) {
  log::installSinks({std::make_shared<StderrSink>()});
  log::SetLogLevel(debug);
}

}  // namespace vask::standin
