/*
 * Makes and checks salted PBKDF2 password records. hashPassword() writes the text form, and the
 * other three functions read it through parse(), so they agree on what counts as well formed. A
 * record holds the derived hash and not the password, which is enough both to verify a login and
 * to derive SCRAM keys.
 */
#include "password.hpp"

#include <charconv>
#include <optional>

#include "scram.hpp"

namespace vask::devbroker {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha512";
// Ceiling on a record's iteration count, so a damaged file cannot stall the broker.
constexpr int kMaxIterations = 10'000'000;

struct Record {
  int iterations = 0;
  std::string salt;
  std::string hash;
};

std::optional<Record> parse(std::string_view text) {
  std::string_view parts[4];
  for (int k = 0; k < 3; ++k) {
    auto pos = text.find('$');
    if (pos == std::string_view::npos) return std::nullopt;
    parts[k] = text.substr(0, pos);
    // A '$' at the very end leaves an empty rest, which the later checks refuse.
    text = text.substr(pos + 1);
  }
  parts[3] = text;
  if (parts[0] != kScheme) return std::nullopt;
  Record r;
  auto [ptr, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), r.iterations);
  // The number must fill its field: "4096x" stops at the x and is refused.
  if (ec != std::errc() || ptr != parts[1].data() + parts[1].size()) return std::nullopt;
  if (r.iterations < 1 || r.iterations > kMaxIterations) return std::nullopt;
  auto salt = base64Decode(parts[2]);
  auto hash = base64Decode(parts[3]);
  // 64 bytes is the length of a SHA-512 output, which verifyPassword() compares against.
  if (!salt || salt->empty() || !hash || hash->size() != 64) return std::nullopt;
  r.salt = std::move(*salt);
  r.hash = std::move(*hash);
  return r;
}

}  // namespace

// Keep `iterations` within 1 to kMaxIterations, as parse() refuses a record with another count.
std::string hashPassword(std::string_view password, int iterations) {
  auto salt = randomBytes(16);
  auto hash = pbkdf2(EVP_sha512(), password, salt, iterations);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base64Encode(salt) + "$" + base64Encode(hash);
}

std::optional<ScramCredential> scramCredentialOf(std::string_view user, std::string_view record) {
  auto r = parse(record);
  if (!r) return std::nullopt;
  ScramCredential c;
  c.user = std::string(user);
  c.iterations = r->iterations;
  c.salt = r->salt;
  // SCRAM's StoredKey is the hash of the client key, while ServerKey is the plain HMAC. The two
  // label strings are fixed by the protocol, and changing either breaks logins.
  c.storedKey = digest(EVP_sha512(), hmac(EVP_sha512(), r->hash, "Client Key"));
  c.serverKey = hmac(EVP_sha512(), r->hash, "Server Key");
  return c;
}

Status checkPasswordRecord(std::string_view record) {
  if (!parse(record)) return fail("malformed password record (expected pbkdf2-sha512$iterations$salt$hash)");
  return ok();
}

bool verifyPassword(std::string_view record, std::string_view password) {
  auto r = parse(record);
  if (!r) return false;
  return sameBytes(pbkdf2(EVP_sha512(), password, r->salt, r->iterations), r->hash);
}

}  // namespace vask::devbroker
