// Device registration: "POST /v1/register" (Handler::Register) and the database write behind it.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/api/device.hpp"

namespace vask::store {
class Client;
}

namespace vask::http::api {

// Writes the user, its device and their link in one transaction (rolled back on every exit
// that does not commit):
//   1. serialise on the device's own id (a transaction-scoped advisory lock), so that two
//      first registrations of one device cannot each create a device row;
//   2. the device with this deviceId: none → created with every member; found → its
//      osVersion, appVersion, ip, networkType, language and timezone updated (os, model and
//      screen size keep their first values);
//   3. the user (id, hash) with its link to that device; when a user with this id was inserted
//      meanwhile (constraint), the existing user is linked to the device instead
//      ("link user and device after conflict: %w" when that fails);
//   4. commit.
// `db` null: "postgres: data-access client is nil". Other errors are the store's, unchanged.
// Blocking: run on the blocking pool.
Status upsertUserDevice(store::Client* db, const Context& ctx, std::string_view uid, const std::string& hash,
                        const DeviceDescription& device);

}  // namespace vask::http::api
