// PC login confirmations over MQTT: the phone publishes {"userId":…,"encryptedPassword":…} on
// pc/login/{loginId}/confirm; the service records it in the login session (the PC's next poll
// receives it, accounts/pc_login.hpp) and stores the PC as a device of that user. Nothing is
// published back: the outcome shows in the PC's poll and in the log.
//
// The App members behind it (app.hpp): subscribePCLogin, handlePCLoginConfirm, savePCDevice.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vask::app {

// The confirmations' filter. The service subscribes to it in the share group of its run mode
// ("$share/<mode>/pc/login/+/confirm"), so that each confirmation reaches one instance; the
// broker delivers them under their own topic, which the route matches with the bare filter.
inline constexpr std::string_view kPCLoginConfirmFilter = "pc/login/+/confirm";
// Confirmations queued or running at once; more are dropped by the router.
inline constexpr int kPCLoginInFlightLimit = 32;
// The device step's budget (from the application's signal).
inline constexpr std::chrono::seconds kPCDeviceStepLimit{5};

// The login id of a confirmation topic: the topic's non-empty levels must be exactly "pc",
// "login", an id that passes the lenient ULID test, "confirm" (so "/pc//login/<id>/confirm/"
// counts). Empty text for any other topic.
std::string extractPCLoginID(std::string_view topic);

}  // namespace vask::app
