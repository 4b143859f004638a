#pragma once
// The captured webhook, the signature verdict, the replay request and answer, and their JSON forms.

#include "inspector/http_request.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::quayhook {

enum class GatewayProvider { Razorpay, Stripe, Shopify, GitHub, Generic };

// "Razorpay", "Stripe", "Shopify", "GitHub" or "Generic": the JSON text and the display name.
[[nodiscard]] std::string_view provider_name(GatewayProvider provider) noexcept;

struct VerificationResult {
    GatewayProvider provider = GatewayProvider::Generic;
    bool is_valid = false;
    std::string expected_signature;  // 64 lower-case hex digits
    std::string received_signature;  // as taken from the request; empty when none was found
    std::string message;
};

// Wall-clock instants at 100 ns, as the record keeps them.
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>;

// Built once by capture and never changed afterwards; texts are valid UTF-8.
struct WebhookRecord {
    std::string id;
    WallTime timestamp;
    std::string method;
    std::string path;
    std::string query;
    HeaderPairs headers;
    std::string body;  // request body decoded as UTF-8 with replacement
    std::string target_url;
    std::optional<std::uint16_t> forward_status;
    std::uint64_t latency_ms = 0;
    std::optional<VerificationResult> verification;
};

using RecordHandle = std::shared_ptr<const WebhookRecord>;

struct ReplayRequest {
    std::string webhook_id;
    std::optional<std::string> target_override;
};

struct ReplayResult {
    bool success = false;
    std::uint16_t status_code = 0;
    std::uint64_t latency_ms = 0;
    std::string response_body;
};

inline constexpr std::uint64_t ID_CLOCK_FALLBACK = 42;

// "whk_" + (wall clock ns at 100 ns XOR ns elapsed since `capture_start`) in lower-case hex,
// padded to at least 12 digits. The clocks are parameters so tests can fix them.
[[nodiscard]] std::string make_webhook_id(std::chrono::steady_clock::time_point capture_start);
[[nodiscard]] std::string make_webhook_id(std::chrono::steady_clock::time_point capture_start,
                                          std::chrono::steady_clock::time_point now,
                                          std::chrono::system_clock::time_point wall_now);

// The wall clock now at 100 ns.
[[nodiscard]] WallTime wall_now() noexcept;

// RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits, ending in "Z".
[[nodiscard]] std::string format_timestamp(WallTime instant);

// Appends the compact JSON object of `record` to `out`.
void append_record_json(std::string& out, const WebhookRecord& record);
// "[" records "]" in the given order.
[[nodiscard]] std::string webhook_list_json(const std::vector<RecordHandle>& records);
[[nodiscard]] std::string replay_result_json(const ReplayResult& result);

// The body of POST /api/replay: an object with "webhook_id" (string) and optional "target_override"
// (string or null), or the two-element array form. Nothing on anything else.
[[nodiscard]] std::optional<ReplayRequest> parse_replay_request(std::string_view body);

}  // namespace talvane::quayhook
