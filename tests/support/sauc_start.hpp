// A stream start that a test waits for: SessionManager::StartSession's immediate refusal, or the
// outcome its completion reports.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string_view>

#include "sauc/session_manager.hpp"

namespace vask::test {

// Turns the callback-style start into a blocking call: an immediate refusal is returned at once,
// otherwise the calling thread sleeps until the completion reports an outcome or 60 seconds pass.
// Do not call it from a thread the completion needs.
inline Result<std::shared_ptr<sauc::StreamSession>> startAndWait(sauc::SessionManager& manager, const Context& ctx,
                                                                 std::string_view uid, std::string_view streamID,
                                                                 const sauc::Client& client,
                                                                 sauc::StreamSession::ResponseCallback onResponse) {
  using Outcome = Result<std::shared_ptr<sauc::StreamSession>>;
  // Shared with the completion, which may still fire after a timeout has ended this function.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto outcome = promise->get_future();
  auto st = manager.StartSession(ctx, uid, streamID, client, std::move(onResponse),
                                 [promise](Outcome r, std::size_t) { promise->set_value(std::move(r)); });
  if (!st) return std::unexpected(st.error());
  if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return fail("test: the start did not complete within 60 s");
  }
  return outcome.get();
}

}  // namespace vask::test
