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

// `Authenticate` is called by the client for each AUTH the broker sends before the CONNACK (`in`
// is never null there, and valid only during the call), one at a time, on the runtime's blocking
// pool: it may take its time (a SCRAM key derivation takes up to a second). `Authenticated` is
// called on the client's I/O thread once a successful CONNACK arrived and must not block.
class AuthHandler {
 public:
  virtual ~AuthHandler() = default;
  virtual AuthReply Authenticate(const AuthPacket* in) = 0;
  virtual void Authenticated() = 0;
};

}  // namespace vask::mqtt
