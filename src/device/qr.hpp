// A QR code drawn in a terminal with Unicode half blocks (two module rows per text line).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vask::device {

// Light modules (and the quiet zone) are drawn, dark ones left blank, which reads correctly on
// the usual light-on-dark terminal. Error: "qr: cannot encode ...".
Result<std::string> renderQR(std::string_view text);

}  // namespace vask::device
