// The stored broker password hash: scrypt, written as "N$r$p$<salt hex>$<key hex>".
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "crypto/crypto.hpp"
#include "crypto/openssl_util.hpp"

namespace vask::crypto {
namespace {

// These parameters shape new hashes only. verifyPassword reads N, r and p back from the stored
// text, so hashes written with other values still verify after a change here.
constexpr std::uint64_t kN = 16384;
constexpr std::uint64_t kR = 8;
constexpr std::uint64_t kP = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// scrypt needs 128 * r * N bytes (16 MiB with the parameters above); OpenSSL's default ceiling
// is 32 MiB. Verification of a hash with larger parameters than this allows fails.
constexpr std::uint64_t kMaxMemory = std::uint64_t{64} << 20;

bool scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint64_t r, std::uint64_t p,
            unsigned char* key, std::size_t keyLen) {
  return EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                        salt.size(), n, r, p, kMaxMemory, key, keyLen) == 1;
}

// Refuses signs, spaces and an empty field. The 19-digit limit keeps the sum from overflowing: the
// largest accepted value, 9999999999999999999, is below 2^64 (about 1.8e19).
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Two digits of either case make one byte: "9f" gives 9 * 16 + 15 = 159. An empty or odd-length
// text is refused, so verifyPassword does not go on with a salt or key of zero bytes.
std::optional<std::string> parseHex(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(s.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(s[2 * i]);
    int lo = digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  detail::ErrorQueueScope errors;
  std::array<unsigned char, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail("scrypt: random source failed");
  std::array<unsigned char, kKeyBytes> key{};
  std::string_view saltText(reinterpret_cast<const char*>(salt.data()), salt.size());
  if (!scrypt(password, saltText, kN, kR, kP, key.data(), key.size())) return fail("scrypt: key derivation failed");
  return std::to_string(kN) + "$" + std::to_string(kR) + "$" + std::to_string(kP) + "$" +
         hexLower(salt.data(), salt.size()) + "$" + hexLower(key.data(), key.size());
}

// Derives a key again from the salt and parameters stored in `hash` and compares it with the
// stored one. A malformed hash and a failed derivation give false, just like a wrong password.
bool verifyPassword(std::string_view hash, std::string_view password) {
  auto parts = split(hash, '$');
  if (parts.size() != 5) return false;
  auto n = parseDecimal(parts[0]);
  auto r = parseDecimal(parts[1]);
  auto p = parseDecimal(parts[2]);
  auto salt = parseHex(parts[3]);
  auto key = parseHex(parts[4]);
  if (!n || !r || !p || !salt || !key) return false;

  detail::ErrorQueueScope errors;
  // The stored key sets the length to derive, so a hash whose key is not 32 bytes long can match
  // too.
  std::string derived(key->size(), '\0');
  // OpenSSL refuses parameters that are out of range (N not a power of two above 1, r or p of 0,
  // too much memory).
  if (!scrypt(password, *salt, *n, *r, *p, reinterpret_cast<unsigned char*>(derived.data()), derived.size())) {
    return false;
  }
  // The comparison takes the same time wherever the first difference is, so its duration does not
  // tell how much of the key matched. Both buffers hold key->size() bytes, as it needs.
  bool same = CRYPTO_memcmp(derived.data(), key->data(), key->size()) == 0;
  OPENSSL_cleanse(derived.data(), derived.size());
  return same;
}

}  // namespace vask::crypto
