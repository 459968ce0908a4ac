// Small text helpers used across the service.
#pragma once

#include <cstdint>
#include <optional>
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

// Equal when the texts differ at most in the case of ASCII letters (other bytes compare exactly).
bool equalFoldASCII(std::string_view a, std::string_view b) noexcept;

// Standard Base64 (RFC 4648) with padding. Decoding refuses a length that is not a multiple of
// four, characters outside the alphabet and padding anywhere but at the end.
std::string base64Encode(std::string_view in);
std::optional<std::string> base64Decode(std::string_view in);
// Standard Base64 without padding: refuses "=" anywhere, a length of 4k+1 and characters outside
// the alphabet.
std::optional<std::string> base64DecodeNoPad(std::string_view in);
// URL-safe Base64 (RFC 4648 section 5: "-" and "_" in place of "+" and "/") without padding.
std::string base64URLEncodeNoPad(std::string_view in);

}  // namespace vask
