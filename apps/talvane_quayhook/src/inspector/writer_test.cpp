/*
 * Tests the response writer at two levels. A parameterised table compares render_response, and
 * render_head plus the body, against exact expected bytes. A separate test pins which status codes
 * have their own phrase. Two socket tests run both write_response overloads over a real loopback
 * connection. Pair supplies a connected server and client, answer plays the connection task by
 * writing and then destroying the server socket, and read_to_end collects what the client receives
 * up to end of stream.
 */
#include "inspector/writer.hpp"

#include "talvane/testing/async.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <ostream>
#include <string>
#include <utility>

namespace talvane::quayhook {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using talvane::testing::run_task;

// Builds the expected head from the same fixed header list the writer uses, so each case only
// spells out its status line, type and length.
std::string head(std::string_view status_line, std::string_view content_type, std::size_t length) {
    return std::string(status_line) + "\r\nContent-Type: " + std::string(content_type) +
           "\r\nContent-Length: " + std::to_string(length) +
           "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
}

struct RenderCase {
    const char* name;
    HttpResponse response;
    std::string bytes;
};

// gtest calls this to describe a parameter in failure output; printing the name avoids dumping raw
// body bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// The cases cover a generic phrase, an empty body, a multi-byte body, a body with a NUL and CRLF
// that must pass unchanged, and a status of 7 printed without padding.
const RenderCase RENDER_CASES[] = {
    {"malformed_request_answer",
     {400, "text/plain", "Bad Request"},
     "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
     "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\nBad Request"},
    {"forwarded_202_has_generic_phrase",
     json_response(202, "{}"),
     head("HTTP/1.1 202 Status", "application/json", 2) + "{}"},
    {"forwarded_502", json_response(502, "down"), head("HTTP/1.1 502 Bad Gateway", "application/json", 4) + "down"},
    {"forwarded_404", json_response(404, "?"), head("HTTP/1.1 404 Not Found", "application/json", 1) + "?"},
    {"empty_body", json_response(204, ""), head("HTTP/1.1 204 No Content", "application/json", 0)},
    {"length_counts_bytes",
     {200, "text/html; charset=utf-8", "\xE2\x9A\xA1"},
     head("HTTP/1.1 200 OK", "text/html; charset=utf-8", 3) + "\xE2\x9A\xA1"},
    {"body_bytes_unchanged",
     {201, "application/json", std::string("\xFF\x00\r\n", 4)},
     head("HTTP/1.1 201 Created", "application/json", 4) + std::string("\xFF\x00\r\n", 4)},
    {"status_without_leading_zeros", {7, "text/plain", ""}, head("HTTP/1.1 7 Status", "text/plain", 0)},
};

class RenderResponse : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderResponse, WritesFixedHead) {
    const RenderCase& c = GetParam();
    EXPECT_EQ(render_response(c.response), c.bytes);
    // Checks that render_head followed by the body matches render_response exactly.
    EXPECT_EQ(render_head(c.response) + c.response.body, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Responses, RenderResponse, ::testing::ValuesIn(RENDER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReasonPhrase, OnlySevenCodesHaveTheirOwn) {
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(201), "Created");
    EXPECT_EQ(reason_phrase(204), "No Content");
    EXPECT_EQ(reason_phrase(400), "Bad Request");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(500), "Internal Server Error");
    EXPECT_EQ(reason_phrase(502), "Bad Gateway");
    for (const std::uint16_t other : {0, 100, 202, 301, 401, 403, 503, 65535}) EXPECT_EQ(reason_phrase(other), "Status");
}

struct Pair {
    asio::io_context ioc;
    tcp::socket server{ioc};
    tcp::socket client{ioc};

    // Port 0 lets the OS choose a free port. The blocking connect completes against the listen
    // queue before accept runs, and the acceptor closes at the end of the constructor without
    // affecting the accepted socket.
    Pair() {
        tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
    }
};

// Writes as the connection task does, then drops the socket.
asio::awaitable<void> answer(tcp::socket server, HttpResponse response, bool pre_rendered) {
    if (pre_rendered)
        co_await write_response(server, render_response(response));
    else
        co_await write_response(server, std::move(response));
}

asio::awaitable<std::string> read_to_end(tcp::socket& client) {
    std::string received;
    auto [ec, n] = co_await asio::async_read(client, asio::dynamic_buffer(received), asio::as_tuple(asio::use_awaitable));
    // Only end of stream counts as a clean finish; any other error, a reset included, is thrown
    // and fails the test.
    if (ec != asio::error::eof) throw boost::system::system_error(ec);
    co_return received;
}

void rethrow(std::exception_ptr e) {
    // co_spawn passes a null pointer on normal completion; rethrowing makes a failing coroutine
    // surface from the io_context run.
    if (e) std::rethrow_exception(e);
}

// A body far larger than the socket buffers takes many writes; the peer sees every byte, then the close.
TEST(WriteResponse, DeliversEveryByteThenCloses) {
    // 6 MiB is far beyond the socket buffers, and the position-dependent pattern means a lost,
    // repeated or reordered chunk changes the bytes.
    std::string body(6 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 4096);
    const HttpResponse response{200, "application/octet-stream", body};
    for (const bool pre_rendered : {true, false}) {
        SCOPED_TRACE(pre_rendered ? "rendered bytes" : "head and body");
        Pair pair;
        // The server coroutine shares the io_context that run_task drives, so writer and reader
        // interleave on one thread.
        asio::co_spawn(pair.ioc, answer(std::move(pair.server), response, pre_rendered), rethrow);
        const std::string received = run_task(pair.ioc, read_to_end(pair.client));
        // A plain boolean check keeps a mismatch from printing both multi-megabyte strings; only
        // the received size is shown.
        EXPECT_TRUE(received == render_response(response)) << "got " << received.size() << " bytes";
    }
}

// Peer gone before the answer: the write fails part-way and ends quietly (no exception, no SIGPIPE).
TEST(WriteResponse, PeerGoneEndsQuietly) {
    for (const bool pre_rendered : {true, false}) {
        SCOPED_TRACE(pre_rendered ? "rendered bytes" : "head and body");
        Pair pair;
        // The client closes before anything is written, and the 8 MiB body cannot fit in the
        // socket buffers, so the write reaches the closed connection.
        pair.client.close();
        EXPECT_NO_THROW(
            run_task(pair.ioc, answer(std::move(pair.server), {200, "text/plain", std::string(8 << 20, 'x')},
                                      pre_rendered)));
    }
}

}  // namespace
}  // namespace talvane::quayhook
