// The server side of SCRAM (RFC 5802) for the development broker, without any I/O.
//
// The hash is a parameter: the broker offers "SCRAM-SHA-512" (SHA-512 as RFC 7677 does for
// SHA-256); SHA-256 lets the RFC 7677 example check the arithmetic. Accounts are kept as salt,
// iteration count, StoredKey and ServerKey only, never as the password.
//
// Names and passwords go through SASLprep (RFC 4013). This implementation handles printable
// ASCII only, which is its own SASLprep output; anything else is refused rather than hashed in
// a form a client might normalise differently.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vask::devbroker {

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
// Strict: the standard alphabet, padding required, no white space; nothing on any fault.
std::optional<std::string> base64Decode(std::string_view text);

// SASLprep of printable ASCII (U+0020..U+007E), which maps to itself. Empty text, control
// characters and non-ASCII text are refused; `what` names the value in the error.
Result<std::string> saslPrepAscii(std::string_view text, std::string_view what);

// A SCRAM account as the server stores it.
struct ScramCredential {
  std::string user;  // after SASLprep
  int iterations = 0;
  std::string salt;       // raw bytes
  std::string storedKey;  // H(ClientKey)
  std::string serverKey;  // HMAC(SaltedPassword, "Server Key")
};

// Derives the stored form from a password. Errors: SASLprep refusals, iterations < 1, empty salt.
Result<ScramCredential> deriveScramCredential(const EVP_MD* md, std::string_view user, std::string_view password,
                                              int iterations, std::string salt);

// The account as one configuration value: "user:iterations:salt:StoredKey:ServerKey", the last
// three in Base64. The user comes first and may itself contain ':' (the line is read from the
// right). parseScramAccount checks every field, including the key lengths against `md`.
std::string formatScramAccount(const ScramCredential& c);
Result<ScramCredential> parseScramAccount(std::string_view line, const EVP_MD* md);

// One server conversation: client-first -> server-first, client-final -> server-final.
class ScramServer {
 public:
  using Lookup = std::function<std::optional<ScramCredential>(std::string_view user)>;

  ScramServer(const EVP_MD* md, Lookup lookup) : md_(md), lookup_(std::move(lookup)) {}

  // Takes the client-first message and returns the server-first message; the server nonce is
  // the client's followed by `nonceSuffix` (printable, no ','). An error (malformed message,
  // channel binding asked for, unknown user, name refused by SASLprep) ends the conversation:
  // RFC 5802 has no error attribute in server-first, so the caller refuses the login.
  Result<std::string> start(std::string_view clientFirst, std::string_view nonceSuffix);

  struct Final {
    bool authenticated = false;
    std::string message;  // server-final: "v=<signature>" or "e=<server-error-value>"
    std::string reason;   // why it failed, for the broker log (never holds secrets)
  };
  // Takes the client-final message. Always produces a server-final message; `authenticated`
  // says whether the proof was right. Called before a successful start, it refuses.
  Final finish(std::string_view clientFinal);

  // The authenticated (or claimed) user name after start().
  const std::string& user() const { return cred_.user; }

 private:
  const EVP_MD* md_;
  Lookup lookup_;
  bool started_ = false;
  bool finished_ = false;
  ScramCredential cred_;
  std::string gs2Header_;
  std::string clientFirstBare_;
  std::string serverFirst_;
  std::string nonce_;
};

// The same server-final message with one bit of its signature flipped (a broker that proves a
// wrong key, for tests of the client's check). Other messages are returned unchanged.
std::string withWrongSignature(std::string_view serverFinal);

// HMAC and hash helpers shared by the password records.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data);
std::string digest(const EVP_MD* md, std::string_view data);
// PBKDF2 with HMAC-`md`, output as long as the digest.
std::string pbkdf2(const EVP_MD* md, std::string_view password, std::string_view salt, int iterations);
// Cryptographically random bytes; throws std::runtime_error when the source fails.
std::string randomBytes(std::size_t n);
// Constant-time comparison of equal-length strings (different lengths compare unequal).
bool sameBytes(std::string_view a, std::string_view b);

}  // namespace vask::devbroker
