#include "inspector/reader.hpp"

#include "platform/platform.hpp"
#include "talvane/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace talvane::quayhook {
namespace {

namespace asio = boost::asio;

// Reads what has already arrived into `into`, without waiting: none when nothing has. A read that
// finds its bytes at once then costs no trip through the event loop, and the socket stays in the
// mode it was accepted in.
std::optional<std::pair<boost::system::error_code, std::size_t>> read_arrived(asio::ip::tcp::socket& socket,
                                                                                asio::mutable_buffer into) {
    boost::system::error_code ec;
    const auto handle = static_cast<platform::SocketHandle>(socket.native_handle());
    const std::size_t n = platform::receive_now(handle, into.data(), into.size(), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (!ec && n == 0 && into.size() > 0) ec = asio::error::eof;
    return std::pair{ec, n};
}

constexpr std::string_view TERMINATOR = "\r\n\r\n";
constexpr std::string_view CONTENT_LENGTH_PREFIX = "content-length:";

// The value part of a Content-Length line (the text after its first colon).
DeclaredLength parse_declared(std::string_view after_colon) {
    const std::string_view text = text::trim_space(after_colon.substr(0, after_colon.find(':')));
    if (const auto value = text::parse_u64(text)) return {*value, false};
    // Digits that parse_u64 refused can only have overflowed.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    return {0, all_digits};
}

struct HeadScan {
    DeclaredLength length;
    bool request_line_ok = false;
};

// One pass over the lines of a decoded header text. Without `out` only the declared length is
// taken; with it the request line and the header pairs are filled in as well.
HeadScan scan_head(std::string_view text, HttpRequest* out) {
    HeadScan scan;
    // One pair at most for every line after the request line.
    if (out != nullptr) out->headers.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    std::size_t pos = 0;
    bool request_line = true;
    for (;;) {
        const std::size_t lf = text.find('\n', pos);
        std::string_view line = lf == std::string_view::npos ? text.substr(pos) : text.substr(pos, lf - pos);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        // The request line is examined too: a request line that begins so declares a length.
        if (text::istarts_with_ascii(line, CONTENT_LENGTH_PREFIX))
            scan.length = parse_declared(line.substr(CONTENT_LENGTH_PREFIX.size()));

        if (out != nullptr) {
            if (request_line) {
                const auto tokens = text::split_space(line);
                if (tokens.size() >= 2) {
                    scan.request_line_ok = true;
                    out->method.assign(tokens[0]);
                    const std::string_view target = tokens[1];
                    const std::size_t question = target.find('?');
                    if (question == std::string_view::npos) {
                        out->path.assign(target);
                        out->query.clear();
                    } else {
                        out->path.assign(target.substr(0, question));
                        out->query.assign(target.substr(question + 1));
                    }
                }
            } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
                out->headers.emplace_back(text::trim_space(line.substr(0, colon)),
                                          text::trim_space(line.substr(colon + 1)));
            }
        }
        request_line = false;
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return scan;
}

// The first buffer that a connection on this thread gave back, kept for the next one: allocating
// and freeing 64 KiB for every connection takes the allocator's slow path each time.
thread_local std::unique_ptr<char[]> spare_first_buffer;

// A buffer whose bytes past `filled` are never read before a read has written them, so it need
// not be zero-filled; growth keeps the bytes received so far.
struct ReadBuffer {
    std::unique_ptr<char[]> bytes = spare_first_buffer ? std::move(spare_first_buffer)
                                                       : std::make_unique_for_overwrite<char[]>(READ_BUFFER_INITIAL);
    std::size_t length = READ_BUFFER_INITIAL;
    std::size_t filled = 0;

    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() {
        if (length == READ_BUFFER_INITIAL && !spare_first_buffer) spare_first_buffer = std::move(bytes);
    }

    void grow_to(std::size_t new_length) {
        auto bigger = std::make_unique_for_overwrite<char[]>(new_length);
        std::memcpy(bigger.get(), bytes.get(), filled);
        bytes = std::move(bigger);
        length = new_length;
    }

    asio::mutable_buffer free_part() noexcept { return asio::buffer(bytes.get() + filled, length - filled); }
};

}  // namespace

std::size_t find_header_terminator(std::string_view received, std::size_t previous_size) noexcept {
    // A terminator may have begun in the last three bytes of the previous search.
    const std::size_t from = previous_size > 3 ? previous_size - 3 : 0;
    if (from >= received.size()) return std::string_view::npos;
    return received.find(TERMINATOR, from);
}

DeclaredLength declared_content_length(std::string_view header_text) {
    return scan_head(header_text, nullptr).length;
}

bool parse_head(std::string_view header_text, HttpRequest& out) {
    return scan_head(header_text, &out).request_line_ok;
}

asio::awaitable<ReadOutcome> read_request(asio::ip::tcp::socket& socket, ReaderLimits limits) {
    ReadBuffer buffer;

    std::size_t header_end = std::string_view::npos;
    for (;;) {
        const auto arrived = read_arrived(socket, buffer.free_part());
        if (!arrived) {
            auto [wait_ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
            if (wait_ec) co_return NoRequest{};
            continue;
        }
        // A read error and a peer that closed (0 bytes, reported as end of file) end it alike.
        const auto [ec, n] = *arrived;
        if (ec || n == 0) co_return NoRequest{};
        const std::size_t previous = buffer.filled;
        buffer.filled += n;
        header_end = find_header_terminator({buffer.bytes.get(), buffer.filled}, previous);
        if (header_end != std::string_view::npos) {
            // Also when the terminator came in the same read that went past the limit.
            if (header_end > limits.max_header_bytes) co_return HeaderTooLarge{};
            break;
        }
        if (buffer.filled > limits.max_header_bytes) co_return HeaderTooLarge{};
        if (buffer.filled == buffer.length) {
            if (buffer.length > std::numeric_limits<std::size_t>::max() / 2) co_return HeaderTooLarge{};
            buffer.grow_to(buffer.length * 2);
        }
    }

    // The header text is parsed before the body is read (the declared length comes from it), but a
    // malformed request line is only reported once the body has been read like any other.
    HttpRequest request;
    const std::string header_text = text::decode_utf8_lossy({buffer.bytes.get(), header_end});
    const HeadScan scan = scan_head(header_text, &request);

    const std::size_t body_start = header_end + TERMINATOR.size();
    const DeclaredLength declared = scan.length;
    if (declared.overflow || declared.value > limits.max_body_bytes ||
        declared.value > std::numeric_limits<std::size_t>::max() - body_start - BODY_SLACK)
        co_return BodyTooLarge{};

    const std::size_t needed = body_start + static_cast<std::size_t>(declared.value);
    if (buffer.filled < needed) {
        if (buffer.length < needed) buffer.grow_to(needed + BODY_SLACK);
        while (buffer.filled < needed) {
            const auto arrived = read_arrived(socket, buffer.free_part());
            if (!arrived) {
                auto [wait_ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read,
                                                            asio::as_tuple(asio::use_awaitable));
                if (wait_ec) break;  // the body is what arrived
                continue;
            }
            const auto [ec, n] = *arrived;
            if (ec || n == 0) break;  // the body is what arrived
            buffer.filled += n;
        }
    }
    request.body.assign(buffer.bytes.get() + body_start, buffer.filled - body_start);

    if (!scan.request_line_ok) co_return MalformedRequestLine{};
    co_return request;
}

}  // namespace talvane::quayhook
