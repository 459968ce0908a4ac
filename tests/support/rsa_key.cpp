/*
 * Generates an RSA key with OpenSSL, hands out its public half as base64 DER or PEM, and encrypts
 * or decrypts with OAEP. The key sits behind a shared_ptr<void>, which pkey() casts back for the
 * OpenSSL calls. Both directions take a newly configured context from oaepContext(), so padding
 * and digests match between them. decrypt() reports failure as an empty string; the other
 * operations throw.
 */
#include "support/rsa_key.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "core/text.hpp"

namespace vask::test {

namespace {

EVP_PKEY* pkey(const std::shared_ptr<void>& k) {
  return static_cast<EVP_PKEY*>(k.get());
}

using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The padding mode is set before the digests, because OpenSSL takes the OAEP digest only for a
// context already in OAEP mode. Any failed step yields a null context, which the callers test.
Ctx oaepContext(EVP_PKEY* key, bool encrypt) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return Ctx(nullptr, EVP_PKEY_CTX_free);
  }
  return ctx;
}

}  // namespace

RSAKeyPair::RSAKeyPair(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) throw std::runtime_error("RSA key generation failed");
  key_ = std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

RSAKeyPair::~RSAKeyPair() = default;
RSAKeyPair::RSAKeyPair(RSAKeyPair&&) noexcept = default;

std::string RSAKeyPair::publicBase64() const {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it must be released with OPENSSL_free.
  int n = i2d_PUBKEY(pkey(key_), &der);
  if (n <= 0) throw std::runtime_error("i2d_PUBKEY failed");
  std::string out = base64Encode(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string RSAKeyPair::publicPEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey(key_)) != 1) throw std::runtime_error("PEM_write_bio_PUBKEY failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string RSAKeyPair::decrypt(std::string_view base64Ciphertext) const {
  auto cipher = base64Decode(base64Ciphertext);
  if (!cipher) return {};
  auto ctx = oaepContext(pkey(key_), false);
  if (!ctx) return {};
  const auto* in = reinterpret_cast<const unsigned char*>(cipher->data());
  std::size_t outLen = 0;
  // The first call only asks for an upper bound, 256 bytes for a 2048-bit key; the second writes
  // the text and its true length, to which out is then cut.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, cipher->size()) <= 0) return {};
  std::string out(outLen, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, cipher->size()) <= 0) {
    return {};
  }
  out.resize(outLen);
  return out;
}

std::string RSAKeyPair::encrypt(std::string_view plain) const {
  auto ctx = oaepContext(pkey(key_), true);
  if (!ctx) throw std::runtime_error("OAEP context failed");
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  std::size_t outLen = 0;
  // A 2048-bit key with SHA-256 takes at most 256 - 2 * 32 - 2 = 190 bytes; longer text ends in a
  // throw.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, plain.size()) <= 0) throw std::runtime_error("encrypt failed");
  std::string out(outLen, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, plain.size()) <= 0) {
    throw std::runtime_error("encrypt failed");
  }
  out.resize(outLen);
  return base64Encode(out);
}

}  // namespace vask::test
