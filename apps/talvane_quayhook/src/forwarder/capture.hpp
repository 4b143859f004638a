#pragma once
// Capture: verify, forward to the target, record, store, and hand the target's answer back.

#include "app_state.hpp"
#include "inspector/http_request.hpp"
#include "talvane/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace talvane::quayhook {

struct CaptureOutcome {
    std::uint16_t status = 0;
    std::string body;  // bytes
};

// Whole milliseconds from `start` to now, rounded down; 0 if the clock went backwards.
[[nodiscard]] std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) noexcept;

// A request target that is not a path ("@host/x", "*", an absolute URL) would turn the target base
// into another URL with another host, so it is never sent: this is the failure reported instead.
inline constexpr std::string_view NOT_A_PATH = "request target is not a path beginning with \"/\"";

// Empty (a bare "?query") or beginning with "/".
[[nodiscard]] bool is_forwardable_path(std::string_view path) noexcept;

// GET, PUT, PATCH, DELETE and POST (any case) map to themselves; everything else is sent as POST.
[[nodiscard]] std::string_view forward_method(std::string_view method) noexcept;

// base + path, then "?" + query when the query is not empty.
[[nodiscard]] std::string build_target_url(std::string_view base, std::string_view path, std::string_view query);

// Drops Host, Content-Length and pairs that cannot be sent; of several pairs with one name (any
// case) the last one wins, at the place of the first.
[[nodiscard]] http::HeaderList build_forward_headers(const HeaderPairs& headers);

// Never fails: an unreachable target becomes 502 with the failure's text.
[[nodiscard]] boost::asio::awaitable<CaptureOutcome> capture_webhook(HttpRequest request,
                                                                     std::shared_ptr<const AppState> state);

}  // namespace talvane::quayhook
