// The process entry: no arguments; configuration from ./config/prod.yaml, logs under ./logs.
// Exit status 0 after a signal-driven shut-down, 1 when start-up fails.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "app/app.hpp"
#include "app/build_info.hpp"
#include "core/log.hpp"
#include "net/runtime.hpp"

using namespace vask;

namespace {
constexpr unsigned kIOThreads = 1;
}  // namespace

int main() {
  const char* env = std::getenv("DEBUG");
  const bool debug = env != nullptr && std::string_view(env) == "true";
  log::InitLog(std::string(app::LogDir));
  log::SetLogLevel(debug);
  log::info()
      .str("version", app::GitTag)
      .str("project", app::ProjectName)
      .str("mode", app::RunMode)
      .boolean("debug", debug)
      .msg("starting...");

  // One I/O thread: the handlers on it only move bytes (blocking work runs on the router's
  // workers and the blocking pool), and with two threads sharing one io_context every strand
  // hand-off between them costs a futex wake-up; under the speech relay's load (one MQTT message,
  // one WebSocket frame out and one in, one result published per chunk) that doubled the service's
  // context switches and added about a fifth to its CPU time (bench/speech).
  net::Runtime runtime(kIOThreads);

  // The first SIGINT or SIGTERM starts the shut-down; capture stays in force until the end, so
  // later signals neither kill nor interrupt it. The application's own signal fires later, once
  // the work under way has drained (App::Close).
  auto [stop, fireStop] = Context::background().withCancel();
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  std::function<void(const boost::system::error_code&, int)> onSignal = [&signals, &onSignal, cancel = fireStop](
                                                                            const boost::system::error_code& ec, int) {
    if (ec) return;
    cancel();
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  auto app = app::App::NewApp(Context::background(), std::string(app::RunMode), runtime);
  if (!app) log::fatal().err(app.error()).msg("failed to initialize service");

  while (!stop.waitFor(std::chrono::hours(1))) {
  }
  log::info().msg("received exit signal, preparing to exit");

  auto [closeCtx, release] = Context::background().withTimeout(config::kShutdownBudget);
  (*app)->Close(closeCtx);
  release();
  // Background tasks (the reconnect loop, detached clean-ups) are not waited for; the records
  // logged so far are.
  log::flush();
  std::_Exit(0);
}
