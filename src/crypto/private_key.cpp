// Device-side RSA: key generation, PEM storage and RSA-OAEP decryption.
#include "crypto/private_key.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/text.hpp"
#include "crypto/crypto.hpp"
#include "crypto/openssl_util.hpp"

namespace vask::crypto {

// Takes over the caller's reference to the key: copies of the result share one EVP_PKEY, freed
// when the last of them goes. The deleter is typed because the field itself is a shared_ptr<void>.
struct PrivateKeyAccess {
  static RSAPrivateKey adopt(EVP_PKEY* key) {
    RSAPrivateKey k;
    k.bits_ = EVP_PKEY_get_bits(key);
    k.key_ = std::shared_ptr<void>(key, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
    return k;
  }
};

namespace {

using detail::ErrorQueueScope;

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
struct BIOFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Bio = std::unique_ptr<BIO, BIOFree>;

// Null for a default-constructed RSAPrivateKey; the callers test for that before they use the key.
EVP_PKEY* pkeyOf(const RSAPrivateKey& key) {
  return static_cast<EVP_PKEY*>(key.native());
}

}  // namespace

Result<RSAPrivateKey> generateRSAKey(int bits) {
  // The test comes before the cast to unsigned, so a negative size is refused rather than turned
  // into a huge one.
  if (bits < kMinRSABits) return fail("rsa key too small (min " + std::to_string(kMinRSABits) + " bits)");
  ErrorQueueScope errors;
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key == nullptr) return fail("generate rsa key failed");
  return PrivateKeyAccess::adopt(key);
}

Result<std::string> privateKeyPEM(const RSAPrivateKey& key) {
  ErrorQueueScope errors;
  auto* pkey = pkeyOf(key);
  // A secure-memory BIO wipes its buffer when it is freed, so the clear key text does not linger
  // there.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (pkey == nullptr || !bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("encode private key failed");
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which goes away with `bio`, so the text is copied out
  // before returning.
  long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0 || data == nullptr) return fail("encode private key failed");
  return std::string(data, static_cast<std::size_t>(n));
}

Result<RSAPrivateKey> parseRSAPrivateKeyPEM(std::string_view pem) {
  ErrorQueueScope errors;
  // The 1 MiB limit also keeps the size within the int that BIO_new_mem_buf takes.
  if (pem.empty() || pem.size() > 1 << 20) return fail("invalid private key");
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("invalid private key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return fail("invalid private key");
  // Adopted before the type test, so that a key of another type is freed on the way out as well.
  auto owned = PrivateKeyAccess::adopt(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return fail("private key is not RSA");
  return owned;
}

Result<std::string> publicKeyBase64(const RSAPrivateKey& key) {
  ErrorQueueScope errors;
  auto* pkey = pkeyOf(key);
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the buffer itself, and it has to go back through
  // OPENSSL_free. A missing key joins the failure path through -1.
  int n = pkey == nullptr ? -1 : i2d_PUBKEY(pkey, &der);
  if (n <= 0) return fail("encode public key failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return base64Encode(out);
}

Result<std::string> decryptPassword(const RSAPrivateKey& key, std::string_view base64Ciphertext) {
  auto failed = [](std::string_view cause) { return fail("decrypt password failed: " + std::string(cause)); };
  auto cipher = base64Decode(trimSpace(base64Ciphertext));
  if (!cipher) return failed("ciphertext is not base64");
  auto* pkey = pkeyOf(key);
  if (pkey == nullptr) return failed("no key");
  ErrorQueueScope errors;
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // Padding and both hashes must equal those set in encryptPassword, or decryption fails.
  // OpenSSL's default for OAEP is SHA-1, so SHA-256 is set explicitly.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return failed("rsa-oaep setup failed");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(cipher->data());
  std::size_t outLen = 0;
  // Without an output buffer the call only reports an upper bound for the plaintext length, 256
  // bytes for a 2048-bit key.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, cipher->size()) != 1) return failed("rsa decryption failed");
  std::string out(outLen, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, cipher->size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return failed("rsa decryption failed");
  }
  // The second call has set `outLen` to the true length; without this cut the password would end
  // in zero bytes.
  out.resize(outLen);
  return out;
}

}  // namespace vask::crypto
