/*
 * Tests talvane::http::Client end to end against in-process peers on loopback. ScriptedServer runs
 * a coroutine script on each accepted socket, so a test controls the exact bytes and timing on the
 * wire. FakeServer is used where a canned response per request is enough. Most tests build their
 * own io_context, server and client, then drive one coroutine to completion with run_task; fetch
 * sends a request and reads its whole body into an Outcome. The cases cover request serialisation,
 * response framing, validation errors, connect failures, the single total deadline, TLS
 * verification, reuse of kept connections, and use from one-thread loops and thread pools.
 */
#include "talvane/http_client.hpp"

#include "talvane/testing/async.hpp"
#include "talvane/testing/tls.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using talvane::Error;
using talvane::Result;
using talvane::http::Client;
using talvane::http::ClientOptions;
using talvane::http::HeaderList;
using talvane::http::OutboundRequest;
using talvane::http::ResponseHead;
using talvane::testing::CannedResponse;
using talvane::testing::FakeServer;
using talvane::testing::make_certificate;
using talvane::testing::ReceivedRequest;
using talvane::testing::run_task;
using talvane::testing::TestCertificate;
using testing::HasSubstr;
using testing::StartsWith;

// Sets the one total deadline and leaves every other option at its default; the TLS cases add
// extra roots to the result afterwards.
ClientOptions with_timeout(std::chrono::steady_clock::duration limit) {
    ClientOptions options;
    options.total_timeout = limit;
    return options;
}

// What one request brought back: the head or the send error, then the whole body or its error.
struct Outcome {
    // The defaults name the stage that was never reached: a failed send leaves body as "not read",
    // so a test can tell which step failed.
    Result<ResponseHead> head = Error{"not sent"};
    Result<std::string> body = Error{"not read"};
};

// The body is read with read_all only when send succeeded. The head is copied out first, so
// Outcome keeps a good head next to a failed body, which the time-limit tests rely on.
asio::awaitable<Outcome> fetch(Client& client, OutboundRequest request) {
    Outcome out;
    auto response = co_await client.send(std::move(request));
    if (!response) {
        out.head = response.error();
        co_return out;
    }
    out.head = response->head;
    out.body = co_await response->body->read_all();
    co_return out;
}

// Success maps to the fixed text "no error", so an EXPECT_EQ against an expected message prints
// the real message when they differ, and success never matches an error text.
std::string error_of(const Result<ResponseHead>& head) { return head ? "no error" : head.error().message; }

// ---- A raw peer: plays a script on every connection it accepts ----------------------------------

class ScriptedServer {
public:
    using Script = std::function<asio::awaitable<void>(tcp::socket)>;

    // Binding to port 0 lets the OS choose a free port. The acceptor is listening once the
    // constructor returns, so port() is valid and a client can connect before the context runs.
    // The spawned accept loop uses acceptor_, so the server must outlive the context's running of
    // it.
    ScriptedServer(asio::io_context& ioc, Script script, std::string_view address = "127.0.0.1")
        : acceptor_(ioc, tcp::endpoint(asio::ip::make_address(address), 0)) {
        asio::co_spawn(ioc, serve(std::move(script)), asio::detached);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(std::string_view rest = "") const {
        return "http://127.0.0.1:" + std::to_string(port()) + std::string(rest);
    }

private:
    // `script` lives in this frame, which outlives every connection's run of it.
    asio::awaitable<void> serve(Script script) {
        // Each accepted socket gets its own spawned run of the script, so several connections are
        // served at once; an accept error, such as the acceptor being closed, ends the loop.
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(acceptor_.get_executor(), script(std::move(socket)), asio::detached);
        }
    }

    tcp::acceptor acceptor_;
};

// Reads until `data` holds `marker` (or the peer stops sending); returns whether it was found.
asio::awaitable<bool> read_until(tcp::socket& socket, std::string& data, std::string_view marker) {
    // data may end up holding bytes past the marker, such as a second request, so a caller that
    // looks for a later marker must first erase what it has consumed. EOF and any read error both
    // yield false.
    while (data.find(marker) == std::string::npos) {
        char chunk[4096];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        data.append(chunk, n);
    }
    co_return true;
}

// text is taken by value so the buffer lives in the coroutine frame until the write completes.
// as_tuple turns a write error into a returned code that is dropped, so a peer that hung up does
// not throw inside a script.
asio::awaitable<void> write_text(tcp::socket& socket, std::string text) {
    co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// Keeps the connection open and silent until the client goes away.
asio::awaitable<void> stay_silent(tcp::socket& socket) {
    // Reads are discarded; the loop ends on EOF or any error, and the calling script then returns,
    // destroying its socket and closing the connection.
    for (;;) {
        char chunk[4096];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// ---- The request on the wire ------------------------------------------------------------------

struct WireCase {
    const char* name;
    std::string method;
    std::string url_rest;  // after http://127.0.0.1:{port}
    HeaderList headers;
    std::string body;
    std::string expected;  // "{port}" stands for the server's port
};
// GoogleTest uses this to print the case by its name instead of dumping the struct's bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class RequestBytes : public testing::TestWithParam<WireCase> {};

TEST_P(RequestBytes, AreExactlyWhatTheServerReceives) {
    const WireCase& c = GetParam();
    std::string expected = c.expected;
    asio::io_context ioc;
    std::string received;
    auto script = [&](tcp::socket socket) -> asio::awaitable<void> {
        // Reads by byte count rather than up to a blank line, because the expected bytes include
        // the body, which may be binary. The 204 is sent only after that many bytes arrived.
        while (received.size() < expected.size()) {
            char chunk[4096];
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            received.append(chunk, n);
        }
        co_await write_text(socket, "HTTP/1.1 204 No Content\r\n\r\n");
    };
    ScriptedServer server(ioc, script);
    // 6 is the length of "{port}". Only the first occurrence is replaced, and each case must
    // contain one, since find would return npos and replace would throw std::out_of_range.
    expected.replace(expected.find("{port}"), 6, std::to_string(server.port()));

    Client client(with_timeout(5s));
    const auto out = run_task(ioc, fetch(client, OutboundRequest{c.method, server.url(c.url_rest), c.headers, c.body}));

    // Checked before the head, so a byte mismatch is reported even if the client then failed.
    EXPECT_EQ(received, expected);
    ASSERT_TRUE(out.head) << out.head.error().message;
    EXPECT_EQ(out.head->status, 204);
}

// The binary body is built with an explicit length of 6 because the literal contains a zero byte,
// where the const char* constructor would stop. The expectations: Host comes first and the
// caller's headers keep their spelling and order. Content-Length comes last, and an empty POST
// still gets "Content-Length: 0" and path "/", while a bodiless GET gets none. Percent escapes and
// a bare "?" pass through unchanged, and the fragment is dropped. The caller's Host,
// Content-Length and Transfer-Encoding, matched in any case, are replaced by the client's own Host
// and a length of 3 computed from the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBytes,
    testing::Values(
        WireCase{"post_with_query_headers_and_binary_body", "POST", "/hooks/pay?a=1&b=%20x",
                 {{"X-Custom", "v1"}, {"x-lower", "two words"}}, std::string("\xff\0\x80" "abc", 6),
                 "POST /hooks/pay?a=1&b=%20x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Custom: v1\r\n"
                 "x-lower: two words\r\nContent-Length: 6\r\n\r\n" + std::string("\xff\0\x80" "abc", 6)},
        WireCase{"empty_post_without_path", "POST", "", {}, "",
                 "POST / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n\r\n"},
        WireCase{"get_keeps_encoding_and_bare_question_mark", "GET", "/a%2Fb/%7E?", {}, "",
                 "GET /a%2Fb/%7E? HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"},
        WireCase{"fragment_is_not_sent", "GET", "/p?q=1#section", {}, "",
                 "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"},
        WireCase{"callers_framing_headers_are_replaced", "PUT", "/",
                 {{"host", "elsewhere"}, {"CONTENT-LENGTH", "99"}, {"Transfer-Encoding", "chunked"}, {"X-A", "1"}},
                 "abc", "PUT / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nabc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, WritesIpv6HostWithBrackets) {
    asio::io_context ioc;
    std::string received;
    auto script = [&](tcp::socket socket) -> asio::awaitable<void> {
        co_await read_until(socket, received, "\r\n\r\n");
        co_await write_text(socket, "HTTP/1.1 204 No Content\r\n\r\n");
    };
    // Binding to ::1 throws where there is no IPv6 loopback, so the server sits in an optional and
    // the test is skipped there instead of failing.
    std::optional<ScriptedServer> server;
    try {
        server.emplace(ioc, script, "::1");
    } catch (const boost::system::system_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // An IPv6 literal needs brackets both in the URL and in the Host header, so one authority
    // string serves both.
    const std::string authority = "[::1]:" + std::to_string(server->port());
    Client client(with_timeout(5s));
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"GET", "http://" + authority + "/v6", {}, {}}));
    ASSERT_TRUE(out.head) << out.head.error().message;
    EXPECT_EQ(received, "GET /v6 HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
}

// ---- Responses --------------------------------------------------------------------------------

TEST(HttpClient, PassesStatusHeadersAndBodyThrough) {
    asio::io_context ioc;
    // An explicit length of 6 keeps the zero byte, checking that the body is passed through as raw
    // bytes.
    const std::string binary("\xfe\xff\0bin", 6);
    FakeServer server(ioc, [&](const ReceivedRequest& req) {
        if (req.target == "/missing") return CannedResponse{404, {}, "nothing here"};
        return CannedResponse{201, {{"X-Reply", "yes"}, {"x-lower-case", "v"}}, binary};
    });
    Client client(with_timeout(5s));

    const auto created = run_task(ioc, fetch(client, OutboundRequest{"POST", server.url() + "/hooks", {}, "{}"}));
    ASSERT_TRUE(created.head) << created.head.error().message;
    EXPECT_EQ(created.head->status, 201);
    // The canned response gives only a status, yet the head must carry the standard reason phrase
    // for 201.
    EXPECT_EQ(created.head->reason, "Created");
    EXPECT_EQ(created.head->content_length, 6u);
    const HeaderList expected_start{{"X-Reply", "yes"}, {"x-lower-case", "v"}};
    // Only the first two headers are compared, because the server may add its own, such as
    // Content-Length, after the canned ones; their names must keep their case and order.
    ASSERT_GE(created.head->headers.size(), 2u);
    EXPECT_EQ(HeaderList(created.head->headers.begin(), created.head->headers.begin() + 2), expected_start);
    ASSERT_TRUE(created.body) << created.body.error().message;
    EXPECT_EQ(*created.body, binary);

    // A status of the target's own is an answer, not a failure.
    const auto missing = run_task(ioc, fetch(client, OutboundRequest{"GET", server.url() + "/missing", {}, {}}));
    ASSERT_TRUE(missing.head) << missing.head.error().message;
    // The same client is used again here, after the first body was fully read.
    EXPECT_EQ(missing.head->status, 404);
    EXPECT_EQ(*missing.body, "nothing here");
}

TEST(HttpClient, ReadsChunkedBodyPieceByPiece) {
    asio::io_context ioc;
    const std::string big(100000, 'z');
    auto script = [&](tcp::socket socket) -> asio::awaitable<void> {
        std::string request;
        co_await read_until(socket, request, "\r\n\r\n");
        // The head and a first 5-byte chunk go out in one write.
        co_await write_text(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
        // A 1-byte chunk with the extension ";note=x" whose data is a space, then 186A0 hex =
        // 100000 bytes matching big, then the zero-size last chunk with a trailer that must not
        // appear in the body.
        co_await write_text(socket, "1;note=x\r\n \r\n186A0\r\n" + big + "\r\n0\r\nX-Trailer: t\r\n\r\n");
        // The connection stays open, so the client can only learn where the body ends from the
        // zero-size chunk, not from EOF.
        co_await stay_silent(socket);
    };
    ScriptedServer server(ioc, script);
    Client client(with_timeout(5s));

    auto task = [&]() -> asio::awaitable<void> {
        // Named first: g++ 12 mis-copies a brace-initialised coroutine argument inside co_await.
        OutboundRequest request{"GET", server.url(), {}, {}};
        auto response = co_await client.send(std::move(request));
        EXPECT_TRUE(response) << response.error().message;
        if (!response) co_return;
        // A chunked response has no declared length, so content_length stays empty.
        EXPECT_FALSE(response->head.content_length);
        std::string whole;
        std::size_t pieces = 0;
        for (;;) {
            // Each read_some yields an error, an empty optional at the end of the body, or one
            // non-empty piece.
            auto piece = co_await response->body->read_some();
            EXPECT_TRUE(piece) << piece.error().message;
            if (!piece || !*piece) break;
            EXPECT_FALSE((*piece)->empty());
            // With pieces capped at 64 KiB, the 100000-byte chunk alone needs at least two reads,
            // so with "hello" there are at least three pieces.
            EXPECT_LE((*piece)->size(), 64u * 1024);
            whole += **piece;
            ++pieces;
        }
        EXPECT_EQ(whole, "hello " + big);
        EXPECT_GE(pieces, 3u);
        // Once the end was reported, another read reports the end again instead of failing or
        // waiting.
        auto after_end = co_await response->body->read_some();
        EXPECT_TRUE(after_end && !*after_end);
    };
    run_task(ioc, task());
}

TEST(HttpClient, ReadsBodyEndedByConnectionClose) {
    asio::io_context ioc;
    auto script = [&](tcp::socket socket) -> asio::awaitable<void> {
        std::string request;
        co_await read_until(socket, request, "\r\n\r\n");
        // Neither Content-Length nor chunked framing is sent, so the body ends only when the
        // script returns and its socket closes.
        co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the very end");
    };  // the socket closes here
    ScriptedServer server(ioc, script);
    Client client(with_timeout(5s));
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"GET", server.url(), {}, {}}));
    ASSERT_TRUE(out.head) << out.head.error().message;
    EXPECT_FALSE(out.head->content_length);
    ASSERT_TRUE(out.body) << out.body.error().message;
    EXPECT_EQ(*out.body, "until the very end");
}

TEST(HttpClient, ReadsBodiesBeyondBeastsDefaultLimit) {
    asio::io_context ioc;
    // 9 * 1024 * 1024 + 7 = 9437191 bytes, and content_length must report exactly that.
    const std::string large(9 * 1024 * 1024 + 7, 'b');
    FakeServer server(ioc, [&](const ReceivedRequest&) { return CannedResponse{200, {}, large}; });
    // A longer limit, since one deadline covers sending the request and transferring the whole
    // body.
    Client client(with_timeout(20s));
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"GET", server.url(), {}, {}}));
    ASSERT_TRUE(out.head) << out.head.error().message;
    EXPECT_EQ(out.head->content_length, large.size());
    ASSERT_TRUE(out.body) << out.body.error().message;
    EXPECT_EQ(out.body->size(), large.size());
}

TEST(HttpClient, SkipsInterimResponses) {
    asio::io_context ioc;
    auto script = [&](tcp::socket socket) -> asio::awaitable<void> {
        std::string request;
        // The script waits until the body bytes "body" arrive after the head, so the client must
        // send the body without waiting for the 100 Continue.
        co_await read_until(socket, request, "\r\n\r\nbody");
        // The interim 100 and the final 202 arrive in one write, and only the 202 may become the
        // head.
        co_await write_text(socket, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok");
        co_await stay_silent(socket);
    };
    ScriptedServer server(ioc, script);
    Client client(with_timeout(5s));
    const auto out =
        run_task(ioc, fetch(client, OutboundRequest{"POST", server.url(), {{"Expect", "100-continue"}}, "body"}));
    ASSERT_TRUE(out.head) << out.head.error().message;
    EXPECT_EQ(out.head->status, 202);
    EXPECT_EQ(*out.body, "ok");
}

TEST(HttpClient, HeadResponseHasNoBodyDespiteItsLength) {
    asio::io_context ioc;
    auto script = [&](tcp::socket socket) -> asio::awaitable<void> {
        std::string request;
        co_await read_until(socket, request, "\r\n\r\n");
        // Declares 10 bytes but sends none of them.
        co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        // If the client tried to read the declared 10 bytes, it would wait here until the 5 s
        // limit and fail.
        co_await stay_silent(socket);
    };
    ScriptedServer server(ioc, script);
    Client client(with_timeout(5s));
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"HEAD", server.url(), {}, {}}));
    ASSERT_TRUE(out.head) << out.head.error().message;
    EXPECT_EQ(out.head->content_length, 10u);
    // A response to HEAD has no body, so read_all ends at once with an empty string.
    ASSERT_TRUE(out.body) << out.body.error().message;
    EXPECT_EQ(*out.body, "");
}

// ---- Failures before a response ----------------------------------------------------------------

struct UrlCase {
    const char* name;
    std::string url;
    std::string message;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class UnusableUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(UnusableUrl, FailsWithItsReason) {
    asio::io_context ioc;
    Client client(with_timeout(5s));
    // No server is involved; each URL has to be rejected before anything is dialled.
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"GET", GetParam().url, {}, {}}));
    EXPECT_EQ(error_of(out.head), GetParam().message);
}

// Malformed input gives plain "invalid URL", and a hostname that starts with an IPv4 literal
// counts as malformed. Missing hosts and ports outside 1 to 65535 get their own suffix. Scheme
// errors name the scheme as parsed, so "localhost:3000" reads as scheme "localhost".
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableUrl,
    testing::Values(UrlCase{"not_a_url", "not a url", "invalid URL"},
                    UrlCase{"space_in_host", "http://exa mple.com/", "invalid URL"},
                    UrlCase{"empty", "", "invalid URL"},
                    UrlCase{"no_host", "http://", "invalid URL: no host"},
                    UrlCase{"ipv4_prefix_of_a_name", "http://127.0.0.1.nip.io/x", "invalid URL"},
                    UrlCase{"no_authority", "http:/path", "invalid URL: no host"},
                    UrlCase{"port_too_large", "http://127.0.0.1:65536/", "invalid URL: bad port"},
                    UrlCase{"port_zero", "http://127.0.0.1:0/", "invalid URL: bad port"},
                    UrlCase{"ftp_scheme", "ftp://127.0.0.1/file", "unsupported URL scheme: ftp"},
                    UrlCase{"host_and_port_only", "localhost:3000", "unsupported URL scheme: localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, RejectsUnusableMethodAndHeaders) {
    asio::io_context ioc;
    Client client(with_timeout(5s));
    // The target is port 1. The expected texts show that method and header checks run before
    // connecting, or a connect error would be reported instead.
    const auto bad_method = run_task(ioc, fetch(client, OutboundRequest{"PO ST", "http://127.0.0.1:1/", {}, {}}));
    EXPECT_EQ(error_of(bad_method.head), "invalid HTTP method");
    const auto injected =
        run_task(ioc, fetch(client, OutboundRequest{"GET", "http://127.0.0.1:1/", {{"X-A", "1\r\nX-B: 2"}}, {}}));
    EXPECT_EQ(error_of(injected.head), "invalid request header");
}

TEST(HttpClient, RefusedConnectionNamesTheAddress) {
    asio::io_context ioc;
    std::uint16_t port = 0;
    {
        tcp::acceptor closed(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = closed.local_endpoint().port();
    }
    Client client(with_timeout(5s));
    const auto out =
        run_task(ioc, fetch(client, OutboundRequest{"POST", "http://127.0.0.1:" + std::to_string(port) + "/x", {}, "a"}));
    const std::string message = error_of(out.head);
    EXPECT_THAT(message, StartsWith("error trying to connect: "));
    // The refused address is appended in parentheses as host:port.
    EXPECT_THAT(message, testing::EndsWith("(127.0.0.1:" + std::to_string(port) + ")"));
}

TEST(HttpClient, ServerClosingWithoutAnswerFails) {
    asio::io_context ioc;
    auto script = [&](tcp::socket socket) -> asio::awaitable<void> {
        std::string request;
        // The script returns after reading the head, destroying the socket, so the client meets
        // EOF before any status line.
        co_await read_until(socket, request, "\r\n\r\n");
    };
    ScriptedServer server(ioc, script);
    Client client(with_timeout(5s));
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"GET", server.url(), {}, {}}));
    EXPECT_EQ(error_of(out.head), "connection closed before a response arrived");
}

// A listening socket whose queue of connections not yet accepted is full: the kernel drops further
// handshakes until room is made, and the client's SYN is resent a second later.
struct FullQueue {
    // listener is never accepted from unless a test does so itself.
    explicit FullQueue(asio::io_context& ioc) : listener(ioc), filler(ioc) {
        listener.open(tcp::v4());
        listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        listener.listen(0);  // room for one
        // The synchronous connect takes the one queue slot, so the client's handshake after it
        // gets no answer.
        filler.connect(listener.local_endpoint());
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/"; }

    tcp::acceptor listener;
    tcp::socket filler;
};

// ---- The total time limit ----------------------------------------------------------------------

TEST(HttpClient, SilentServerTimesOut) {
    asio::io_context ioc;
    auto script = [&](tcp::socket socket) -> asio::awaitable<void> { co_await stay_silent(socket); };
    ScriptedServer server(ioc, script);
    // The server reads but never writes, so the 200 ms deadline must cover the wait for the head.
    Client client(with_timeout(200ms));
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"POST", server.url(), {}, "x"}));
    EXPECT_EQ(error_of(out.head), "operation timed out");
}

TEST(HttpClient, HandshakeThatNeverEndsTimesOut) {
    asio::io_context ioc;
    // The client's connect never completes, so the deadline must also cover connecting.
    FullQueue target(ioc);
    Client client(with_timeout(200ms));
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"POST", target.url(), {}, "x"}));
    EXPECT_EQ(error_of(out.head), "operation timed out");
}

TEST(HttpClient, RequestWaitsForAHandshakeThatEndsLater) {
    asio::io_context ioc;
    FullQueue target(ioc);
    // 10 s is well beyond the one-second SYN resend that the handshake has to wait for.
    Client client(with_timeout(10s));
    std::optional<Outcome> outcome;
    // The completion handler stores the outcome; the exception pointer is not examined.
    asio::co_spawn(ioc, fetch(client, OutboundRequest{"POST", target.url(), {}, "x"}),
                   [&](std::exception_ptr, Outcome out) { outcome = std::move(out); });
    // poll runs only handlers that are ready and returns without blocking, so the client gets as
    // far as its connect attempt.
    ioc.poll();  // the client's SYN was dropped; it waits for the handshake
    ASSERT_FALSE(outcome);

    auto make_room_and_answer = [&]() -> asio::awaitable<void> {
        // Accepting the filler first frees the queue slot; the second accept then waits for the
        // client's resent SYN.
        auto filler = co_await target.listener.async_accept(asio::use_awaitable);
        auto socket = co_await target.listener.async_accept(asio::use_awaitable);
        std::string request;
        // Waits for the head and the first body byte.
        co_await read_until(socket, request, "\r\n\r\nx");
        co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    };
    run_task(ioc, make_room_and_answer());
    // After a run has returned because the context was stopped, Asio requires restart before it
    // will run handlers again.
    ioc.restart();
    // Handlers run one at a time until fetch has stored its outcome, or until nothing happens for
    // 20 s.
    while (!outcome && ioc.run_one_for(20s) > 0) {
    }
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->head) << outcome->head.error().message;
    EXPECT_EQ(outcome->head->status, 200);
    EXPECT_EQ(outcome->body.value(), "ok");
}

// Sends a head declaring 100 bytes, ten of them, then `pace` between single further bytes (none
// when zero).
ScriptedServer::Script stalling_body(std::chrono::milliseconds pace) {
    // Each connection sends 10 of the 100 declared bytes; with a pace of zero it then stays
    // silent.
    return [pace](tcp::socket socket) -> asio::awaitable<void> {
        std::string request;
        co_await read_until(socket, request, "\r\n\r\n");
        co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        if (pace == 0ms) {
            co_await stay_silent(socket);
            co_return;
        }
        asio::steady_timer timer(socket.get_executor());
        // 90 single bytes after the first 10 make up the declared 100. A timer error is not
        // examined, and a write error ends the loop.
        for (int i = 0; i < 90; ++i) {
            timer.expires_after(pace);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    };
}

TEST(HttpClient, TimeLimitCoversTheBody) {
    asio::io_context ioc;
    ScriptedServer server(ioc, stalling_body(0ms));
    Client client(with_timeout(300ms));
    // The head arrives within the limit, so the send succeeds; the same deadline then runs out
    // during read_all, so the error is on the body.
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"GET", server.url(), {}, {}}));
    ASSERT_TRUE(out.head) << out.head.error().message;
    EXPECT_EQ(out.head->content_length, 100u);
    ASSERT_FALSE(out.body);
    EXPECT_EQ(out.body.error().message, "operation timed out");
}

// A byte every 50 ms would keep a per-read timeout alive for 4.5 s; the limit counts from the start.
TEST(HttpClient, TimeLimitIsOneDeadlineNotPerRead) {
    asio::io_context ioc;
    ScriptedServer server(ioc, stalling_body(50ms));
    // At one byte per 50 ms, only about 6 of the remaining 90 bytes arrive within 300 ms, so fewer
    // than 100 bytes can be read.
    Client client(with_timeout(300ms));
    auto task = [&]() -> asio::awaitable<void> {
        // Named first: g++ 12 mis-copies a brace-initialised coroutine argument inside co_await.
        OutboundRequest request{"GET", server.url(), {}, {}};
        auto response = co_await client.send(std::move(request));
        EXPECT_TRUE(response) << response.error().message;
        if (!response) co_return;
        std::string received;
        // Starts as an end-of-body value; the loop below overwrites it with each read.
        Result<std::optional<std::string>> piece = std::optional<std::string>{};
        for (;;) {
            piece = co_await response->body->read_some();
            if (!piece || !*piece) break;
            received += **piece;
        }
        EXPECT_FALSE(piece) << "read " << received.size() << " bytes without failing";
        if (!piece) {
            EXPECT_EQ(piece.error().message, "operation timed out");
        }
        EXPECT_LT(received.size(), 100u);
        // The failure stays.
        auto again = co_await response->body->read_some();
        EXPECT_FALSE(again);
    };
    run_task(ioc, task(), 10s);
}

// ---- TLS ---------------------------------------------------------------------------------------

// Answers one https request with 200 "secure" and notes the server name the client asked for.
class TlsServer {
public:
    TlsServer(asio::io_context& ioc, const TestCertificate& certificate)
        : context_(ssl::context::tls_server), acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // The certificate chain and key are loaded from PEM buffers before the accept is spawned,
        // so the first connection sees a configured context.
        context_.use_certificate_chain(asio::buffer(certificate.cert_pem));
        context_.use_private_key(asio::buffer(certificate.key_pem), ssl::context::pem);
        asio::co_spawn(ioc, serve(), asio::detached);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::optional<std::string> server_name;  // SNI of the handshake, once one completed

private:
    // Exactly one connection is accepted. Any failed step returns early, and a failed handshake
    // leaves server_name unset.
    asio::awaitable<void> serve() {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ssl::stream<tcp::socket> stream(std::move(socket), context_);
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        // OpenSSL returns null when the client sent no SNI. That is stored as "", which keeps
        // "handshake done without SNI" apart from nullopt.
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        server_name = sni ? sni : "";
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> req;
        auto [rec, rn] = co_await boost::beast::http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        // 11 is Beast's encoding of HTTP/1.1.
        boost::beast::http::response<boost::beast::http::string_body> res(boost::beast::http::status::ok, 11);
        res.body() = "secure";
        // Sets Content-Length to 6 from the body.
        res.prepare_payload();
        co_await boost::beast::http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }

    ssl::context context_;
    tcp::acceptor acceptor_;
};

struct TlsCase {
    const char* name;
    std::string certificate_names;
    bool trusted;
    std::string url_host;
    std::string error;        // empty: the request succeeds
    std::string server_name;  // SNI the server saw, on success
};
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class Https : public testing::TestWithParam<TlsCase> {};

TEST_P(Https, VerifiesTheServer) {
    const TlsCase& c = GetParam();
    asio::io_context ioc;
    const auto certificate = make_certificate(c.certificate_names);
    TlsServer server(ioc, certificate);
    ClientOptions options = with_timeout(5s);
    // The certificate is trusted only by adding it as an extra root; without that, verification
    // fails on the self-signed certificate.
    if (c.trusted) options.additional_root_certificates_pem = certificate.cert_pem;
    Client client(options);

    const std::string url = "https://" + c.url_host + ":" + std::to_string(server.port()) + "/";
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"GET", url, {}, {}}));
    if (!c.error.empty()) {
        EXPECT_THAT(error_of(out.head), HasSubstr(c.error));
        return;
    }
    ASSERT_TRUE(out.head) << out.head.error().message;
    EXPECT_EQ(out.head->status, 200);
    ASSERT_TRUE(out.body) << out.body.error().message;
    EXPECT_EQ(*out.body, "secure");
    // An optional compares equal to a string only when it holds a value, so this also proves the
    // handshake completed.
    EXPECT_EQ(server.server_name, c.server_name);
}

// A DNS host is sent as SNI, while an IP literal sends none, so the server sees "". An IP entry
// does not satisfy a DNS host, and each verification failure names its kind in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Https,
    testing::Values(
        TlsCase{"trusted_name_sends_sni", "DNS:localhost", true, "localhost", "", "localhost"},
        TlsCase{"trusted_ip_sends_no_sni", "IP:127.0.0.1", true, "127.0.0.1", "", ""},
        TlsCase{"untrusted_certificate", "DNS:localhost,IP:127.0.0.1", false, "127.0.0.1",
                "TLS handshake failed: certificate verify failed: self-signed certificate", ""},
        TlsCase{"name_mismatch", "DNS:other.example", true, "localhost",
                "TLS handshake failed: certificate verify failed: hostname mismatch", ""},
        TlsCase{"name_only_in_ip_entry", "IP:127.0.0.1", true, "localhost",
                "TLS handshake failed: certificate verify failed: hostname mismatch", ""},
        TlsCase{"ip_mismatch", "IP:127.0.0.2", true, "127.0.0.1",
                "TLS handshake failed: certificate verify failed: IP address mismatch", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, HttpsToPlainServerFailsCleanly) {
    asio::io_context ioc;
    // FakeServer speaks plain HTTP, so the client's TLS handshake fails; only the message prefix
    // is fixed.
    FakeServer server(ioc);
    Client client(with_timeout(5s));
    const auto url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"GET", url, {}, {}}));
    EXPECT_THAT(error_of(out.head), StartsWith("TLS handshake failed: "));
}

TEST(HttpClient, UnusableExtraRootsFailEveryRequest) {
    asio::io_context ioc;
    FakeServer server(ioc);
    ClientOptions options;
    // Not PEM. The Client is still constructed, and the failure surfaces on each request, even for
    // a plain http URL.
    options.additional_root_certificates_pem = "not a certificate";
    Client client(options);
    const auto out = run_task(ioc, fetch(client, OutboundRequest{"GET", server.url(), {}, {}}));
    EXPECT_EQ(error_of(out.head), "additional root certificates are not usable");
}

// ---- Many tasks at once ------------------------------------------------------------------------

asio::awaitable<std::string> echo_request(Client& client, std::string url, int i) {
    OutboundRequest request{"POST", std::move(url), {}, "request " + std::to_string(i)};
    auto out = co_await fetch(client, std::move(request));
    if (!out.head) co_return "send failed: " + out.head.error().message;
    if (!out.body) co_return "body failed: " + out.body.error().message;
    co_return *out.body;
}

// ---- Keeping connections between requests -------------------------------------------------------

OutboundRequest post_to(const std::string& url, std::string body) { return {"POST", url, {}, std::move(body)}; }

TEST(KeptConnections, CarryTheNextRequestOnlyWhenTheLastResponseAllowsIt) {
    const struct {
        const char* name;
        HeaderList response_headers;
        bool read_body;
        // The number of connections the server accepts for two requests in a row.
        std::size_t connections;  // for two requests in a row
    } cases[] = {
        {"kept", {}, true, 1},
        {"server says close", {{"Connection", "close"}}, true, 2},
        {"body left unread", {}, false, 2},
    };
    // Each case gets its own context and server, so the counts of accepted connections and
    // received requests start at zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        FakeServer server(ioc, [&](const ReceivedRequest& req) { return CannedResponse{200, c.response_headers, "re " + req.body}; });
        Client client(with_timeout(5s));
        run_task(ioc, [&]() -> asio::awaitable<void> {
            for (const std::string body : {"one", "two"}) {
                auto request = post_to(server.url() + "/hook", body);
                auto response = co_await client.send(std::move(request));
                EXPECT_TRUE(response) << (response ? "" : response.error().message);
                // An unread body leaves its bytes on the connection, and the case expects the
                // second request to use a new one.
                if (!response || !c.read_body) continue;
                const auto answer = co_await response->body->read_all();
                EXPECT_EQ(answer.value(), "re " + body);
            }
        }());
        EXPECT_EQ(server.accepted(), c.connections);
        // Whatever happens to connections, both requests must reach the server.
        EXPECT_EQ(server.received().size(), 2u);
    }
}

// A server that answers one request on each connection as if it would keep it, then closes it.
struct OneAnswerPerConnection {
    // The expiry at time_point::max means the wait can only complete by cancel().
    asio::steady_timer closed;  // cancelled once a connection has been closed
    // A cancel with no pending wait has no effect, so this flag lets wait_until_closed return at
    // once when the close came first.
    bool has_closed = false;
    std::size_t requests = 0;

    explicit OneAnswerPerConnection(asio::io_context& ioc) : closed(ioc, std::chrono::steady_clock::time_point::max()) {}

    // Closes after reading one request head, whether or not it answered. requests counts each head
    // that was read.
    asio::awaitable<void> serve(tcp::socket socket, bool answer) {
        std::string data;
        if (co_await read_until(socket, data, "\r\n\r\n")) {
            ++requests;
            std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (answer) co_await write_text(socket, std::move(ok));
        }
        socket.close();
        has_closed = true;
        closed.cancel();
    }

    asio::awaitable<void> wait_until_closed() {
        if (!has_closed) co_await closed.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

TEST(KeptConnections, OneTheServerClosedIsNotWrittenTo) {
    asio::io_context ioc;
    OneAnswerPerConnection peer(ioc);
    ScriptedServer server(ioc, [&](tcp::socket socket) { return peer.serve(std::move(socket), true); });
    Client client(with_timeout(5s));
    run_task(ioc, [&]() -> asio::awaitable<void> {
        OutboundRequest a{"GET", server.url("/a"), {}, {}};
        OutboundRequest b{"GET", server.url("/b"), {}, {}};
        const auto first = co_await fetch(client, std::move(a));
        EXPECT_EQ(first.body.value(), "ok");
        // Waiting for the close means the client holds a connection the peer has already shut.
        co_await peer.wait_until_closed();
        const auto second = co_await fetch(client, std::move(b));
        // The second request has to go out on a fresh connection instead of failing on the closed
        // one.
        EXPECT_EQ(error_of(second.head), "no error");
        EXPECT_EQ(second.body.value(), "ok");
    }());
    // Two heads read, one on each connection.
    EXPECT_EQ(peer.requests, 2u);
}

TEST(KeptConnections, AFailureAfterTheRequestWentOutIsNeverResent) {
    asio::io_context ioc;
    OneAnswerPerConnection peer(ioc);
    std::size_t connections = 0;
    // The first connection answers its first request and swallows the second without a word.
    auto script = [&](tcp::socket socket) -> asio::awaitable<void> {
        // Later connections are answered normally, so a resent request would be counted there.
        if (++connections > 1) {
            auto other = peer.serve(std::move(socket), true);
            co_return co_await std::move(other);
        }
        std::string data;
        if (!co_await read_until(socket, data, "\r\n\r\n")) co_return;
        ++peer.requests;
        std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        co_await write_text(socket, std::move(ok));
        // Erases the first request and its 4-byte terminator, so read_until looks for the second
        // request's terminator.
        data.erase(0, data.find("\r\n\r\n") + 4);
        // Counting the second head proves the request was written before the close that follows.
        if (co_await read_until(socket, data, "\r\n\r\n")) ++peer.requests;
        socket.close();
    };
    ScriptedServer server(ioc, script);
    Client client(with_timeout(5s));
    run_task(ioc, [&]() -> asio::awaitable<void> {
        OutboundRequest a{"GET", server.url("/a"), {}, {}};
        OutboundRequest b{"GET", server.url("/b"), {}, {}};
        const auto first = co_await fetch(client, std::move(a));
        EXPECT_EQ(first.body.value(), "ok");
        const auto second = co_await fetch(client, std::move(b));
        EXPECT_EQ(error_of(second.head), "connection closed before a response arrived");
    }());
    EXPECT_EQ(peer.requests, 2u);
    // A single connection shows that the failed request was not retried.
    EXPECT_EQ(connections, 1u);
}

// ---- On a loop one thread runs -------------------------------------------------------------------

// Requests from such a loop run on it directly: kept connections and the time limit work as on any
// other executor.
TEST(OneThreadLoop, KeepsConnectionsAndKeepsTheTimeLimit) {
    // The concurrency hint of 1 declares that one thread runs this context.
    asio::io_context ioc(1);
    // Called before the servers and the client are created.
    talvane::http::runs_on_one_thread(ioc);
    FakeServer server(ioc, [](const ReceivedRequest& req) { return CannedResponse{200, {}, "re " + req.body}; });
    ScriptedServer stalling(ioc, stalling_body(0ms));
    Client client(with_timeout(300ms));
    run_task(ioc, [&]() -> asio::awaitable<void> {
        for (const std::string body : {"one", "two"}) {
            auto request = post_to(server.url() + "/hook", body);
            const auto out = co_await fetch(client, std::move(request));
            EXPECT_EQ(out.body.value(), "re " + body);
        }
        OutboundRequest slow{"GET", stalling.url(), {}, {}};
        const auto out = co_await fetch(client, std::move(slow));
        // The head arrives within 300 ms, and the deadline then runs out during the body.
        EXPECT_EQ(error_of(out.head), "no error");
        EXPECT_FALSE(out.body);
        if (!out.body) {
            EXPECT_EQ(out.body.error().message, "operation timed out");
        }
    }());
    // Both POSTs were carried by one connection.
    EXPECT_EQ(server.accepted(), 1u);
}

// The body of a response that arrived on such a loop may still be read from another thread.
TEST(OneThreadLoop, BodyCanBeReadFromAnotherThread) {
    asio::io_context ioc(1);
    talvane::http::runs_on_one_thread(ioc);
    const std::string big(300000, 'b');
    FakeServer server(ioc, [&](const ReceivedRequest&) { return CannedResponse{200, {}, big}; });
    // The work guard keeps run from returning while the loop has nothing to do between tasks.
    auto work = asio::make_work_guard(ioc);
    std::thread loop([&] { ioc.run(); });
    Client client(with_timeout(10s));

    OutboundRequest request{"GET", server.url(), {}, {}};
    // send runs on the loop thread while the main thread blocks on the future.
    auto sent = asio::co_spawn(ioc, client.send(std::move(request)), asio::use_future);
    auto response = sent.get();
    ASSERT_TRUE(response) << response.error().message;
    asio::thread_pool pool(1);
    // The body is read by the pool's thread, not the loop's thread.
    auto body = asio::co_spawn(pool, response->body->read_all(), asio::use_future).get();
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->size(), big.size());
    EXPECT_EQ(*body, big);

    // The pool is joined first; then the guard is released, and the loop is stopped and joined.
    pool.join();
    work.reset();
    ioc.stop();
    loop.join();
}

TEST(HttpClient, ServesManyConcurrentSendsOnAThreadPool) {
    asio::io_context server_ioc;
    FakeServer server(server_ioc, [](const ReceivedRequest& req) { return CannedResponse{200, {}, "echo " + req.body}; });
    // The server runs on its own thread so that it answers while the pool's two threads drive the
    // client.
    std::thread server_thread([&] { server_ioc.run(); });

    asio::thread_pool pool(2);
    Client client(with_timeout(15s));
    constexpr int REQUESTS = 64;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < REQUESTS; ++i)
        answers.push_back(asio::co_spawn(pool, echo_request(client, server.url(), i), asio::use_future));
    bool all_answered = true;
    // Stops at the first request without an answer, so a hang costs one 20 s wait instead of 64.
    for (int i = 0; i < REQUESTS && all_answered; ++i) {
        all_answered = answers[i].wait_for(20s) == std::future_status::ready;
        EXPECT_TRUE(all_answered) << "request " << i << " got no answer";
        if (all_answered) {
            EXPECT_EQ(answers[i].get(), "echo request " + std::to_string(i));
        }
    }
    pool.join();
    // The server's count is meaningful only when every request completed.
    if (all_answered) {
        EXPECT_EQ(server.received().size(), static_cast<std::size_t>(REQUESTS));
    }
    server_ioc.stop();
    server_thread.join();
}

// Timers firing on two threads at once: each request's operations must stay on one strand.
TEST(HttpClient, TimesOutManyConcurrentSendsOnAThreadPool) {
    asio::io_context server_ioc;
    auto script = [](tcp::socket socket) -> asio::awaitable<void> { co_await stay_silent(socket); };
    ScriptedServer server(server_ioc, script);
    std::thread server_thread([&] { server_ioc.run(); });

    asio::thread_pool pool(2);
    // The silent server lets each request reach the 100 ms limit while waiting for its head.
    Client client(with_timeout(100ms));
    constexpr int REQUESTS = 32;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < REQUESTS; ++i)
        answers.push_back(asio::co_spawn(pool, echo_request(client, server.url(), i), asio::use_future));
    for (auto& answer : answers) {
        if (answer.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "a request never completed";
            break;
        }
        // Each request must fail in the send stage with the timeout message.
        EXPECT_EQ(answer.get(), "send failed: operation timed out");
    }
    pool.join();
    server_ioc.stop();
    server_thread.join();
}

}  // namespace
