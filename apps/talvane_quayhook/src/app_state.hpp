#pragma once
// The state every connection shares: built once at start-up, read-only afterwards.

#include "forwarder/store.hpp"
#include "talvane/http_client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvane::quayhook {

inline constexpr std::chrono::seconds FORWARD_TIMEOUT{30};

struct AppState {
    std::string target_url;             // forwarding base URL without trailing "/"
    std::optional<std::string> secret;  // present means signatures are verified
    std::shared_ptr<WebhookStore> store;
    std::shared_ptr<http::Client> http_client;
    std::shared_ptr<StoreAnswerCache> list_answers = std::make_shared<StoreAnswerCache>();
};

// `forward_timeout` is a parameter so tests can shorten it.
[[nodiscard]] std::shared_ptr<const AppState> build_app_state(
    std::string_view forwarding_base_url, std::optional<std::string> secret, std::shared_ptr<WebhookStore> store,
    std::chrono::steady_clock::duration forward_timeout = FORWARD_TIMEOUT);

}  // namespace talvane::quayhook
