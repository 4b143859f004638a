#pragma once
// Writes the one response of a connection: a fixed head of four headers, then the body, then close.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace talvane::quayhook {

struct HttpResponse {
    std::uint16_t status = 200;
    std::string content_type;
    std::string body;  // bytes
};

// "OK", "Created", "No Content", "Bad Request", "Not Found", "Internal Server Error", "Bad Gateway"
// for their seven codes; "Status" for every other code.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status) noexcept;

[[nodiscard]] HttpResponse json_response(std::uint16_t status, std::string body);

// Status line, Content-Type, Content-Length (bytes of the body), Access-Control-Allow-Origin: *,
// Connection: close and the blank line; nothing else.
[[nodiscard]] std::string render_head(const HttpResponse& response);

// The head followed by the body.
[[nodiscard]] std::string render_response(const HttpResponse& response);

// Writes every byte or gives up silently at the first failure; the caller then drops the socket.
[[nodiscard]] boost::asio::awaitable<void> write_response(boost::asio::ip::tcp::socket& socket, std::string bytes);

// The same bytes as render_response, written as head and body in one gathered write, so a large
// body is never copied behind its head.
[[nodiscard]] boost::asio::awaitable<void> write_response(boost::asio::ip::tcp::socket& socket,
                                                          HttpResponse response);

}  // namespace talvane::quayhook
