// A SCRAM client computed straight from RFC 5802 with OpenSSL, independent of the broker's code,
// so the tests check the broker against the standard rather than against itself.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vask::test {

// EVP_EncodeBlock writes four characters for each started group of three bytes, and then a NUL.
// For 4 bytes the buffer is 4 * 2 + 1 = 9 long, the call returns 8, and the resize drops the NUL.
inline std::string b64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off afterwards: "Zg=="
// decodes to n = 3 with pad = 2, which leaves one byte.
inline std::string unb64(std::string_view text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// "a=1,b=2" -> {a:1, b:2}
inline std::map<char, std::string> scramAttributes(std::string_view msg) {
  std::map<char, std::string> out;
  while (!msg.empty()) {
    auto comma = msg.find(',');
    auto attr = msg.substr(0, comma);
    // Only the "=" right after the letter separates, so padding in a value survives: "s=QQ=="
    // gives "QQ==". Parts of another shape are skipped, and a repeated letter keeps its last
    // value.
    if (attr.size() >= 2 && attr[1] == '=') out[attr[0]] = std::string(attr.substr(2));
    msg = comma == std::string_view::npos ? std::string_view() : msg.substr(comma + 1);
  }
  return out;
}

// One conversation from the client's side: send clientFirst(), pass the server's answer to
// clientFinal(), then compare the server's last message with expectedServerFinal. A test that
// changes gs2 must do so before clientFirst(), because clientFinal() encodes the same header
// again.
struct ScramClient {
  ScramClient(const EVP_MD* m, std::string u, std::string p) : md(m), user(std::move(u)), password(std::move(p)) {}

  const EVP_MD* md;
  std::string user;  // already in its saslname form
  std::string password;
  std::string clientNonce = "fyko+d2lbbFgONRv9qkxdawL";
  std::string gs2 = "n,,";

  std::string expectedServerFinal;  // set by clientFinal()
  int iterations = 0;               // as the server advertised it

  // Kept apart from the gs2 header because the signed text contains the message without it.
  std::string clientFirstBare() const { return "n=" + user + ",r=" + clientNonce; }
  std::string clientFirst() const { return gs2 + clientFirstBare(); }

  std::string hmac(std::string_view key, std::string_view data) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }

  // The client-final message for this server-first message (nonce and channel binding as
  // given unless overridden, to build broken messages).
  std::string clientFinal(std::string_view serverFirst, std::string_view channelBinding = {},
                          std::string_view nonceOverride = {}) {
    auto a = scramAttributes(serverFirst);
    // A server-first message without "i", "s" or "r" makes at() throw std::out_of_range, so tests
    // check that start() succeeded before they call this.
    iterations = std::stoi(a.at('i'));
    auto salt = unb64(a.at('s'));
    std::string salted(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                      md, static_cast<int>(salted.size()), reinterpret_cast<unsigned char*>(salted.data()));
    auto clientKey = hmac(salted, "Client Key");
    unsigned char stored[EVP_MAX_MD_SIZE];
    unsigned int storedLen = 0;
    EVP_Digest(clientKey.data(), clientKey.size(), stored, &storedLen, md, nullptr);
    // The client's own header is encoded here, but an override is used exactly as given, so a
    // caller can pass text that is not Base64. The default "n,," becomes "biws".
    std::string withoutProof = "c=" + (channelBinding.empty() ? b64(gs2) : std::string(channelBinding)) +
                               ",r=" + (nonceOverride.empty() ? a.at('r') : std::string(nonceOverride));
    // The signed text includes the overridden values. A message with a foreign nonce or binding
    // therefore still has a proof that fits it, and the server has to refuse it for that value.
    std::string authMessage = clientFirstBare() + "," + std::string(serverFirst) + "," + withoutProof;
    auto signature = hmac(std::string_view(reinterpret_cast<char*>(stored), storedLen), authMessage);
    std::string proof(clientKey.size(), '\0');
    // The server can compute the same signature from the stored key, XOR it with the proof to get
    // the client key back, and check that its hash is the stored key. Both strings are one digest
    // long.
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(clientKey[i] ^ signature[i]);
    expectedServerFinal = "v=" + b64(hmac(hmac(salted, "Server Key"), authMessage));
    return withoutProof + ",p=" + b64(proof);
  }
};

}  // namespace vask::test
