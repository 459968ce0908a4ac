/*
 * Makes, prints and parses 128-bit ids: 48 bits of milliseconds followed by 80 random bits, both
 * stored high byte first so that byte order and text order follow time. Ordinary ids draw on a
 * shared last time and random part under a mutex, which keeps them increasing within the process;
 * secret ids bypass that state and take fresh random bits each time. Printing and parsing are
 * mirror images that regroup the bits between 16 bytes and 26 five-bit characters.
 */
#include "core/ulid.hpp"

#include <sys/random.h>

#include <chrono>
#include <mutex>

namespace vask {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Decoding table: Crockford base 32, both cases; 0xFF for characters outside the alphabet.
constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  // Zero is the value of the digit "0", so unused entries need a marker of their own. I, L, O and
  // U are not in the alphabet and keep it.
  for (auto& v : t) v = 0xFF;
  for (std::uint8_t i = 0; i < 32; ++i) {
    auto c = static_cast<unsigned char>(kAlphabet[i]);
    t[c] = i;
    if (c >= 'A' && c <= 'Z') t[c - 'A' + 'a'] = i;
  }
  return t;
}
constexpr auto kDecode = makeDecodeTable();

void fillRandom(std::uint8_t* p, std::size_t n) {
  // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped.
  while (n > 0) {
    auto got = ::getrandom(p, n, 0);
    if (got <= 0) continue;  // EINTR; the kernel's source does not fail otherwise
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::uint64_t ULID::timeMs() const {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes[i];
  return ms;
}

bool ULID::isZero() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string ULID::str() const {
  // 128 bits in 26 characters: the first character carries the top 3 bits.
  std::string out(26, '0');
  const auto& id = bytes;
  // 26 characters hold 130 bits, two more than the id has, so the first one ranges only from "0"
  // to "7". Characters that straddle two bytes join the low bits of one with the high bits of the
  // next: out[3] takes three bits of id[1] and two of id[2].
  out[0] = kAlphabet[(id[0] & 224) >> 5];
  out[1] = kAlphabet[id[0] & 31];
  out[2] = kAlphabet[(id[1] & 248) >> 3];
  out[3] = kAlphabet[((id[1] & 7) << 2) | ((id[2] & 192) >> 6)];
  out[4] = kAlphabet[(id[2] & 62) >> 1];
  out[5] = kAlphabet[((id[2] & 1) << 4) | ((id[3] & 240) >> 4)];
  out[6] = kAlphabet[((id[3] & 15) << 1) | ((id[4] & 128) >> 7)];
  out[7] = kAlphabet[(id[4] & 124) >> 2];
  out[8] = kAlphabet[((id[4] & 3) << 3) | ((id[5] & 224) >> 5)];
  out[9] = kAlphabet[id[5] & 31];
  out[10] = kAlphabet[(id[6] & 248) >> 3];
  out[11] = kAlphabet[((id[6] & 7) << 2) | ((id[7] & 192) >> 6)];
  out[12] = kAlphabet[(id[7] & 62) >> 1];
  out[13] = kAlphabet[((id[7] & 1) << 4) | ((id[8] & 240) >> 4)];
  out[14] = kAlphabet[((id[8] & 15) << 1) | ((id[9] & 128) >> 7)];
  out[15] = kAlphabet[(id[9] & 124) >> 2];
  out[16] = kAlphabet[((id[9] & 3) << 3) | ((id[10] & 224) >> 5)];
  out[17] = kAlphabet[id[10] & 31];
  out[18] = kAlphabet[(id[11] & 248) >> 3];
  out[19] = kAlphabet[((id[11] & 7) << 2) | ((id[12] & 192) >> 6)];
  out[20] = kAlphabet[(id[12] & 62) >> 1];
  out[21] = kAlphabet[((id[12] & 1) << 4) | ((id[13] & 240) >> 4)];
  out[22] = kAlphabet[((id[13] & 15) << 1) | ((id[14] & 128) >> 7)];
  out[23] = kAlphabet[(id[14] & 124) >> 2];
  out[24] = kAlphabet[((id[14] & 3) << 3) | ((id[15] & 224) >> 5)];
  out[25] = kAlphabet[id[15] & 31];
  return out;
}

ULID makeULID(std::uint64_t ms, const std::array<std::uint8_t, 10>& entropy) {
  ULID u;
  // Fills from the last time byte backwards, so the lowest byte of ms lands in bytes[5]; bits of
  // ms above the 48th are dropped.
  for (int i = 5; i >= 0; --i) {
    u.bytes[i] = static_cast<std::uint8_t>(ms & 0xFF);
    ms >>= 8;
  }
  for (int i = 0; i < 10; ++i) u.bytes[6 + i] = entropy[i];
  return u;
}

ULID newULID() {
  static std::mutex mu;
  static std::uint64_t lastMs = 0;
  static std::array<std::uint8_t, 10> lastEntropy{};

  auto now = nowMs();
  std::lock_guard lk(mu);
  // The clock is read before the lock, so a thread that had to wait may carry a time older than
  // lastMs; it then takes the increment branch and still gets a larger id.
  if (now > lastMs) {
    lastMs = now;
    fillRandom(lastEntropy.data(), lastEntropy.size());
  } else {
    // Same millisecond (or the clock stepped back): increment the 80-bit random part so ids keep
    // increasing; on the (practically impossible) overflow, move on to the next millisecond.
    int i = 9;
    for (; i >= 0; --i) {
      // Adds one with carry from the last byte: an ending of 01 FF becomes 02 00. A byte that
      // wraps to 0 passes the carry on, and i reaches -1 only when all ten have wrapped.
      if (++lastEntropy[i] != 0) break;
    }
    if (i < 0) {
      // lastMs may now be ahead of the clock; later calls keep incrementing until the clock has
      // passed it.
      ++lastMs;
      fillRandom(lastEntropy.data(), lastEntropy.size());
    }
  }
  return makeULID(lastMs, lastEntropy);
}

std::string newID() {
  return newULID().str();
}

ULID newSecretULID() {
  // Monotonic ids add one within a millisecond: whoever holds one id could name its neighbours.
  std::array<std::uint8_t, 10> entropy{};
  // Needs no lock, as nothing is shared; in return, secret ids of the same millisecond have no
  // order among themselves.
  fillRandom(entropy.data(), entropy.size());
  return makeULID(nowMs(), entropy);
}

std::string newSecretID() {
  return newSecretULID().str();
}

bool looksLikeULID(std::string_view s) noexcept {
  // As a byte: on a signed char, bytes 0x80-0xFF are negative and would pass.
  return s.size() == 26 && static_cast<unsigned char>(s[0]) <= '7';
}

Result<ULID> parseULID(std::string_view s) {
  if (s.size() != 26) return fail("ulid: bad data size when unmarshaling");
  // A first character above "7" would need more than the three bits left for it, and its top bits
  // would be lost in id[0].
  if (static_cast<unsigned char>(s[0]) > '7') return fail("ulid: overflow when unmarshaling");
  std::array<std::uint8_t, 26> v{};
  for (std::size_t i = 0; i < 26; ++i) {
    v[i] = kDecode[static_cast<unsigned char>(s[i])];
    if (v[i] == 0xFF) return fail("ulid: bad data characters when unmarshaling");
  }
  ULID u;
  auto& id = u.bytes;
  // Reverses the packing in str(). The casts cut off the bits that belong to the byte before: v[3]
  // gives its upper three bits to id[1], and v[3] << 6 keeps just its lower two for id[2].
  id[0] = static_cast<std::uint8_t>((v[0] << 5) | v[1]);
  id[1] = static_cast<std::uint8_t>((v[2] << 3) | (v[3] >> 2));
  id[2] = static_cast<std::uint8_t>((v[3] << 6) | (v[4] << 1) | (v[5] >> 4));
  id[3] = static_cast<std::uint8_t>((v[5] << 4) | (v[6] >> 1));
  id[4] = static_cast<std::uint8_t>((v[6] << 7) | (v[7] << 2) | (v[8] >> 3));
  id[5] = static_cast<std::uint8_t>((v[8] << 5) | v[9]);
  id[6] = static_cast<std::uint8_t>((v[10] << 3) | (v[11] >> 2));
  id[7] = static_cast<std::uint8_t>((v[11] << 6) | (v[12] << 1) | (v[13] >> 4));
  id[8] = static_cast<std::uint8_t>((v[13] << 4) | (v[14] >> 1));
  id[9] = static_cast<std::uint8_t>((v[14] << 7) | (v[15] << 2) | (v[16] >> 3));
  id[10] = static_cast<std::uint8_t>((v[16] << 5) | v[17]);
  id[11] = static_cast<std::uint8_t>((v[18] << 3) | (v[19] >> 2));
  id[12] = static_cast<std::uint8_t>((v[19] << 6) | (v[20] << 1) | (v[21] >> 4));
  id[13] = static_cast<std::uint8_t>((v[21] << 4) | (v[22] >> 1));
  id[14] = static_cast<std::uint8_t>((v[22] << 7) | (v[23] << 2) | (v[24] >> 3));
  id[15] = static_cast<std::uint8_t>((v[24] << 5) | v[25]);
  return u;
}

}  // namespace vask
