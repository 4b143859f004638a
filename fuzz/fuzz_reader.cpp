// read_request on a real connection fed a byte stream in random pieces, checked against a model of
// the whole stream: where the blank line is, what the header limit allows, what the declared length
// asks for, and what parse_head makes of the header text.
//
// Input: byte 0 picks the header limit, byte 1 the body limit, bytes 2-3 seed the piece lengths; the
// rest is what the peer sends before it shuts down its side. The reader's end is one half of an
// AF_UNIX socket pair adopted by a tcp::socket (it only ever calls recv on it), which is far cheaper
// than a loopback TCP connection per input. The sender writes the next piece only once the reader
// has taken everything sent so far, so each piece arrives in reads of its own.

#include "fuzz_check.hpp"
#include "inspector/reader.hpp"
#include "talvane/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace talvane::quayhook;
namespace asio = boost::asio;

namespace {

struct Pieces {
    std::uint32_t state;
    std::size_t next(std::size_t left) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t most = (state & 3) == 0 ? 8 : (state & 3) == 1 ? 64 : 1024;
        return std::min(left, 1 + (state >> 2) % most);
    }
};

std::size_t unread_bytes(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0) return 0;
    return static_cast<std::size_t>(count);
}

asio::awaitable<void> send_pieces(int fd, int reader_fd, std::string_view stream, const std::vector<std::size_t>& ends,
                                  const bool& reader_done) {
    std::size_t sent = 0;
    for (const std::size_t end : ends) {
        if (reader_done) break;
        const std::string_view piece = stream.substr(sent, end - sent);
        if (::send(fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size()))
            break;
        sent = end;
        // Let the reader take the whole piece before the next one goes out.
        for (int spins = 0; !reader_done && unread_bytes(reader_fd) > 0 && spins < 100'000; ++spins)
            co_await asio::post(asio::use_awaitable);
    }
    ::shutdown(fd, SHUT_WR);
}

struct Expected {
    enum Kind { no_request, header_too_large, body_too_large, malformed, request } kind = no_request;
    HttpRequest head;
    std::size_t body_start = 0;
    std::size_t body_end_min = 0;  // the body reaches at least this far into the stream
    std::size_t body_end_max = 0;  // and never past the end of the piece that completed it
};

Expected model(std::string_view stream, const std::vector<std::size_t>& ends, const ReaderLimits& limits) {
    Expected expected;
    const std::size_t terminator = stream.find("\r\n\r\n");
    bool found = false;
    for (const std::size_t end : ends) {
        if (terminator != std::string_view::npos && terminator + 4 <= end) {
            if (terminator > limits.max_header_bytes) {
                expected.kind = Expected::header_too_large;
                return expected;
            }
            found = true;
            break;
        }
        if (end > limits.max_header_bytes) {
            expected.kind = Expected::header_too_large;
            return expected;
        }
    }
    if (!found) return expected;

    const std::string header_text = talvane::text::decode_utf8_lossy(stream.substr(0, terminator));
    const DeclaredLength declared = declared_content_length(header_text);
    if (declared.overflow || declared.value > limits.max_body_bytes) {
        expected.kind = Expected::body_too_large;
        return expected;
    }
    expected.kind = parse_head(header_text, expected.head) ? Expected::request : Expected::malformed;
    expected.body_start = terminator + 4;
    const std::size_t needed = expected.body_start + declared.value;
    expected.body_end_min = std::min(needed, stream.size());
    expected.body_end_max = stream.size();
    for (const std::size_t end : ends) {
        if (end >= needed) {
            expected.body_end_max = end;
            break;
        }
    }
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Up to the first 64 KiB the header phase never has to grow its buffer, so pieces map to reads.
    if (size < 4 || size > 60'000) return 0;
    ReaderLimits limits;
    limits.max_header_bytes = 1 + std::size_t{data[0]} * 16;
    if (data[1] != 0xFF) limits.max_body_bytes = std::uint64_t{data[1]} * 64;
    Pieces pieces{(std::uint32_t{data[2]} << 8 | data[3]) * 2654435761u | 1};
    const std::string_view stream(reinterpret_cast<const char*>(data + 4), size - 4);
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < stream.size();) {
        at += pieces.next(stream.size() - at);
        ends.push_back(at);
    }

    static asio::io_context ioc;
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    std::optional<ReadOutcome> outcome;
    bool reader_done = false;
    {
        asio::ip::tcp::socket socket(ioc);
        socket.assign(asio::ip::tcp::v4(), fds[0]);
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                outcome = co_await read_request(socket, limits);
                reader_done = true;
            },
            asio::detached);
        asio::co_spawn(ioc, send_pieces(fds[1], fds[0], stream, ends, reader_done), asio::detached);
        ioc.run();
        ioc.restart();
    }
    ::close(fds[1]);
    FUZZ_CHECK(outcome.has_value());

    const Expected expected = model(stream, ends, limits);
    switch (expected.kind) {
    case Expected::no_request:
        FUZZ_CHECK(std::holds_alternative<NoRequest>(*outcome));
        break;
    case Expected::header_too_large:
        FUZZ_CHECK(std::holds_alternative<HeaderTooLarge>(*outcome));
        break;
    case Expected::body_too_large:
        FUZZ_CHECK(std::holds_alternative<BodyTooLarge>(*outcome));
        break;
    case Expected::malformed:
        FUZZ_CHECK(std::holds_alternative<MalformedRequestLine>(*outcome));
        break;
    case Expected::request: {
        const auto* request = std::get_if<HttpRequest>(&*outcome);
        FUZZ_CHECK(request != nullptr);
        FUZZ_CHECK(request->method == expected.head.method);
        FUZZ_CHECK(request->path == expected.head.path);
        FUZZ_CHECK(request->query == expected.head.query);
        FUZZ_CHECK(request->headers == expected.head.headers);
        FUZZ_CHECK(talvane::text::is_valid_utf8(request->method));
        // The body is every byte received after the blank line: a run of the stream from there on.
        const std::size_t body_end = expected.body_start + request->body.size();
        FUZZ_CHECK(body_end >= expected.body_end_min && body_end <= expected.body_end_max);
        FUZZ_CHECK(stream.substr(expected.body_start, request->body.size()) == request->body);
        break;
    }
    }

    // The incremental terminator search agrees with a search of everything at every piece boundary.
    std::size_t previous = 0;
    for (const std::size_t end : ends) {
        const std::string_view received = stream.substr(0, end);
        const std::size_t whole = received.find("\r\n\r\n");
        FUZZ_CHECK(find_header_terminator(received, previous) == whole);
        if (whole != std::string_view::npos) break;
        previous = end;
    }
    return 0;
}
