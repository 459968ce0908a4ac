/*
 * Runs the client's side of a SCRAM login and wraps it for the MQTT handshake. `start` prepares
 * the credentials and builds the client-first message, `step` turns the server-first message into
 * the client-final one and already computes the signature the server must show, and
 * `verifyServerFinal` compares that with what arrives. The calls must come in this order, and
 * `step` works once per conversation. `scramAuther` puts a lock around one conversation and keeps
 * the first error, because `Authenticate` has no way to return one.
 */
#include "mqtt/scram.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stringprep.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "core/text.hpp"

namespace vask::mqtt {

namespace scram {

namespace {

const EVP_MD* md(Hash h) {
  return h == Hash::SHA512 ? EVP_sha512() : EVP_sha256();
}

std::string hmac(Hash h, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  HMAC(md(h), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &n);
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

std::string digest(Hash h, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md(h), nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// The derived key is as long as the hash output (64 bytes for SHA-512, 32 for SHA-256). The
// narrowing of `iter` to int loses nothing for `step`, which has bounded it to 1,000,000 before
// the call.
std::optional<std::string> pbkdf2(Hash h, std::string_view password, std::string_view salt, std::uint32_t iter) {
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md(h))), '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iter), md(h), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return std::nullopt;
  }
  return out;
}

// saslname: "=" and "," escaped as "=3D" and "=2C" (RFC 5802 section 5.1).
std::string escapeName(std::string_view s) {
  std::string out;
  // One pass over the input, so the "=" of an escape just written is not escaped again: "a=b,c"
  // becomes "a=3Db=2Cc".
  for (char c : s) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

bool validUTF8NoNul(std::string_view s) {
  return validMQTTString(s);
}

// Splits "a=x,b=y" into attributes; each must be a letter, "=" and a value.
std::vector<std::pair<char, std::string_view>> attributes(std::string_view msg, bool& ok) {
  std::vector<std::pair<char, std::string_view>> out;
  ok = true;
  std::size_t pos = 0;
  // `<=` lets a trailing comma yield one more, empty part, which is refused: in "a=x," `pos`
  // becomes 4, the size. For "a=x" it becomes 4 as well, past the size of 3, and the loop ends. An
  // empty message is refused the same way.
  while (pos <= msg.size()) {
    auto end = msg.find(',', pos);
    if (end == std::string_view::npos) end = msg.size();
    auto part = msg.substr(pos, end - pos);
    if (part.size() < 2 || part[1] != '=' ||
        !((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'))) {
      ok = false;
      return out;
    }
    // The value may be empty and may itself hold "=", as Base64 padding does: "s=QQ==" gives 's'
    // and "QQ==". It is a view into `msg`, which must outlive the result.
    out.emplace_back(part[0], part.substr(2));
    pos = end + 1;
  }
  return out;
}

Error scramError(std::string_view text) {
  return Error("scram: " + std::string(text));
}

}  // namespace

Result<std::string> saslPrep(std::string_view in, std::string_view what) {
  if (!validUTF8NoNul(in)) {
    return fail(scramError(std::string(what) + " refused by SASLprep: not valid UTF-8 or holds U+0000"));
  }
  // libidn reads up to the first NUL, so U+0000 has to be refused before this point: otherwise
  // only the text in front of it would be prepared and used.
  std::string z(in);
  char* out = nullptr;
  int rc = stringprep_profile(z.c_str(), &out, "SASLprep", static_cast<Stringprep_profile_flags>(0));
  if (rc != STRINGPREP_OK) {
    if (out) std::free(out);
    // libidn's texts name the rule ("Prohibited code points in input"), never the input.
    return fail(
        scramError(std::string(what) + " refused by SASLprep: " + stringprep_strerror(static_cast<Stringprep_rc>(rc))));
  }
  std::string prepared(out);
  std::free(out);
  return prepared;
}

Result<Conversation> Conversation::start(Hash hash, std::string_view username, std::string_view password,
                                         std::string nonce) {
  auto user = saslPrep(username, "username");
  if (!user) return std::unexpected(user.error());
  // Tested after preparation, because SASLprep can map characters to nothing and leave an empty
  // name. An empty password is let through.
  if (user->empty()) return fail(scramError("username is empty"));
  auto pass = saslPrep(password, "password");
  if (!pass) return std::unexpected(pass.error());
  if (nonce.empty()) {
    // 24 bytes give exactly 32 Base64 characters without padding, and that alphabet has no comma,
    // which would end the "r=" attribute. A nonce passed in by the caller is not checked for this.
    std::array<unsigned char, 24> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
      return fail(scramError("no random bytes for the client nonce"));
    }
    nonce = base64Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  }
  Conversation c;
  c.hash_ = hash;
  c.password_ = std::move(*pass);
  c.nonce_ = std::move(nonce);
  // The bare form is kept apart from the full message because the signed text in `step` starts
  // with it, without the "n,," header.
  c.clientFirstBare_ = "n=" + escapeName(*user) + ",r=" + c.nonce_;
  c.clientFirst_ = "n,," + c.clientFirstBare_;
  return c;
}

Result<std::string> Conversation::step(std::string_view serverFirst) {
  if (stepped_) return fail(scramError("server-first message received twice"));
  // Set before anything is parsed, so a failed step cannot be tried again with another message.
  // `serverSignature_` then stays empty, and `verifyServerFinal` refuses too.
  stepped_ = true;
  bool wellFormed = false;
  auto attrs = attributes(serverFirst, wellFormed);
  if (!wellFormed || attrs.empty()) return fail(scramError("malformed server-first message"));
  if (attrs[0].first == 'm') return fail(scramError("server-first message carries an unsupported mandatory extension"));
  // The order r, s, i is fixed. Further attributes behind them are ignored here, but they are
  // still signed, since the whole message goes into `authMessage`.
  if (attrs.size() < 3 || attrs[0].first != 'r' || attrs[1].first != 's' || attrs[2].first != 'i') {
    return fail(scramError("malformed server-first message"));
  }
  auto serverNonce = attrs[0].second;
  // The server must add something of its own: for the client nonce "abc", "abcXYZ" passes, while
  // "abc" alone or "abX123" is refused.
  if (serverNonce.size() <= nonce_.size() || serverNonce.substr(0, nonce_.size()) != nonce_) {
    return fail(scramError("server nonce does not extend the client nonce"));
  }
  auto salt = base64Decode(attrs[1].second);
  if (!salt || salt->empty()) return fail(scramError("malformed salt in server-first message"));
  auto iterText = attrs[2].second;
  std::uint64_t iter = 0;
  auto [p, ec] = std::from_chars(iterText.data(), iterText.data() + iterText.size(), iter);
  // `from_chars` stops at the first character that is no digit, so "4096x" parses as 4096 and is
  // caught only by the end pointer. The 64-bit type lets a value such as 5000000000 reach the
  // maximum check below instead of wrapping.
  if (ec != std::errc() || p != iterText.data() + iterText.size() || iterText.empty()) {
    return fail(scramError("malformed iteration count in server-first message"));
  }
  // Both limits are themselves accepted. They are tested before the key derivation, whose cost
  // grows with the count the server chose.
  if (iter < kMinIterations) {
    return fail(scramError("iteration count " + std::to_string(iter) + " is below the minimum " +
                           std::to_string(kMinIterations)));
  }
  if (iter > kMaxIterations) {
    return fail(scramError("iteration count " + std::to_string(iter) + " is above the maximum " +
                           std::to_string(kMaxIterations)));
  }

  auto salted = pbkdf2(hash_, password_, *salt, static_cast<std::uint32_t>(iter));
  if (!salted) return fail(scramError("key derivation failed"));
  auto clientKey = hmac(hash_, *salted, "Client Key");
  auto storedKey = digest(hash_, clientKey);
  // "biws" is the Base64 form of the header "n,,", so it has to change together with the prefix in
  // `start`.
  std::string withoutProof = "c=biws,r=" + std::string(serverNonce);
  // Both sides sign this text, so the server-first message goes in exactly as received, not
  // rebuilt from its attributes.
  std::string authMessage = clientFirstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
  auto clientSignature = hmac(hash_, storedKey, authMessage);
  std::string proof(clientKey.size(), '\0');
  // The server knows only the stored key: it computes the same signature, undoes the XOR to get
  // the client key back, and checks that its hash is the stored key.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(clientKey[i] ^ clientSignature[i]);
  auto serverKey = hmac(hash_, *salted, "Server Key");
  serverSignature_ = hmac(hash_, serverKey, authMessage);
  // The salted password is enough to derive both keys, so it is wiped, but only here, after the
  // server key has been taken from it.
  OPENSSL_cleanse(salted->data(), salted->size());
  return withoutProof + ",p=" + base64Encode(proof);
}

// Changes nothing, so it can run more than once, as when a server-final message comes in an AUTH
// and again in the CONNACK.
Status Conversation::verifyServerFinal(std::string_view serverFinal) const {
  if (!stepped_ || serverSignature_.empty()) return fail(scramError("server-final message before server-first"));
  bool wellFormed = false;
  auto attrs = attributes(serverFinal, wellFormed);
  if (!wellFormed || attrs.empty()) return fail(scramError("malformed server-final message"));
  if (attrs[0].first == 'e') return fail(scramError("server error: " + std::string(attrs[0].second)));
  if (attrs[0].first != 'v') return fail(scramError("malformed server-final message"));
  auto sig = base64Decode(attrs[0].second);
  if (!sig) return fail(scramError("malformed server signature"));
  // The sizes are compared first because `CRYPTO_memcmp` reads the same length from both sides.
  // Its running time does not depend on where the bytes differ.
  if (sig->size() != serverSignature_.size() || CRYPTO_memcmp(sig->data(), serverSignature_.data(), sig->size()) != 0) {
    return fail(scramError("server signature mismatch"));
  }
  return ok();
}

}  // namespace scram

Result<std::shared_ptr<scramAuther>> scramAuther::newSCRAMAuther(std::string_view username, std::string_view password) {
  return newSCRAMAuther(username, password, {});
}

Result<std::shared_ptr<scramAuther>> scramAuther::newSCRAMAuther(std::string_view username, std::string_view password,
                                                                 std::string nonce) {
  auto conv = scram::Conversation::start(scram::Hash::SHA512, username, password, std::move(nonce));
  if (!conv) return std::unexpected(conv.error());
  // `make_shared` cannot reach the private constructor, hence the plain `new`.
  return std::shared_ptr<scramAuther>(new scramAuther(std::move(*conv)));
}

std::string scramAuther::clientFirst() const {
  std::lock_guard lk(mu_);
  return conv_.clientFirst();
}

AuthReply scramAuther::Authenticate(const AuthPacket* in) {
  std::lock_guard lk(mu_);
  std::string_view serverFirst;
  // Without a packet or without data the message stays empty, and `step` refuses it as malformed.
  if (in && in->properties.authenticationData) serverFirst = *in->properties.authenticationData;
  AuthReply reply;
  reply.reasonCode = rc::ContinueAuthentication;
  reply.method = std::string(kSCRAMMethod);
  // The conversation's own state tells the two messages apart: the first AUTH is taken as
  // server-first, each later one as server-final, also when the first one failed.
  if (conv_.stepped()) {
    if (auto st = conv_.verifyServerFinal(serverFirst); !st && !lastErr_) lastErr_ = st.error();
    return reply;
  }
  auto final = conv_.step(serverFirst);
  if (!final) {
    if (!lastErr_) lastErr_ = final.error();
    return reply;
  }
  reply.data = std::move(*final);
  return reply;
}

// None as long as nothing has failed. It is the only place where a failure inside `Authenticate`
// shows, as its reply looks the same apart from the empty data.
std::optional<Error> scramAuther::err() const {
  std::lock_guard lk(mu_);
  return lastErr_;
}

Status scramAuther::verifyServerFinal(std::string_view bytes) {
  std::lock_guard lk(mu_);
  auto st = conv_.verifyServerFinal(bytes);
  if (!st && !lastErr_) lastErr_ = st.error();
  return st;
}

}  // namespace vask::mqtt
