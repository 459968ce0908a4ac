// ULIDs: 128-bit ids written as 26 characters of Crockford base 32, the first 10 the Unix time
// in milliseconds. The service generates them in canonical upper-case form: row ids monotonic
// within a millisecond (`newID`), ids that are secrets with fresh random bits each (`newSecretID`).
// It reads incoming ones either leniently (`looksLikeULID`) or fully (`parseULID`).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vask {

struct ULID {
  std::array<std::uint8_t, 16> bytes{};

  // Milliseconds since the Unix epoch held in the first 48 bits.
  std::uint64_t timeMs() const;
  bool isZero() const;
  // Canonical text: 26 upper-case Crockford base-32 characters.
  std::string str() const;
  friend bool operator==(const ULID&, const ULID&) = default;
};

// A new ULID for the current time; ids made within one millisecond increase strictly.
ULID newULID();
// Its canonical text (the row ids of the service).
std::string newID();
// A ULID of the current time whose 80 random bits are all fresh, never derived from an earlier
// id: for ids that are the only secret of what they name (a PC login id). Two ids made within
// one millisecond are unrelated and not ordered.
ULID newSecretULID();
std::string newSecretID();
// Builds the id for a given time with the given 80 random bits (tests, benchmarks).
ULID makeULID(std::uint64_t ms, const std::array<std::uint8_t, 10>& entropy);

// The lenient test used on topic levels and ids: exactly 26 bytes and a first byte not above
// '7'. The other characters are not examined.
bool looksLikeULID(std::string_view s) noexcept;

// Full decoding. Errors: "ulid: bad data size when unmarshaling" (not 26 bytes),
// "ulid: overflow when unmarshaling" (first character above '7'),
// "ulid: bad data characters when unmarshaling" (a character outside the alphabet).
// Letters are accepted in either case.
Result<ULID> parseULID(std::string_view s);

}  // namespace vask
