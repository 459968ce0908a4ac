/*
 * Implements the server half of a SCRAM login, with the Base64, HMAC and PBKDF2 helpers it rests
 * on. An account enters either by derivation from a password or by parsing its one-line form, and
 * both end in the same ScramCredential. ScramServer::start checks the client's first message,
 * looks the account up and keeps the exact texts exchanged. ScramServer::finish rebuilds the
 * signed text from them and checks the proof, so start must succeed first and finish gives one
 * attempt per object. Malformed input comes back as an error value, while a failing OpenSSL call
 * throws.
 */
#include "scram.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace vask::devbroker {

namespace {

// A character's position is its 6-bit value, so b64Value has to follow the same order: 'a' at 26,
// '0' at 52.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' gives -1 like other foreign characters, so base64Decode must deal with padding before it
// asks here.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits at every ',' (SCRAM attributes never contain a raw comma).
std::vector<std::string_view> attributes(std::string_view s) {
  // The views point into the caller's text, which must outlive them. Empty pieces are kept:
  // "n=a,r=b," gives three, the last one empty, and start refuses that one as too short.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(',', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A SCRAM "saslname": ',' and '=' arrive as "=2C" and "=3D"; any other '=' is malformed.
std::optional<std::string> decodeSaslName(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
      continue;
    }
    // Near the end substr returns fewer characters instead of throwing, so a cut-off "=2" matches
    // neither form and is refused. So is the lower-case "=2c".
    if (s.substr(i, 3) == "=2C") {
      out.push_back(',');
    } else if (s.substr(i, 3) == "=3D") {
      out.push_back('=');
    } else {
      return std::nullopt;
    }
    // Steps over the two hex digits, and the loop's ++i over the '=' itself: "a=2Cb" becomes
    // "a,b".
    i += 2;
  }
  return out;
}

// printable = %x21-2B / %x2D-7E (no comma)
bool printableNonce(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E || c == ',') return false;
  }
  return true;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the unsigned cast a byte such as 0xFF could be negative, and its sign bits would
  // overwrite the neighbouring bytes in v.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte fills 6 + 2 bits and the low four bits of the second character stay zero: "M" (0x4D)
  // gives 19 and 16, hence "TQ==".
  if (bytes.size() - i == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (bytes.size() - i == 2) {
    // Two bytes fill 6 + 6 + 4 bits: "Ma" becomes "TWE=".
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Each byte string has one accepted spelling: "TQ==" decodes to "M", while "TR==", which differs
// only in the unused bits, is refused. Empty text decodes to an empty string, not to nullopt, so a
// caller that needs content must test for it.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' falls through
      // and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = b64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    // Each '=' stands for one absent byte: one leaves two bytes of the group, two leave one.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // Canonical form only: the bits hidden under the padding must be zero.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return std::nullopt;
  }
  return out;
}

Result<std::string> saslPrepAscii(std::string_view text, std::string_view what) {
  if (text.empty()) return fail(std::string(what) + " is empty");
  for (unsigned char c : text) {
    if (c >= 0x80) return fail(std::string(what) + " holds non-ASCII characters, which this SASLprep does not support");
    if (c < 0x20 || c == 0x7F) return fail(std::string(what) + " holds a control character (prohibited by SASLprep)");
  }
  return std::string(text);
}

// Returns raw bytes, 64 of them for SHA-512. The length is passed on explicitly because the result
// may contain zero bytes.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len)) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &len, md, nullptr)) throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string pbkdf2(const EVP_MD* md, std::string_view password, std::string_view salt, int iterations) {
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  if (!PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                         md, static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()))) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Compared with 1 because RAND_bytes can also report failure as -1, which a plain truth test
  // would take for success.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

bool sameBytes(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<ScramCredential> deriveScramCredential(const EVP_MD* md, std::string_view user, std::string_view password,
                                              int iterations, std::string salt) {
  auto name = saslPrepAscii(user, "user name");
  if (!name) return fail(name.error());
  auto pass = saslPrepAscii(password, "password");
  if (!pass) return fail(pass.error());
  if (iterations < 1) return fail("iteration count must be at least 1");
  if (salt.empty()) return fail("salt is empty");
  // Both keys branch off this one salted value, so the slow iterated step runs once, after the
  // cheap checks have passed.
  auto salted = pbkdf2(md, *pass, salt, iterations);
  auto clientKey = hmac(md, salted, "Client Key");
  ScramCredential c;
  c.user = std::move(*name);
  c.iterations = iterations;
  c.salt = std::move(salt);
  // Storing the hash of the client key lets finish check a proof, while the key needed to make one
  // is not kept.
  c.storedKey = digest(md, clientKey);
  c.serverKey = hmac(md, salted, "Server Key");
  return c;
}

std::string formatScramAccount(const ScramCredential& c) {
  // The raw fields may hold a ':' byte, but Base64 has none, and that is what lets
  // parseScramAccount split from the right.
  return c.user + ":" + std::to_string(c.iterations) + ":" + base64Encode(c.salt) + ":" + base64Encode(c.storedKey) +
         ":" + base64Encode(c.serverKey);
}

Result<ScramCredential> parseScramAccount(std::string_view line, const EVP_MD* md) {
  // Read the four fixed fields from the right; what remains is the user name.
  std::array<std::string_view, 4> fields;
  std::string_view rest = line;
  // For "a:b:4096:S:K:V" the passes take V, K, S and 4096 in turn and leave "a:b" as the user
  // name.
  for (int k = 3; k >= 0; --k) {
    auto pos = rest.rfind(':');
    if (pos == std::string_view::npos) return fail("SCRAM account: expected user:iterations:salt:StoredKey:ServerKey");
    fields[static_cast<std::size_t>(k)] = rest.substr(pos + 1);
    rest = rest.substr(0, pos);
  }
  auto name = saslPrepAscii(rest, "SCRAM account user name");
  if (!name) return fail(name.error());
  ScramCredential c;
  c.user = std::move(*name);
  auto it = fields[0];
  auto [ptr, ec] = std::from_chars(it.data(), it.data() + it.size(), c.iterations);
  // The ptr test refuses trailing characters, as in "4096x"; ec covers text that is no number or
  // does not fit an int.
  if (ec != std::errc() || ptr != it.data() + it.size() || c.iterations < 1) {
    return fail("SCRAM account: the iteration count is not a positive number");
  }
  auto salt = base64Decode(fields[1]);
  auto stored = base64Decode(fields[2]);
  auto server = base64Decode(fields[3]);
  if (!salt || salt->empty()) return fail("SCRAM account: the salt is not Base64");
  // Ties the account to one hash: keys made with SHA-256 are 32 bytes and fail against a SHA-512
  // `md`. finish relies on this length.
  auto size = static_cast<std::size_t>(EVP_MD_get_size(md));
  if (!stored || stored->size() != size) return fail("SCRAM account: StoredKey is not a Base64 digest");
  if (!server || server->size() != size) return fail("SCRAM account: ServerKey is not a Base64 digest");
  c.salt = std::move(*salt);
  c.storedKey = std::move(*stored);
  c.serverKey = std::move(*server);
  return c;
}

// All checks and the lookup come before the first member is written, so a refused message leaves
// started_ false and finish refuses too.
Result<std::string> ScramServer::start(std::string_view clientFirst, std::string_view nonceSuffix) {
  if (started_) return fail("scram: conversation already started");
  // gs2-header = gs2-cbind-flag "," [ authzid ] ","
  auto c1 = clientFirst.find(',');
  if (c1 == std::string_view::npos) return fail("scram: malformed client-first message");
  auto c2 = clientFirst.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return fail("scram: malformed client-first message");
  // With "n,,n=bob,r=xyz" the commas are at 1 and 2: flag is "n", authz is empty and the bare part
  // is "n=bob,r=xyz".
  auto flag = clientFirst.substr(0, c1);
  auto authz = clientFirst.substr(c1 + 1, c2 - c1 - 1);
  if (flag.starts_with("p=")) return fail("scram: channel binding is not supported");
  if (flag != "n" && flag != "y") return fail("scram: malformed channel binding flag");

  auto bare = clientFirst.substr(c2 + 1);
  auto attrs = attributes(bare);
  // Tested ahead of the general shape check so that a mandatory extension gets its own error.
  if (!attrs.empty() && attrs[0].starts_with("m=")) return fail("scram: mandatory extensions are not supported");
  if (attrs.size() < 2 || !attrs[0].starts_with("n=") || !attrs[1].starts_with("r=")) {
    return fail("scram: malformed client-first message");
  }
  auto rawName = decodeSaslName(attrs[0].substr(2));
  if (!rawName) return fail("scram: invalid user name encoding");
  auto name = saslPrepAscii(*rawName, "user name");
  if (!name) return fail("scram", name.error());
  // An empty identity means the user acts as themselves; a given one is decoded first and must
  // equal the login name.
  if (!authz.empty()) {
    auto a = authz.starts_with("a=") ? decodeSaslName(authz.substr(2)) : std::nullopt;
    if (!a) return fail("scram: malformed authorization identity");
    if (*a != *name) return fail("scram: authorization identity differs from the user");
  }
  for (std::size_t k = 2; k < attrs.size(); ++k) {
    if (attrs[k].size() < 2 || attrs[k][1] != '=') return fail("scram: malformed client-first message");
  }
  auto clientNonce = attrs[1].substr(2);
  if (!printableNonce(clientNonce)) return fail("scram: malformed client nonce");
  if (!printableNonce(nonceSuffix)) return fail("scram: malformed server nonce");

  auto cred = lookup_(*name);
  if (!cred) return fail("scram: unknown user");

  started_ = true;
  cred_ = std::move(*cred);
  // Keeps the second comma, c2 + 1 characters in all, because the client sends back the whole
  // header: "biws" decodes to "n,,".
  gs2Header_ = std::string(clientFirst.substr(0, c2 + 1));
  clientFirstBare_ = std::string(bare);
  nonce_ = std::string(clientNonce) + std::string(nonceSuffix);
  // Kept exactly as sent, since these bytes become part of the text both sides sign.
  serverFirst_ = "r=" + nonce_ + ",s=" + base64Encode(cred_.salt) + ",i=" + std::to_string(cred_.iterations);
  return serverFirst_;
}

ScramServer::Final ScramServer::finish(std::string_view clientFinal) {
  auto refuse = [](std::string_view error, std::string reason) {
    return Final{false, "e=" + std::string(error), std::move(reason)};
  };
  if (!started_ || finished_) return refuse("other-error", "client-final message out of order");
  // Set before any parsing, so even a malformed message uses up the attempt.
  finished_ = true;

  // client-final-message = channel-binding "," nonce ["," extensions] "," proof
  auto proofAt = clientFinal.rfind(",p=");
  if (proofAt == std::string_view::npos) return refuse("invalid-encoding", "client-final message without a proof");
  // The signed text stops before ",p=", as a proof cannot cover itself.
  auto withoutProof = clientFinal.substr(0, proofAt);
  auto attrs = attributes(withoutProof);
  if (attrs.size() < 2 || !attrs[0].starts_with("c=") || !attrs[1].starts_with("r=")) {
    return refuse("invalid-encoding", "malformed client-final message");
  }
  for (std::size_t k = 2; k < attrs.size(); ++k) {
    if (attrs[k].size() < 2 || attrs[k][1] != '=') return refuse("invalid-encoding", "malformed client-final message");
  }
  auto binding = base64Decode(attrs[0].substr(2));
  if (!binding) return refuse("invalid-encoding", "channel binding is not Base64");
  // Without channel binding the client repeats its GS2 header exactly.
  if (*binding != gs2Header_) return refuse("channel-bindings-dont-match", "channel binding differs from the header");
  if (attrs[1].substr(2) != nonce_) return refuse("other-error", "nonce differs from the server's");
  auto proof = base64Decode(clientFinal.substr(proofAt + 3));
  if (!proof) return refuse("invalid-encoding", "proof is not Base64");
  // The XOR below indexes clientSignature by this length, so the looked-up storedKey must be as
  // long as the md_ digest.
  if (proof->size() != cred_.storedKey.size()) return refuse("invalid-proof", "proof has the wrong length");

  std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + std::string(withoutProof);
  auto clientSignature = hmac(md_, cred_.storedKey, authMessage);
  std::string clientKey(proof->size(), '\0');
  // The proof is the client key XORed with the signature, so a second XOR restores the key: 0x55 ^
  // 0x0F = 0x5A. Its hash must then match storedKey.
  for (std::size_t i = 0; i < clientKey.size(); ++i) clientKey[i] = static_cast<char>((*proof)[i] ^ clientSignature[i]);
  if (!sameBytes(digest(md_, clientKey), cred_.storedKey)) return refuse("invalid-proof", "wrong password");
  // Signing the same text with serverKey lets the client check that this side holds the account
  // too.
  return Final{true, "v=" + base64Encode(hmac(md_, cred_.serverKey, authMessage)), {}};
}

std::string withWrongSignature(std::string_view serverFinal) {
  if (!serverFinal.starts_with("v=")) return std::string(serverFinal);
  auto sig = base64Decode(serverFinal.substr(2));
  // The emptiness test guards the access to the first byte. Flipping a decoded bit and encoding
  // again keeps the Base64 well formed and the length unchanged, so only the signature's value is
  // wrong.
  if (!sig || sig->empty()) return std::string(serverFinal);
  (*sig)[0] = static_cast<char>((*sig)[0] ^ 0x01);
  return "v=" + base64Encode(*sig);
}

}  // namespace vask::devbroker
