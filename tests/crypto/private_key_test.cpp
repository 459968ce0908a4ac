#include "crypto/private_key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"
#include "crypto/crypto.hpp"

namespace vask::crypto {
namespace {

// One key per run: making one costs ~100 ms.
const RSAPrivateKey& deviceKey() {
  static const RSAPrivateKey key = *generateRSAKey();
  return key;
}

TEST(PrivateKey, GeneratedKeyIsWhatTheServiceAccepts) {
  auto pub = publicKeyBase64(deviceKey());
  ASSERT_TRUE(pub) << pub.error().text();
  auto parsed = parseRSAPublicKey(*pub);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->bits(), 2048);
  EXPECT_EQ(generateRSAKey(1024).error().text(), "rsa key too small (min 2048 bits)");
}

TEST(PrivateKey, PEMRoundTripKeepsTheKey) {
  auto pem = privateKeyPEM(deviceKey());
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto back = parseRSAPrivateKeyPEM(*pem);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*publicKeyBase64(*back), *publicKeyBase64(deviceKey()));

  EXPECT_EQ(parseRSAPrivateKeyPEM("").error().text(), "invalid private key");
  EXPECT_EQ(parseRSAPrivateKeyPEM(pem->substr(0, pem->size() / 2)).error().text(), "invalid private key");
}

TEST(PrivateKey, DecryptsWhatEncryptPasswordMadeAndNothingElse) {
  const std::string password = *generatePassword();
  auto enc = encryptPassword(*publicKeyBase64(deviceKey()), password);
  ASSERT_TRUE(enc) << enc.error().text();
  auto dec = decryptPassword(deviceKey(), enc->ciphertext);
  ASSERT_TRUE(dec) << dec.error().text();
  EXPECT_EQ(*dec, password);

  // Another key, a damaged ciphertext, and text that is not base64 are refused.
  auto other = generateRSAKey();
  ASSERT_TRUE(other);
  EXPECT_EQ(decryptPassword(*other, enc->ciphertext).error().text(), "decrypt password failed: rsa decryption failed");
  auto damaged = *base64Decode(enc->ciphertext);
  damaged[10] ^= 1;
  EXPECT_EQ(decryptPassword(deviceKey(), base64Encode(damaged)).error().text(),
            "decrypt password failed: rsa decryption failed");
  EXPECT_EQ(decryptPassword(deviceKey(), "not base64!").error().text(),
            "decrypt password failed: ciphertext is not base64");
}

}  // namespace
}  // namespace vask::crypto
