// Small text helpers used across the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vask {

// Trims Unicode white space (the White_Space property: ASCII space, \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view trimSpace(std::string_view s) noexcept;

// Double-quoted text with escapes: \" \\ \a \b \f \n \r \t \v, \xHH for other control bytes and
// invalid UTF-8, \uHHHH / \UHHHHHHHH for non-printing characters; printable text is kept.
std::string quote(std::string_view s);

// Splits at every separator, keeping empty pieces ("a//b" gives "a", "", "b").
std::vector<std::string_view> split(std::string_view s, char sep);
// Splits at every separator and drops empty pieces.
std::vector<std::string_view> splitNonEmpty(std::string_view s, char sep);

// Lower-case hexadecimal of the bytes.
std::string hexLower(const void* data, std::size_t n);

}  // namespace vask
