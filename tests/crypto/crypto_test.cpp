#include "crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace vask::crypto {
namespace {

using namespace std::literals;

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Keys are made once per run; none is checked in.
EVP_PKEY* rsaKey(unsigned bits) {
  static std::vector<std::pair<unsigned, PKey>> made;
  for (auto& [b, k] : made) {
    if (b == bits) return k.get();
  }
  made.emplace_back(bits, PKey(EVP_RSA_gen(bits)));
  return made.back().second.get();
}

EVP_PKEY* ecKey() {
  static PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return key.get();
}

std::string takeDER(int n, unsigned char* p) {
  std::string s(reinterpret_cast<char*>(p), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(p);
  return s;
}

std::string pkixDER(EVP_PKEY* key) {
  unsigned char* p = nullptr;
  int n = i2d_PUBKEY(key, &p);
  return takeDER(n, p);
}

std::string pkcs1DER(EVP_PKEY* key) {
  unsigned char* p = nullptr;
  int n = i2d_PublicKey(key, &p);
  return takeDER(n, p);
}

// The PUBLIC KEY PEM block that OpenSSL itself writes.
std::string opensslPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string wrapLines(std::string_view text, std::size_t width, std::string_view eol) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) out.append(text.substr(i, width)).append(eol);
  return out;
}

std::string pem(std::string_view label, std::string_view der, std::string_view eol = "\n") {
  std::string out = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
  out += wrapLines(base64Encode(der), 64, eol);
  return out + "-----END " + std::string(label) + "-----" + std::string(eol);
}

std::string withoutPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// DER tag-length-value, for hand-made PKCS#1 keys.
std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  auto n = content.size();
  if (n >= 256) {
    out += '\x82';
    out += static_cast<char>(n >> 8);
  } else if (n >= 128) {
    out += '\x81';
  }
  out += static_cast<char>(n & 0xFF);
  return out.append(content);
}

std::string pkcs1Of(std::string_view modulusInteger, std::string_view exponentInteger) {
  return tlv(0x30, tlv(0x02, modulusInteger) + tlv(0x02, exponentInteger));
}

// The modulus as unsigned big-endian bytes (its top bit set, for keys of 8k bits).
std::string modulusBytes(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  std::string out(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(n);
  return out;
}

std::string decryptOAEP(EVP_PKEY* key, std::string_view ciphertext) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 1);
  auto in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  std::size_t n = 0;
  EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, ciphertext.size()), 1);
  std::string out(n, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, ciphertext.size()) != 1) {
    ADD_FAILURE() << "OAEP decryption failed";
    return {};
  }
  out.resize(n);
  return out;
}

TEST(KeyReader, ReadsEveryAcceptedFormAsTheSameKey) {
  // 2056 bits: both DER encodings have a length that base64 pads, so the unpadded forms differ.
  EVP_PKEY* key = rsaKey(2056);
  std::string pkix = pkixDER(key);
  std::string pkcs1 = pkcs1DER(key);
  ASSERT_TRUE(base64Encode(pkix).ends_with("=") && base64Encode(pkcs1).ends_with("="));

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"PEM PUBLIC KEY as OpenSSL writes it", opensslPEM(key)},
      {"PEM RSA PUBLIC KEY", pem("RSA PUBLIC KEY", pkcs1)},
      {"PEM PUBLIC KEY holding PKCS#1", pem("PUBLIC KEY", pkcs1)},
      {"PEM RSA PUBLIC KEY holding PKIX", pem("RSA PUBLIC KEY", pkix)},
      {"PEM after a text line, CRLF line ends", "my key:\r\n" + pem("PUBLIC KEY", pkix, "\r\n")},
      {"PEM with a header line", pem("PUBLIC KEY", pkix).insert(27, "Comment: laptop\n")},
      {"the first of two PEM blocks", pem("PUBLIC KEY", pkix) + pem("PUBLIC KEY", pkixDER(rsaKey(2048)))},
      {"base64 PKIX", base64Encode(pkix)},
      {"base64 PKIX without padding", withoutPadding(base64Encode(pkix))},
      {"base64 PKIX in CRLF lines, white space around", " \n" + wrapLines(base64Encode(pkix), 64, "\r\n") + "\t "},
      {"base64 PKCS#1", base64Encode(pkcs1)},
      {"base64 PKCS#1 without padding, in lines", wrapLines(withoutPadding(base64Encode(pkcs1)), 76, "\n")},
  };
  for (const auto& c : cases) {
    auto read = parseRSAPublicKey(c.text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().text();
    EXPECT_EQ(read->bits(), 2056) << c.name;
    EXPECT_EQ(read->derPKIX(), pkix) << c.name;
  }
}

TEST(KeyReader, RefusesWithTheReason) {
  EVP_PKEY* key = rsaKey(2048);
  std::string pkix = pkixDER(key);
  std::string oneLine = pem("PUBLIC KEY", pkix);
  std::erase(oneLine, '\n');
  std::string urlSafe = base64URLEncodeNoPad(pkix);
  auto firstURLChar = urlSafe.find_first_of("-_");
  ASSERT_NE(firstURLChar, std::string::npos);
  std::string n = modulusBytes(key);
  ASSERT_EQ(pkcs1Of(std::string(1, '\0') + n, "\x01\x00\x01"sv), pkcs1DER(key));  // the builder is right

  const std::string notPEM = "invalid PEM public key";
  const std::string tooSmall = "rsa public key too small (min 2048 bits)";
  const std::string notBase64 = "invalid public key (not PEM or base64 DER): ";
  const std::string notDER = "parse rsa public key failed: ";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "clientPublicKey is empty"},
      {"white space", " \r\n\t\u3000", "clientPublicKey is empty"},
      {"PEM on one line", oneLine, notPEM},
      {"PEM without END line", "-----BEGIN PUBLIC KEY-----\n" + base64Encode(pkix) + "\n", notPEM},
      {"PEM END label differs", "-----BEGIN PUBLIC KEY-----\n" + base64Encode(pkix) + "\n-----END RSA PUBLIC KEY-----",
       notPEM},
      {"PEM body not base64", "-----BEGIN PUBLIC KEY-----\nnot*base64\n-----END PUBLIC KEY-----\n", notPEM},
      {"1024 bits", base64Encode(pkixDER(rsaKey(1024))), tooSmall},
      {"2047 bits", pem("PUBLIC KEY", pkixDER(rsaKey(2047))), tooSmall},
      {"EC key", base64Encode(pkixDER(ecKey())), "public key is not RSA (pkix)"},
      {"URL-safe base64", urlSafe, notBase64 + "illegal base64 data at input byte " + std::to_string(firstURLChar)},
      {"plain text", "not a key", notBase64 + "illegal base64 data at input byte 3"},
      {"five base64 characters", "QUFBQ", notBase64 + "truncated base64 data"},
      {"base64 of no key", "AAAA", notDER + "invalid PKIX SubjectPublicKeyInfo / invalid PKCS#1 RSAPublicKey"},
      {"negative modulus", base64Encode(pkcs1Of(n, "\x01\x00\x01"sv)),
       notDER + "invalid PKIX SubjectPublicKeyInfo / non-canonical DER encoding of the RSA key"},
      {"PKCS#1 with a trailing byte", base64Encode(pkcs1DER(key) + '\0'),
       notDER + "invalid PKIX SubjectPublicKeyInfo / trailing data after PKCS#1 RSAPublicKey"},
  };
  for (const auto& c : cases) {
    auto read = parseRSAPublicKey(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().text(), c.error) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": OpenSSL errors left on the thread's queue";
  }
  auto trailing = parseRSAPublicKeyDER(pkix + '\0');
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().text().starts_with(notDER + "trailing data after PKIX SubjectPublicKeyInfo / "))
      << trailing.error().text();
}

TEST(Password, IsRandomURLSafeBase64) {
  const std::regex urlSafe32("[A-Za-z0-9_-]{32}");
  auto a = generatePassword(24);
  auto b = generatePassword(24);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, urlSafe32)) << *a;
  EXPECT_NE(*a, *b);
  for (int bytes : {0, -1}) EXPECT_EQ(generatePassword(bytes).value().size(), 32u) << bytes;
  EXPECT_EQ(generatePassword(3).value().size(), 4u);
}

TEST(Encryption, DecryptsWithThePrivateKeyToThePassword) {
  EVP_PKEY* key = rsaKey(2048);
  std::string keyText = base64Encode(pkixDER(key));
  auto generated = generatePassword(24);
  ASSERT_TRUE(generated);
  // The longest password OAEP-SHA256 fits in a 2048-bit block is 190 bytes.
  for (const std::string& password : {*generated, std::string(), std::string(190, 'p')}) {
    auto sealed = encryptPassword(keyText, password);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    EXPECT_EQ(sealed->alg, "RSA-OAEP-SHA256");
    EXPECT_EQ(sealed->ciphertext.size(), 344u);
    auto raw = base64Decode(sealed->ciphertext);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(decryptOAEP(key, *raw), password);
  }
  auto parsed = parseRSAPublicKey(keyText);
  ASSERT_TRUE(parsed);
  EXPECT_NE(encryptPassword(*parsed, *generated)->ciphertext, encryptPassword(*parsed, *generated)->ciphertext);
}

TEST(Encryption, FailuresNameTheCauseNotThePassword) {
  const std::string secret = "s3cret-Password";
  std::string exponentOne = pkcs1Of(std::string(1, '\0') + modulusBytes(rsaKey(2048)), "\x01");
  auto weakKey = parseRSAPublicKeyDER(exponentOne);
  ASSERT_TRUE(weakKey.has_value()) << weakKey.error().text();
  auto goodKey = parseRSAPublicKey(base64Encode(pkixDER(rsaKey(2048))));
  ASSERT_TRUE(goodKey);

  struct Case {
    const char* name;
    Result<EncryptedPassword> got;
    std::string error;
  };
  const Case cases[] = {
      {"key text refused", encryptPassword(" ", secret), "clientPublicKey is empty"},
      {"exponent 1", encryptPassword(*weakKey, secret), "encrypt password failed: public exponent too small"},
      {"no key", encryptPassword(RSAPublicKey(), secret), "encrypt password failed: no key"},
      {"191 bytes", encryptPassword(*goodKey, std::string(191, 'p') + secret),
       "encrypt password failed: message too long for RSA key size"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().text(), c.error) << c.name;
  }
}

TEST(PasswordHash, StoredFormatAndVerification) {
  auto hash = hashPassword("correct horse");
  ASSERT_TRUE(hash.has_value()) << hash.error().text();
  EXPECT_TRUE(std::regex_match(*hash, std::regex(R"(^16384\$8\$1\$[0-9a-f]{32}\$[0-9a-f]{64}$)"))) << *hash;
  EXPECT_TRUE(verifyPassword(*hash, "correct horse"));
  EXPECT_FALSE(verifyPassword(*hash, "correct horse "));
  EXPECT_FALSE(verifyPassword(*hash, ""));
  EXPECT_NE(hashPassword("correct horse").value(), *hash);  // a fresh salt each time
}

TEST(PasswordHash, VerifiesAScryptTestVectorAndRefusesMalformedHashes) {
  // RFC 7914 section 12: "password", salt "NaCl", N=1024, r=8, p=16, 64-byte key.
  const std::string salt = hexLower("NaCl", 4);
  const std::string key =
      "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83"
      "ee6d8360cbdfa2cc0640";
  const std::string vector = "1024$8$16$" + salt + "$" + key;
  EXPECT_TRUE(verifyPassword(vector, "password"));
  EXPECT_FALSE(verifyPassword(vector, "Password"));

  std::string otherKey = key;
  otherKey.back() = '1';
  for (const std::string& bad : {
           std::string(),
           "1024$8$16$" + salt,                    // four parts
           "1024$8$16$" + salt + "$" + otherKey,   // another key
           "1000$8$16$" + salt + "$" + key,        // N not a power of two
           "1048576$8$16$" + salt + "$" + key,     // 1 GiB of memory
           "1024$8$16$zz$" + key,                  // salt not hex
           "1024$8$16$" + salt + "$" + key + "$",  // six parts
           "-1024$8$16$" + salt + "$" + key,       // signed
       }) {
    EXPECT_FALSE(verifyPassword(bad, "password")) << bad;
  }
}

}  // namespace
}  // namespace vask::crypto
