// Text from the service or from another device as it may be shown on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace vask::device {

// `s` without what could act on the terminal instead of being shown: C0 control characters
// (escape sequences begin with one), DEL, C1 control characters (U+0080 to U+009F, and the raw
// bytes 0x80 to 0x9F that terminals in 8-bit mode obey), the characters that reorder text
// around them (U+202A to U+202E, U+2066 to U+2069), and bytes that are not UTF-8. Line breaks
// and tabs stay only where `multiline` allows them.
std::string printable(std::string_view s, bool multiline = false);

}  // namespace vask::device
