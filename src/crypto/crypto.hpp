// Client keys, broker passwords and password hashes.
//
// A client app never receives a password in clear text: it sends its RSA public key and gets the
// password back encrypted for that key (RSA-OAEP with SHA-256). Registration and PC login read
// keys with `parseRSAPublicKey`; registration generates and encrypts the broker password and
// stores its scrypt hash.
//
// All operations are pure functions of their arguments and the system's random source, safe on
// any number of threads at once. RSA and scrypt are CPU work (scrypt ~40 ms): call them from the
// blocking pool, never from an I/O thread. Nothing here logs; error texts never carry a password.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vask::crypto {

// An RSA public key (an OpenSSL EVP_PKEY underneath), cheap to copy.
class RSAPublicKey {
 public:
  RSAPublicKey() = default;
  int bits() const noexcept { return bits_; }
  // The key's PKIX (SubjectPublicKeyInfo) DER encoding; compares keys in tests.
  std::string derPKIX() const;
  // The EVP_PKEY*, for the operations in this library.
  void* native() const noexcept { return key_.get(); }

 private:
  friend struct KeyAccess;
  std::shared_ptr<void> key_;
  int bits_ = 0;
};

inline constexpr int kMinRSABits = 2048;
inline constexpr std::string_view kPasswordAlg = "RSA-OAEP-SHA256";
// The longest key text a client may send (registration's header, the PC login's `publicKey`):
// a 16384-bit key in PEM is well below it.
inline constexpr std::size_t kMaxClientKeyBytes = 8192;

// Reads a client key given as text:
//   - a PEM block labelled PUBLIC KEY or RSA PUBLIC KEY (found by "BEGIN <label>"; the first
//     block is read, its label is not compared with its content);
//   - otherwise standard base64 (line breaks skipped), with padding, then without; URL-safe
//     base64 is refused.
// Errors: "clientPublicKey is empty", "invalid PEM public key",
//   "invalid public key (not PEM or base64 DER): <cause>", and those of parseRSAPublicKeyDER.
Result<RSAPublicKey> parseRSAPublicKey(std::string_view text);

namespace detail {
// The content of the first well-formed PEM block of `text` (any label), as parseRSAPublicKey
// finds it; linear in the text whatever it holds. Exposed for the fuzz target.
std::optional<std::string> firstPEMBlock(std::string_view text);
}  // namespace detail

// Reads DER as PKIX, then as PKCS#1 RSAPublicKey. Errors: "public key is not RSA (pkix)",
// "parse rsa public key failed: <pkix cause> / <pkcs1 cause>",
// "rsa public key too small (min 2048 bits)".
Result<RSAPublicKey> parseRSAPublicKeyDER(std::string_view der);

// `bytes` random bytes (below 1 means 24) as URL-safe base64 without padding: 24 bytes give 32
// characters. Error: "generate password failed: <cause>".
Result<std::string> generatePassword(int bytes = 24);

struct EncryptedPassword {
  std::string ciphertext;  // standard base64 with padding (344 characters for a 2048-bit key)
  std::string alg;         // kPasswordAlg
};

// Reads `keyText` with parseRSAPublicKey (its errors unchanged) and encrypts `password` with
// RSA-OAEP, SHA-256 for the hash and MGF1, empty label. Error: "encrypt password failed: <cause>".
Result<EncryptedPassword> encryptPassword(std::string_view keyText, std::string_view password);
Result<EncryptedPassword> encryptPassword(const RSAPublicKey& key, std::string_view password);

// The stored password hash: scrypt N=16384, r=8, p=1, a fresh 16-byte salt, a 32-byte key, as
// "16384$8$1$<salt: 32 lower-case hex>$<key: 64 lower-case hex>". Error: "scrypt: <cause>".
Result<std::string> hashPassword(std::string_view password);
// Whether `password` matches a hash in the format above (any N, r, p).
bool verifyPassword(std::string_view hash, std::string_view password);

}  // namespace vask::crypto
