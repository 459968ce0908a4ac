// vask-device: a command-line device for the service (see `vask-device --help`).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "device/args.hpp"
#include "device/commands.hpp"

namespace {

constexpr int kUsageError = 2;
constexpr int kInterrupted = 130;

}  // namespace

int main(int argc, char** argv) {
  using namespace vask;
  using namespace vask::device;

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto inv = parseArgs(args);
  if (!inv) {
    std::cerr << "vask-device: " << inv.error().text() << "\n";
    return kUsageError;
  }
  if (inv->help) {
    std::cout << helpText(inv->command);
    return 0;
  }

  // SIGINT and SIGTERM are taken by one thread that cancels the command's context; every wait
  // of the command ends at once and the command returns through its normal clean-up. Blocked
  // before any other thread starts, so that no other thread receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto [ctx, cancel] = Context::background().withCancel();
  static std::atomic<bool> interrupted{false};
  std::thread([stopSignals, cancel = cancel] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) == 0) {
      interrupted = true;
      cancel();
    }
  }).detach();

  Status st;
  if (inv->command == "register")
    st = runRegister(ctx, *inv);
  else if (inv->command == "optimize")
    st = runOptimize(ctx, *inv);
  else if (inv->command == "speak")
    st = runSpeak(ctx, *inv);
  else if (inv->command == "pc-login")
    st = runPCLogin(ctx, *inv);
  else if (inv->command == "confirm")
    st = runConfirm(ctx, *inv);
  std::cout << std::flush;
  if (interrupted) {
    std::cerr << "vask-device: interrupted\n";
    return kInterrupted;
  }
  if (!st) {
    std::cerr << "vask-device: " << st.error().text() << "\n";
    return 1;
  }
  return 0;
}
