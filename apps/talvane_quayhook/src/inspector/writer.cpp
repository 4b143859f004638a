/*
 * Turns an HttpResponse into HTTP/1.1 bytes and writes them to a TCP socket as the single answer
 * of a connection. render_head builds the status line and fixed headers from reason_phrase and a
 * to_chars-based number appender, and render_response appends the body to that head. One
 * write_response overload sends pre-rendered bytes in one async write. The other first tries an
 * immediate send of head and body through the platform layer, then hands only the unsent remainder
 * to an asio gathered write. Both overloads end silently on any error.
 */
#include "inspector/writer.hpp"

#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace talvane::quayhook {
namespace {

namespace asio = boost::asio;

// Appends the decimal digits of an integer without building a temporary string; 24 chars cover the
// 20 digits of the largest 64-bit unsigned value or 19 digits plus a sign.
template <class Number>
void append_decimal(std::string& out, Number value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

// Unknown codes still get a phrase, so the status line always has three parts; 202, for example,
// renders as "HTTP/1.1 202 Status".
std::string_view reason_phrase(std::uint16_t status) noexcept {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        default: return "Status";
    }
}

HttpResponse json_response(std::uint16_t status, std::string body) {
    return {status, "application/json", std::move(body)};
}

std::string render_head(const HttpResponse& response) {
    std::string head;
    // The fixed text, the longest phrase, a five-digit status and a 20-digit length come to about
    // 145 bytes, so 160 plus the content type lets the head be built without regrowing.
    head.reserve(160 + response.content_type.size());
    head += "HTTP/1.1 ";
    append_decimal(head, response.status);
    head += ' ';
    head += reason_phrase(response.status);
    head += "\r\nContent-Type: ";
    head += response.content_type;
    head += "\r\nContent-Length: ";
    // The length counts bytes, not characters: a body of three UTF-8 bytes gives "Content-Length:
    // 3".
    append_decimal(head, response.body.size());
    head += "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
    return head;
}

std::string render_response(const HttpResponse& response) {
    // Building on the rendered head copies the body only once, into the reserved tail.
    std::string bytes = render_head(response);
    bytes.reserve(bytes.size() + response.body.size());
    bytes += response.body;
    return bytes;
}

// A failed write (peer gone, reset, or a write that takes no bytes) is dropped without a word:
// the connection is closed by the caller either way.
asio::awaitable<void> write_response(asio::ip::tcp::socket& socket, std::string bytes) {
    // as_tuple hands the error back as a value instead of throwing it, and the result is dropped,
    // so a broken peer never raises an exception here.
    co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> write_response(asio::ip::tcp::socket& socket, HttpResponse response) {
    const std::string head = render_head(response);
    // Most answers fit in the socket's send buffer: written here at once, they cost no trip through
    // the event loop.
    boost::system::error_code ec;
    const auto handle = static_cast<platform::SocketHandle>(socket.native_handle());
    const std::size_t sent = platform::send_now(handle, head, response.body, ec);
    // would_block and try_again only mean the send buffer filled, so the remainder still goes
    // through the async write; any other error ends the answer.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return;
    // Everything went out in the immediate send, so the event loop is never involved.
    if (sent >= head.size() + response.body.size()) co_return;
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(response.body)};
    // The sent count is split across the two buffers; with a 120-byte head, sent 100 skips 100
    // head bytes and none of the body, while sent 150 empties the head and skips 30 body bytes.
    const std::size_t from_head = std::min(sent, head.size());
    parts[0] += from_head;
    parts[1] += sent - from_head;
    // head and response are coroutine locals, so the buffers stay valid across the suspension.
    co_await asio::async_write(socket, parts, asio::as_tuple(asio::use_awaitable));
}

}  // namespace talvane::quayhook
