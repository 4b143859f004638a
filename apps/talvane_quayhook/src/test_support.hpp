#pragma once
// Test helpers for the program's own server: start it on port 0 and talk to it over real sockets.

#include "app_state.hpp"
#include "inspector/listener.hpp"
#include "talvane/testing/async.hpp"

#include <boost/asio.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace talvane::quayhook::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A server with its own store, forwarding to `target_base_url`.
struct TestServer {
    std::shared_ptr<WebhookStore> store = std::make_shared<WebhookStore>();
    std::shared_ptr<const AppState> state;
    std::uint16_t port = 0;

    TestServer(asio::io_context& ioc, std::string target_base_url, std::optional<std::string> secret = std::nullopt,
               std::chrono::steady_clock::duration forward_timeout = FORWARD_TIMEOUT) {
        state = build_app_state(target_base_url, std::move(secret), store, forward_timeout);
        auto acceptor = bind_listener(ioc.get_executor(), 0);
        port = acceptor->local_endpoint().port();
        asio::co_spawn(ioc, accept_connections(std::move(*acceptor), state, strands_of(ioc.get_executor())), asio::detached);
    }
};

// Sends `request` as it is and returns every byte the server wrote before closing.
inline asio::awaitable<std::string> exchange(std::uint16_t port, std::string request) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string answer;
    // The server closes after its one answer; a reset still leaves what arrived before it.
    co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    co_return answer;
}

struct ParsedResponse {
    int status = 0;
    std::string status_line;
    std::string head;  // everything before the blank line
    std::string body;
};

inline ParsedResponse parse_response(const std::string& raw) {
    ParsedResponse parsed;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return parsed;
    parsed.head = raw.substr(0, head_end);
    parsed.body = raw.substr(head_end + 4);
    parsed.status_line = parsed.head.substr(0, parsed.head.find("\r\n"));
    if (parsed.status_line.size() >= 12) parsed.status = std::stoi(parsed.status_line.substr(9, 3));
    return parsed;
}

// "METHOD target HTTP/1.1" with Host 127.0.0.1, the extra header lines and a Content-Length body.
inline std::string request_bytes(std::string_view method, std::string_view target, std::string_view body = {},
                                 std::string_view extra_headers = {}) {
    std::string out;
    out += method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    out += extra_headers;
    if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace talvane::quayhook::testing
