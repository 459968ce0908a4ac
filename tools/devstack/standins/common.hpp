// Pieces shared by the stand-ins of the outside services (vask-sauc-standin, vask-bot-standin):
// the command line, the listen address, the announcement of the URL on standard output and the
// log records on standard error.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vask::standin {

// "--name value" and "--name=value" options; `flags` take no value. Unknown options and
// positional arguments are refused.
class CommandLine {
 public:
  Status parse(int argc, char** argv, const std::set<std::string>& valued, const std::set<std::string>& flags);
  bool has(const std::string& name) const { return values_.contains(name); }
  std::string get(const std::string& name, std::string fallback = {}) const;

 private:
  std::map<std::string, std::string> values_;
};

// "HOST:PORT" with HOST an IPv4 address or a bracketed IPv6 address ("[::1]:0").
Result<boost::asio::ip::tcp::endpoint> parseListen(std::string_view text);

// The host part of a URL for a bound endpoint: the unspecified addresses become the loopback.
std::string urlHost(const boost::asio::ip::tcp::endpoint& ep);

// Opens `acceptor` on `ep` (address reuse on) and listens. Errors: the system's text.
Status listenOn(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& ep);

// On SIGINT or SIGTERM: logs `stopping` (info, with the signal), closes the acceptor and stops `io`.
void stopOnSignal(boost::asio::signal_set& signals, boost::asio::ip::tcp::acceptor& acceptor,
                  boost::asio::io_context& io, std::string stopping);

// Writes `line` and a line feed to standard output and flushes it: the one line a launcher waits for.
void announce(const std::string& line);

// Sends the log records to standard error (standard output carries only the announcement).
void logToStderr(bool debug);

}  // namespace vask::standin
