// The enhanced-authentication hook of the MQTT client (MQTT 5.0 section 4.12).
#pragma once

#include <cstdint>
#include <string>

#include "mqtt/codec.hpp"

namespace vask::mqtt {

// The AUTH packet the client sends in answer to one from the broker.
struct AuthReply {
  std::uint8_t reasonCode = rc::ContinueAuthentication;
  std::string method;
  std::string data;
};

// Called by the client on its I/O thread: `Authenticate` for each AUTH the broker sends before the
// CONNACK (`in` is never null there), `Authenticated` once a successful CONNACK arrived.
// Implementations must not block for long.
class AuthHandler {
 public:
  virtual ~AuthHandler() = default;
  virtual AuthReply Authenticate(const AuthPacket* in) = 0;
  virtual void Authenticated() = 0;
};

}  // namespace vask::mqtt
