// Client key reading, broker password generation and RSA-OAEP encryption.
#include "crypto/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "crypto/openssl_util.hpp"

namespace vask::crypto {

// Builds RSAPublicKey values; owns the EVP_PKEY it is given.
struct KeyAccess {
  static RSAPublicKey adopt(EVP_PKEY* key) {
    RSAPublicKey k;
    k.bits_ = EVP_PKEY_get_bits(key);
    k.key_ = std::shared_ptr<void>(key, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
    return k;
  }
};

namespace {

using detail::ErrorQueueScope;

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using BigNum = std::unique_ptr<BIGNUM, BNFree>;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Takes the output of an i2d_* call (length, OPENSSL_malloc'ed buffer) into a string.
std::string takeDER(int n, unsigned char* out) {
  std::string der;
  if (n > 0 && out != nullptr) der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string encodePKIX(const EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key, &out);
  return takeDER(n, out);
}

std::string encodePKCS1(const EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PublicKey(key, &out);
  return takeDER(n, out);
}

BigNum rsaParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BigNum(bn);
}

// What the DER decoders leave unchecked. OpenSSL reads ASN.1 INTEGERs of RSA keys without their
// sign and accepts redundant leading bytes, so a key must encode back to exactly the bytes it
// came from (this also refuses negative numbers); a zero modulus or exponent is refused as well.
// Returns the reason for refusing, or an empty text.
std::string checkRSA(const EVP_PKEY* key, std::string_view der, const std::string& reencoded) {
  if (reencoded != der) return "non-canonical DER encoding of the RSA key";
  auto n = rsaParam(key, OSSL_PKEY_PARAM_RSA_N);
  auto e = rsaParam(key, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get())) return "rsa modulus or exponent is not positive";
  return {};
}

struct Decoded {
  PKey key;
  std::string failure;  // why there is no key
};

// X.509 SubjectPublicKeyInfo, of any key type.
Decoded readPKIX(std::string_view der) {
  const unsigned char* p = bytesOf(der);
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return {nullptr, "invalid PKIX SubjectPublicKeyInfo"};
  if (p != bytesOf(der) + der.size()) return {nullptr, "trailing data after PKIX SubjectPublicKeyInfo"};
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    if (auto why = checkRSA(key.get(), der, encodePKIX(key.get())); !why.empty()) return {nullptr, why};
  }
  return {std::move(key), {}};
}

// PKCS#1 RSAPublicKey, through the provider's decoder so that the key is a provider key like
// those of d2i_PUBKEY.
Decoded readPKCS1(std::string_view der) {
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (dctx == nullptr) return {nullptr, "no PKCS#1 decoder available"};
  const unsigned char* p = bytesOf(der);
  std::size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  PKey key(raw);
  if (ok != 1 || !key) return {nullptr, "invalid PKCS#1 RSAPublicKey"};
  if (left != 0) return {nullptr, "trailing data after PKCS#1 RSAPublicKey"};
  if (auto why = checkRSA(key.get(), der, encodePKCS1(key.get())); !why.empty()) return {nullptr, why};
  return {std::move(key), {}};
}

// One line of `data` up to "\n" or "\r\n" without trailing spaces and tabs, and the text after
// the line break.
std::pair<std::string_view, std::string_view> nextLine(std::string_view data) {
  auto i = data.find('\n');
  std::size_t next = 0;
  if (i == std::string_view::npos) {
    i = data.size();
    next = i;
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  auto line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(next)};
}

}  // namespace

namespace detail {

// The content of the first well-formed PEM block (RFC 7468) of any label: a "-----BEGIN <label>-----"
// line at the start of the text or of a line, optional "Name: value" header lines, the base64 body
// (spaces, tabs and line breaks skipped) and a "-----END <label>-----" line. A block that does not
// fit is skipped and the search goes on after its BEGIN line. The BEGIN line must be followed by a
// line break, so a block squeezed onto one line is never found.
//
// Linear in the text, whatever it holds: the text after the body of a candidate is searched for
// its END line once for all candidates (they come in order, and each takes the first END line
// after its body), and a candidate whose body holds another BEGIN line is given up at once, as
// that line's dashes are no base64, so no part of the text is read as the body of two candidates.
std::optional<std::string> firstPEMBlock(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "\n-----END ";
  constexpr std::string_view kDashes = "-----";
  constexpr auto kNpos = std::string_view::npos;
  // Where the next BEGIN line starts in `s`: at its start or after a line break.
  auto nextBegin = [&](std::string_view s) -> std::size_t {
    if (s.starts_with(kBegin)) return 0;
    auto at = s.find("\n-----BEGIN ");
    return at == kNpos ? kNpos : at + 1;
  };
  auto offsetOf = [&](std::string_view s) { return static_cast<std::size_t>(s.data() - data.data()); };
  // The first END line at or after an offset; searched again only past the one found before.
  std::size_t endFound = kNpos;
  bool endSearched = false;
  auto endFrom = [&](std::size_t from) {
    if (!endSearched || (endFound != kNpos && endFound < from)) {
      endFound = data.find(kEnd, from);
      endSearched = true;
    }
    return endFound;
  };

  std::string_view rest = data;
  for (;;) {
    auto begin = nextBegin(rest);
    if (begin == kNpos) return std::nullopt;
    rest.remove_prefix(begin + kBegin.size());
    auto [typeLine, afterType] = nextLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kDashes)) continue;
    auto label = typeLine.substr(0, typeLine.size() - kDashes.size());

    bool headers = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = nextLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }

    std::size_t endAt = 0;
    std::size_t trailerAt = 0;
    if (!headers && rest.starts_with(kEnd.substr(1))) {
      trailerAt = kEnd.size() - 1;  // an empty body: the END line follows at once
    } else {
      auto end = endFrom(offsetOf(rest));
      if (end == kNpos) return std::nullopt;  // no END line after here: no later block can end either
      endAt = end - offsetOf(rest);
      if (auto inner = nextBegin(rest.substr(0, endAt)); inner != kNpos) {
        rest.remove_prefix(inner);  // this body cannot be base64: go on at that BEGIN line
        continue;
      }
      trailerAt = endAt + kEnd.size();
    }
    auto trailer = rest.substr(trailerAt);
    auto body = rest.substr(0, endAt);
    rest.remove_prefix(endAt);  // the next BEGIN line, if any, comes after this END line
    if (!trailer.starts_with(label) || !trailer.substr(label.size()).starts_with(kDashes)) continue;
    if (!nextLine(trailer.substr(label.size() + kDashes.size())).first.empty()) continue;

    std::string compact;
    compact.reserve(body.size());
    for (char c : body) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
    }
    if (auto der = base64Decode(compact)) return der;
  }
}

}  // namespace detail

namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why `text` is not unpadded standard base64 (line breaks skipped): its first character outside
// the alphabet, else its length.
std::string unpaddedBase64Failure(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n' && !isBase64Char(c)) return "illegal base64 data at input byte " + std::to_string(i);
  }
  return "truncated base64 data";
}

// Largest exponent a client key may have; larger ones are as unusual as they are slow.
constexpr std::uint64_t kMaxExponent = (std::uint64_t{1} << 31) - 1;
// RSA-OAEP with SHA-256: two hash lengths and two bytes of each block are padding.
constexpr std::size_t kOAEPOverhead = 2 * 32 + 2;

}  // namespace

std::string RSAPublicKey::derPKIX() const {
  if (!key_) return {};
  ErrorQueueScope errors;
  return encodePKIX(static_cast<const EVP_PKEY*>(key_.get()));
}

Result<RSAPublicKey> parseRSAPublicKeyDER(std::string_view der) {
  ErrorQueueScope errors;
  PKey key;
  auto pkix = readPKIX(der);
  if (pkix.key) {
    if (!EVP_PKEY_is_a(pkix.key.get(), "RSA")) return fail("public key is not RSA (pkix)");
    key = std::move(pkix.key);
  } else {
    auto pkcs1 = readPKCS1(der);
    if (!pkcs1.key) return fail("parse rsa public key failed: " + pkix.failure + " / " + pkcs1.failure);
    key = std::move(pkcs1.key);
  }
  if (EVP_PKEY_get_bits(key.get()) < kMinRSABits) {
    return fail("rsa public key too small (min " + std::to_string(kMinRSABits) + " bits)");
  }
  return KeyAccess::adopt(key.release());
}

Result<RSAPublicKey> parseRSAPublicKey(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return fail("clientPublicKey is empty");
  if (text.find("BEGIN PUBLIC KEY") != std::string_view::npos ||
      text.find("BEGIN RSA PUBLIC KEY") != std::string_view::npos) {
    auto der = detail::firstPEMBlock(text);
    if (!der) return fail("invalid PEM public key");
    return parseRSAPublicKeyDER(*der);
  }
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  auto der = base64Decode(compact);
  if (!der) der = base64DecodeNoPad(compact);
  if (!der) return fail("invalid public key (not PEM or base64 DER): " + unpaddedBase64Failure(text));
  return parseRSAPublicKeyDER(*der);
}

Result<std::string> generatePassword(int bytes) {
  if (bytes < 1) bytes = 24;
  ErrorQueueScope errors;
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes) != 1) {
    return fail("generate password failed: random source failed");
  }
  auto password = base64URLEncodeNoPad(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return password;
}

Result<EncryptedPassword> encryptPassword(const RSAPublicKey& key, std::string_view password) {
  auto failed = [](std::string_view cause) { return fail("encrypt password failed: " + std::string(cause)); };
  auto* pkey = static_cast<EVP_PKEY*>(key.native());
  if (pkey == nullptr) return failed("no key");
  ErrorQueueScope errors;

  // An exponent of 1 would leave the OAEP block, and so the password, readable to anyone.
  auto e = rsaParam(pkey, OSSL_PKEY_PARAM_RSA_E);
  if (!e) return failed("unreadable rsa key");
  if (BN_is_zero(e.get()) || BN_is_one(e.get())) return failed("public exponent too small");
  if (BN_num_bits(e.get()) > 31 || BN_get_word(e.get()) > kMaxExponent) return failed("public exponent too large");

  auto size = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
  if (password.size() + kOAEPOverhead > size) return failed("message too long for RSA key size");

  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return failed("rsa-oaep setup failed");
  }
  static constexpr unsigned char kNothing[1] = {0};
  const unsigned char* in = password.empty() ? kNothing : bytesOf(password);
  std::string out(size, '\0');
  std::size_t outLen = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, password.size()) != 1) {
    return failed("rsa encryption failed");
  }
  out.resize(outLen);
  return EncryptedPassword{base64Encode(out), std::string(kPasswordAlg)};
}

Result<EncryptedPassword> encryptPassword(std::string_view keyText, std::string_view password) {
  auto key = parseRSAPublicKey(keyText);
  if (!key) return fail(key.error());
  return encryptPassword(*key, password);
}

}  // namespace vask::crypto
