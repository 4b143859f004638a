#pragma once
// Reads the one HTTP/1.1 request of a connection. No keep-alive, no chunked coding, no 100 Continue.

#include "inspector/http_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace talvane::quayhook {

inline constexpr std::size_t READ_BUFFER_INITIAL = 65'536;
inline constexpr std::size_t BODY_SLACK = 1'024;
// The reader gives up after 1 MiB of headers without the blank line (431).
inline constexpr std::size_t MAX_HEADER_BYTES = 1 << 20;
// A declared body over 32 MiB is refused before it is read (413).
inline constexpr std::uint64_t MAX_BODY_BYTES = 32ull << 20;

// The connection failed or closed before a complete header block: nothing is to be written.
struct NoRequest {};
// Fewer than two tokens on the request line.
struct MalformedRequestLine {};
// The header block grew past MAX_HEADER_BYTES.
struct HeaderTooLarge {};
// The declared Content-Length is over MAX_BODY_BYTES (or does not fit at all).
struct BodyTooLarge {};

using ReadOutcome = std::variant<NoRequest, MalformedRequestLine, HeaderTooLarge, BodyTooLarge, HttpRequest>;

// The limits are parameters so tests can reach them with small inputs.
struct ReaderLimits {
    // More bytes than this received without the blank line: HeaderTooLarge, nothing more is read.
    std::size_t max_header_bytes = MAX_HEADER_BYTES;
    // A declared length above this: BodyTooLarge, the body is not read.
    std::uint64_t max_body_bytes = MAX_BODY_BYTES;
};

// Reads the header block into a 64 KiB buffer that doubles whenever it is full, then reads until
// the declared body has arrived (or the peer stops). The body is every byte received after the
// blank line, never cut to the declared length. The socket stays owned by the caller; nothing is
// written to it.
[[nodiscard]] boost::asio::awaitable<ReadOutcome> read_request(boost::asio::ip::tcp::socket& socket,
                                                               ReaderLimits limits = {});

// Offset of the first CR LF CR LF in `received`, or npos. Only the bytes from `previous_size` - 3
// on are searched: the caller found no terminator in its first `previous_size` bytes before.
[[nodiscard]] std::size_t find_header_terminator(std::string_view received, std::size_t previous_size = 0) noexcept;

// The declared length of a header text: the last line that begins with "content-length:" (any case)
// whose value (up to the next colon, trimmed) is a decimal number with an optional "+"; 0 otherwise.
// `overflow` is set when the last such line holds digits that do not fit in 64 bits.
struct DeclaredLength {
    std::uint64_t value = 0;
    bool overflow = false;
};
[[nodiscard]] DeclaredLength declared_content_length(std::string_view header_text);

// Parses a decoded header text (without the blank line) into a request with an empty body.
// Fails (returns false) when the request line has fewer than two tokens.
[[nodiscard]] bool parse_head(std::string_view header_text, HttpRequest& out);

}  // namespace talvane::quayhook
