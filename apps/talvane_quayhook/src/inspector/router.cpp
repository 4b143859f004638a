#include "inspector/router.hpp"

#include "forwarder/capture.hpp"
#include "forwarder/record.hpp"
#include "forwarder/replay.hpp"
#include "inspector/listener.hpp"
#include "inspector/page.hpp"
#include "inspector/reader.hpp"
#include "talvane/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <variant>

namespace talvane::quayhook {

namespace {

// "127.0.0.1" or "localhost" in any case, with an optional ":port" of digits.
bool names_loopback(std::string_view host) noexcept {
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        const auto port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (const char c : port)
            if (c < '0' || c > '9') return false;
        host = host.substr(0, colon);
    }
    return host == "127.0.0.1" || text::iequals_ascii(host, "localhost");
}

// After an answer sent before the request was read to its end: closing at once with unread bytes
// makes the kernel send a reset, which can destroy the answer before the client reads it. So stop
// sending, then read and drop what the client still sends, for a bounded time and amount.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 1 << 20;

boost::asio::awaitable<void> linger_before_close(boost::asio::ip::tcp::socket& socket) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    auto drain = [&socket]() -> asio::awaitable<void> {
        std::array<char, 16 * 1024> sink;
        for (std::size_t total = 0; total < LINGER_BYTES;) {
            auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (read_ec) co_return;
            total += n;
        }
    };
    asio::steady_timer timer(socket.get_executor(), LINGER_TIME);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto draining = drain();
    co_await (std::move(draining) || std::move(waiting));
}

HttpResponse page_response(const AppState& state) {
    return HttpResponse{200, "text/html; charset=utf-8", render_dashboard(state.store->snapshot())};
}

// Above this many bytes of stored bodies, the list takes milliseconds to write.
constexpr std::size_t LARGE_LIST_BYTES = 1 << 20;

HttpResponse list_response(const AppState& state) {
    if (const auto kept = state.list_answers->find(state.store->version())) return json_response(200, *kept);
    std::string body;
    try {
        auto [records, version] = state.store->versioned_snapshot();
        std::size_t stored = 0;
        for (const auto& record : records) stored += record->body.size();
        std::optional<LargeAnswer> large;
        if (stored > LARGE_LIST_BYTES) large.emplace();
        body = webhook_list_json(records);
        state.list_answers->keep(version, body);
    } catch (const std::exception&) {
        body = "[]";
    }
    return json_response(200, std::move(body));
}

}  // namespace

bool is_local_inspector_request(const HttpRequest& request) noexcept {
    // Every Host must name the loopback address; every Origin must be that same local address.
    std::string_view host;
    bool has_host = false;
    for (const auto& [name, value] : request.headers) {
        if (!text::iequals_ascii(name, "host")) continue;
        if (!names_loopback(value)) return false;
        if (has_host && !text::iequals_ascii(host, value)) return false;
        host = value;
        has_host = true;
    }
    for (const auto& [name, value] : request.headers) {
        if (!text::iequals_ascii(name, "origin")) continue;
        if (!has_host) return false;
        constexpr std::string_view scheme = "http://";
        if (!(value.size() == scheme.size() + host.size() && value.starts_with(scheme) &&
              text::iequals_ascii(std::string_view(value).substr(scheme.size()), host)))
            return false;
    }
    return true;
}

boost::asio::awaitable<HttpResponse> route_request(HttpRequest request, std::shared_ptr<const AppState> state) {
    const std::string_view path = request.path;
    const bool is_page = path == "/" || path == "/inspector";
    const bool is_replay = path == "/api/replay" && request.method == "POST";
    const bool is_list = path == "/api/webhooks" && request.method == "GET";
    // The inspector's routes serve the local developer only; anything else on those paths (through
    // the public tunnel, or from another site's page) is captured like any webhook.
    if ((is_page || is_replay || is_list) && is_local_inspector_request(request)) {
        if (is_page) co_return page_response(*state);
        if (is_list) co_return list_response(*state);
        auto parsed = parse_replay_request(request.body);
        if (!parsed) co_return json_response(400, R"({"error":"Invalid JSON"})");
        const ReplayResult result = co_await replay_webhook(std::move(*parsed), state);
        co_return json_response(200, replay_result_json(result));
    }
    CaptureOutcome outcome = co_await capture_webhook(std::move(request), std::move(state));
    co_return json_response(outcome.status, std::move(outcome.body));
}

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const AppState> state) {
    // A fault in one connection ends this task only; the listener never hears of it.
    try {
        ReadOutcome outcome = co_await read_request(socket);
        if (std::holds_alternative<NoRequest>(outcome)) co_return;
        if (std::holds_alternative<HeaderTooLarge>(outcome) || std::holds_alternative<BodyTooLarge>(outcome)) {
            HttpResponse refusal = std::holds_alternative<HeaderTooLarge>(outcome)
                                       ? json_response(431, R"({"error":"Request header fields too large"})")
                                       : json_response(413, R"({"error":"Payload too large"})");
            co_await write_response(socket, std::move(refusal));
            co_await linger_before_close(socket);
            co_return;
        }
        HttpResponse response;
        if (std::holds_alternative<MalformedRequestLine>(outcome)) {
            response = HttpResponse{400, "text/plain", "Bad Request"};
        } else {
            response = co_await route_request(std::get<HttpRequest>(std::move(outcome)), std::move(state));
        }
        co_await write_response(socket, std::move(response));
    } catch (const std::exception&) {
        // The connection closes with the socket; there is no one to tell.
    }
}

}  // namespace talvane::quayhook
