#pragma once
// Re-sends a stored webhook, always as POST, to its target or to an override URL.

#include "app_state.hpp"
#include "forwarder/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace talvane::quayhook {

// Never fails: every outcome is a ReplayResult.
[[nodiscard]] boost::asio::awaitable<ReplayResult> replay_webhook(ReplayRequest request,
                                                                  std::shared_ptr<const AppState> state);

}  // namespace talvane::quayhook
