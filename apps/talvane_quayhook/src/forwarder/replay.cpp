#include "forwarder/replay.hpp"

#include "forwarder/capture.hpp"
#include "forwarder/charset.hpp"
#include "talvane/text.hpp"

#include <chrono>

namespace talvane::quayhook {

boost::asio::awaitable<ReplayResult> replay_webhook(ReplayRequest request, std::shared_ptr<const AppState> state) {
    // A copy of the handle: an eviction while the replay runs does not touch it.
    const RecordHandle record = state->store->find(request.webhook_id);
    if (!record) co_return ReplayResult{false, 404, 0, "Webhook ID not found in buffer"};

    const auto start = std::chrono::steady_clock::now();
    http::OutboundRequest outbound{"POST", request.target_override ? *request.target_override : record->target_url,
                                   build_forward_headers(record->headers), record->body};
    // A stored path that is not a path ("@host/x") made the stored URL name another host; capture never
    // sent it, and neither does replay. An override is the developer's own URL and goes as given.
    Result<http::Response> response = Error{std::string(NOT_A_PATH)};
    if (request.target_override || is_forwardable_path(record->path))
        response = co_await state->http_client->send(std::move(outbound));
    const std::uint64_t latency_ms = whole_ms_since(start);
    if (!response) {
        co_return ReplayResult{false, 502, latency_ms, "Replay connection error: " + response.error().message};
    }

    ReplayResult result{true, response->head.status, latency_ms, {}};
    std::optional<std::string_view> content_type;
    for (const auto& [name, value] : response->head.headers)
        if (text::iequals_ascii(name, "content-type")) {
            content_type = value;
            break;
        }
    auto body = co_await response->body->read_all();
    if (body) result.response_body = decode_response_text(*body, content_type);
    co_return result;
}

}  // namespace talvane::quayhook
