// The subcommands of vask-device. Each prints its results on standard output and returns its
// failure as one line of text (without the program name); `ctx` ends on Ctrl-C.
#pragma once

#include "core/context.hpp"
#include "core/error.hpp"
#include "device/args.hpp"

namespace vask::device {

Status runRegister(const Context& ctx, const Invocation& inv);
Status runOptimize(const Context& ctx, const Invocation& inv);
Status runSpeak(const Context& ctx, const Invocation& inv);
Status runPCLogin(const Context& ctx, const Invocation& inv);
Status runConfirm(const Context& ctx, const Invocation& inv);

}  // namespace vask::device
