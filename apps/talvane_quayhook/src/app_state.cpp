/*
 * Builds the shared, read-only state once: an HTTP client whose every forward is bounded by
 * `forward_timeout`, and the forwarding base with its trailing slashes removed.
 */
#include "app_state.hpp"

#include "cli.hpp"

namespace talvane::quayhook {

std::shared_ptr<const AppState> build_app_state(std::string_view forwarding_base_url,
                                                std::optional<std::string> secret,
                                                std::shared_ptr<WebhookStore> store,
                                                std::chrono::steady_clock::duration forward_timeout) {
    http::ClientOptions options;
    options.total_timeout = forward_timeout;
    auto client = std::make_shared<http::Client>(std::move(options));
    return std::make_shared<const AppState>(AppState{
        strip_trailing_slashes(forwarding_base_url),
        std::move(secret),
        std::move(store),
        std::move(client),
    });
}

}  // namespace talvane::quayhook
