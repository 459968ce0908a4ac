// Speech for tests: English text spoken by espeak-ng and converted by sox to what devices send.
#pragma once

#include <string>

namespace vask::test {

// 16 kHz mono 16-bit little-endian PCM of `text` (letters, digits and spaces); empty when
// espeak-ng or sox is missing or fails.
std::string spokenPCM(const std::string& text);

}  // namespace vask::test
