// The client side of the password exchange: an RSA key pair made on the device, its public half
// in the form the service reads, and the decryption of what the service encrypted for it.
//
// Same rules as crypto.hpp: pure functions, safe on any thread, CPU work (a 2048-bit key takes
// ~100 ms to make), nothing logged, no error text carries a password or key material.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vask::crypto {

// An RSA private key (an OpenSSL EVP_PKEY underneath), cheap to copy.
class RSAPrivateKey {
 public:
  RSAPrivateKey() = default;
  int bits() const noexcept { return bits_; }
  void* native() const noexcept { return key_.get(); }

 private:
  friend struct PrivateKeyAccess;
  std::shared_ptr<void> key_;
  int bits_ = 0;
};

// A fresh key with public exponent 65537. `bits` below 2048 is refused ("rsa key too small").
// Error: "generate rsa key failed".
Result<RSAPrivateKey> generateRSAKey(int bits = 2048);

// The private key as an unencrypted PKCS#8 PEM block ("PRIVATE KEY"), for a file only its owner
// reads. Error: "encode private key failed".
Result<std::string> privateKeyPEM(const RSAPrivateKey& key);
// Reads a PEM private key (PKCS#8 or PKCS#1). Errors: "invalid private key", "private key is not
// RSA".
Result<RSAPrivateKey> parseRSAPrivateKeyPEM(std::string_view pem);

// The public half as standard base64 of its PKIX DER: the form a client sends in
// "X-Client-Public-Key" and in a PC login request.
Result<std::string> publicKeyBase64(const RSAPrivateKey& key);

// Decrypts a password that encryptPassword made for this key's public half: standard base64
// ciphertext, RSA-OAEP with SHA-256 for the hash and MGF1, empty label. Errors:
// "decrypt password failed: ciphertext is not base64", "decrypt password failed: rsa decryption
// failed" (wrong key or damaged ciphertext).
Result<std::string> decryptPassword(const RSAPrivateKey& key, std::string_view base64Ciphertext);

}  // namespace vask::crypto
