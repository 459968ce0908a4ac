// SCRAM client conversation (RFC 5802; SCRAM-SHA-512 and SCRAM-SHA-256 as in RFC 7677) and the
// MQTT 5 enhanced-authentication handler built on it.
//
// The conversation uses no authorisation identity and no channel binding (GS2 header "n,,"),
// prepares the user name and the password with SASLprep (RFC 4013), and refuses a server nonce
// that does not extend the client nonce, an iteration count below 4096 (or above 1,000,000,
// which would stall the connect for minutes) and a server-first message with a mandatory
// extension. No error text ever contains the password.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "mqtt/auth.hpp"

namespace vask::mqtt {

namespace scram {

enum class Hash { SHA256, SHA512 };

inline constexpr std::uint32_t kMinIterations = 4096;
inline constexpr std::uint32_t kMaxIterations = 1'000'000;

// SASLprep (RFC 4013) through libidn; `what` ("username", "password") names the input in the error.
Result<std::string> saslPrep(std::string_view in, std::string_view what);

class Conversation {
 public:
  // Prepares user name and password and builds the client-first message. `nonce` is the client
  // nonce as printable text; empty means 24 fresh random bytes in standard Base64.
  static Result<Conversation> start(Hash hash, std::string_view username, std::string_view password,
                                    std::string nonce = {});

  const std::string& clientFirst() const { return clientFirst_; }
  bool stepped() const { return stepped_; }
  // Takes the server-first message and returns the client-final message.
  Result<std::string> step(std::string_view serverFirst);
  // Checks the server-final message: the server signature, or the server's "e=" error.
  Status verifyServerFinal(std::string_view serverFinal) const;

 private:
  Conversation() = default;

  Hash hash_ = Hash::SHA512;
  std::string password_;  // prepared; never shown in errors
  std::string nonce_;
  std::string clientFirst_;
  std::string clientFirstBare_;
  bool stepped_ = false;
  std::string serverSignature_;
};

}  // namespace scram

inline constexpr std::string_view kSCRAMMethod = "SCRAM-SHA-512";

// The SCRAM-SHA-512 state of one connection attempt. Every operation holds `mu_`: the client
// calls `Authenticate` on its blocking pool while `Connect` calls `err` and `verifyServerFinal`.
class scramAuther final : public AuthHandler {
 public:
  // Fails with "scram: username ..." or "scram: password ..." when SASLprep refuses one of them.
  static Result<std::shared_ptr<scramAuther>> newSCRAMAuther(std::string_view username, std::string_view password);
  // For tests: the conversation with a fixed client nonce.
  static Result<std::shared_ptr<scramAuther>> newSCRAMAuther(std::string_view username, std::string_view password,
                                                             std::string nonce);

  // The client-first message (CONNECT's Authentication Data).
  std::string clientFirst() const;

  // Answers the broker's AUTH (continue authentication, server-first message) with AUTH 0x18 and
  // the client-final message; on a SCRAM failure the error is kept and the data left empty.
  // A further AUTH carries a server-final message (a broker refusing the proof sends "e=..."
  // that way, since a refusing CONNACK has no data): it is checked, and answered with empty data.
  // The first error met is kept: later ones are consequences of it.
  AuthReply Authenticate(const AuthPacket* in) override;
  void Authenticated() override {}

  std::optional<Error> err() const;
  // Checks the CONNACK's server-final message; a failure is kept in `err` and returned.
  Status verifyServerFinal(std::string_view bytes);

 private:
  explicit scramAuther(scram::Conversation conv) : conv_(std::move(conv)) {}

  mutable std::mutex mu_;
  scram::Conversation conv_;
  std::optional<Error> lastErr_;
};

}  // namespace vask::mqtt
