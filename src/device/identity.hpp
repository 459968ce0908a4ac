// The device's identity: what registration gave it (user id and broker password), the private
// key it registered with, and where the service and the broker are. Kept in one JSON file that
// only its owner may read: the file holds the broker password and the private key in clear.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"

namespace vask::device {

struct Identity {
  std::string userId;      // the registered id, also the broker user name
  std::string password;    // broker password
  std::string privateKey;  // PEM
  std::string deviceId;    // the stable device identifier sent at registration
  std::string server;      // base URL of the HTTP API
  std::string broker;      // host:port of the MQTT broker
};

// $XDG_CONFIG_HOME/vask-device/identity.json when XDG_CONFIG_HOME is set and absolute, else
// $HOME/.config/vask-device/identity.json. Error when neither can be formed.
Result<std::string> defaultIdentityPath();

// Writes the file atomically with mode 0600: a new file is created 0600 next to the target,
// written, synced and renamed over it, so no reader ever sees it partly written or with wider
// permissions. Missing parent directories are created with mode 0700. Errors name the path and
// the system's reason.
Status saveIdentity(const std::string& path, const Identity& id);

// Reads the file. Errors (each naming the path): missing file ("no identity at ...: run
// 'vask-device register' first"), a file that group or others may read ("... is readable by
// others (mode 0644); chmod 600 it"), malformed JSON or a missing member ("... is corrupt: ...").
Result<Identity> loadIdentity(const std::string& path);

}  // namespace vask::device
