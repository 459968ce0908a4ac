// An RSA key pair made at run time, in the forms a client app sends its public key, and the
// decryption of what the service encrypted for it (RSA-OAEP, SHA-256, MGF1-SHA-256, no label).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vask::test {

class RSAKeyPair {
 public:
  explicit RSAKeyPair(int bits = 2048);
  ~RSAKeyPair();
  RSAKeyPair(RSAKeyPair&&) noexcept;

  // The public key as standard base64 of its PKIX DER (what an app puts in a header).
  std::string publicBase64() const;
  // The public key as a PEM block labelled PUBLIC KEY.
  std::string publicPEM() const;
  // Decrypts standard-base64 ciphertext; empty on any failure.
  std::string decrypt(std::string_view base64Ciphertext) const;
  // Encrypts `plain` for this key, as the phone does for the PC; standard base64.
  std::string encrypt(std::string_view plain) const;

 private:
  std::shared_ptr<void> key_;
};

}  // namespace vask::test
