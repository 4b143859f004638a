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

[[nodiscard]] std::string_view reason_phrase(std::uint16_t status) noexcept;

[[nodiscard]] HttpResponse json_response(std::uint16_t status, std::string body);

// Status line, Content-Type, Content-Length, Access-Control-Allow-Origin: *, Connection: close,
// the blank line and the body.
[[nodiscard]] std::string render_response(const HttpResponse& response);

// Writes every byte or gives up silently at the first failure; the caller then drops the socket.
[[nodiscard]] boost::asio::awaitable<void> write_response(boost::asio::ip::tcp::socket& socket, std::string bytes);

}  // namespace talvane::quayhook
