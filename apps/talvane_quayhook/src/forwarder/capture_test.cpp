// Capture end to end: what the target receives, what the sender gets back, what is stored.

#include "forwarder/capture.hpp"
#include "test_support.hpp"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

using namespace talvane::quayhook;
using namespace talvane::quayhook::testing;
using talvane::testing::CannedResponse;
using talvane::testing::FakeServer;
using talvane::testing::ReceivedRequest;
using talvane::testing::run_task;

namespace {

// Computes the HMAC-SHA256 of `message` under `key` as lowercase hex, used to build a signature
// header that the verifier accepts.
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    unsigned char digest[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // Each byte is written high nibble first, then low nibble.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

TEST(Capture, ForwardsTheRequestAndHandsBackTheTargetsAnswer) {
    asio::io_context ioc;
    std::shared_ptr<WebhookStore> store_seen_by_target;
    // The handler always overwrites this, so an untouched 99 would show that the handler never
    // ran.
    std::size_t stored_while_forwarding = 99;
    FakeServer target(ioc, [&](const ReceivedRequest&) {
        // This runs while capture is awaiting the target, so a count of 0 proves the record is
        // stored only afterwards.
        stored_while_forwarding = store_seen_by_target->snapshot().size();
        // The length of 5 bytes is given explicitly; the non-UTF-8 bytes check that the answer is
        // passed back untouched.
        return CannedResponse{202, {{"Content-Type", "text/plain"}}, std::string("\xFF\xFEraw", 5)};
    });
    // The trailing slash of the base is stripped, so the target sees /base/hooks/pay, not
    // /base//hooks/pay.
    TestServer server(ioc, target.url() + "/base/", std::string("whsec"));
    store_seen_by_target = server.store;

    const std::string body = std::string("{\"amount\":5,\"note\":\"\xFF\"}");
    // This is a Stripe-style header: a timestamp, then the HMAC of "timestamp.body" under the
    // secret.
    const std::string stripe = "t=1700000000,v1=" + hmac_sha256_hex("whsec", "1700000000." + body);
    // The request has a lower-case method, two header names that differ only in case, a control
    // byte in X-Bad and an upper-case CONTENT-LENGTH; each one exercises a different forwarding
    // rule.
    const std::string request = "post /hooks/pay?a=1&b=%20 HTTP/1.1\r\nHost: 127.0.0.1:4040\r\n"
                                "Stripe-Signature: " + stripe + "\r\nX-Dup: first\r\nx-dup: second\r\n"
                                "X-Bad: a\x01" "b\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto answer = parse_response(run_task(ioc, exchange(server.port, request)));

    EXPECT_EQ(answer.status_line, "HTTP/1.1 202 Status");
    // The sender gets application/json rather than the target's text/plain, so the target's
    // headers are not relayed back.
    EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(answer.body, std::string("\xFF\xFEraw", 5));

    const auto received = target.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    // The query reaches the target unchanged, percent escapes included.
    EXPECT_EQ(received[0].target, "/base/hooks/pay?a=1&b=%20");
    EXPECT_EQ(received[0].body, body);
    EXPECT_EQ(received[0].header("x-dup"), "second");
    EXPECT_EQ(received[0].header("Stripe-Signature"), stripe);
    EXPECT_FALSE(received[0].header("X-Bad"));
    // Host and Content-Length are the client's own values for the target connection, not copies of
    // the sender's.
    EXPECT_EQ(received[0].header("Host"), "127.0.0.1:" + std::to_string(target.port()));
    EXPECT_EQ(received[0].header("Content-Length"), std::to_string(body.size()));
    std::size_t dup_count = 0;
    for (const auto& [name, value] : received[0].headers) dup_count += (name == "X-Dup" || name == "x-dup");
    // Only one of the two duplicate names survives.
    EXPECT_EQ(dup_count, 1u);

    EXPECT_EQ(stored_while_forwarding, 0u);
    const auto records = server.store->snapshot();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = *records[0];
    EXPECT_TRUE(record.id.starts_with("whk_"));
    // The record keeps the method as received, while the target got POST.
    EXPECT_EQ(record.method, "post");
    EXPECT_EQ(record.path, "/hooks/pay");
    EXPECT_EQ(record.query, "a=1&b=%20");
    EXPECT_EQ(record.headers.size(), 6u);  // every pair, Host and Content-Length included
    // The invalid byte is replaced in the stored text, while the target received the raw body.
    EXPECT_EQ(record.body, "{\"amount\":5,\"note\":\"\xEF\xBF\xBD\"}");
    EXPECT_EQ(record.target_url, target.url() + "/base/hooks/pay?a=1&b=%20");
    EXPECT_EQ(record.forward_status, 202);
    ASSERT_TRUE(record.verification);
    EXPECT_EQ(record.verification->provider, GatewayProvider::Stripe);
    EXPECT_TRUE(record.verification->is_valid);
}

struct MethodCase {
    const char* inbound;
    const char* outbound;
};

// HEAD, OPTIONS and unknown methods all go out as POST, each one still carrying its body.
TEST(Capture, MapsMethodsAndSendsTheBodyEvenForHead) {
    asio::io_context ioc;
    FakeServer target(ioc);
    TestServer server(ioc, target.url());
    const MethodCase cases[] = {{"post", "POST"}, {"Get", "GET"},       {"delete", "DELETE"}, {"PUT", "PUT"},
                                {"patch", "PATCH"}, {"HEAD", "POST"},   {"OPTIONS", "POST"},  {"BREW", "POST"}};
    auto session = [&]() -> asio::awaitable<void> {
        // Requests are sent one after another, so received[i] matches cases[i].
        for (const auto& c : cases) co_await exchange(server.port, request_bytes(c.inbound, "/m", "payload"));
    };
    run_task(ioc, session());
    const auto received = target.received();
    ASSERT_EQ(received.size(), std::size(cases));
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].method, cases[i].outbound) << cases[i].inbound;
        EXPECT_EQ(received[i].body, "payload") << cases[i].inbound;
    }
    EXPECT_EQ(forward_method("gEt"), "GET");
}

TEST(Capture, WithoutASecretNothingIsVerified) {
    asio::io_context ioc;
    FakeServer target(ioc, [](const auto&) { return CannedResponse{404, {}, "no such hook"}; });
    TestServer server(ioc, target.url());
    // A bare "?" gives an empty query, so no "?" reaches the target.
    const auto answer = parse_response(run_task(ioc, exchange(server.port, request_bytes("GET", "/x?"))));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(answer.body, "no such hook");
    EXPECT_EQ(target.received().at(0).target, "/x");
    const auto records = server.store->snapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0]->verification);
    EXPECT_EQ(records[0]->forward_status, 404);
}

// A port nobody listens on.
std::uint16_t closed_port(asio::io_context& ioc) {
    // Port 0 asks the system for a free port; the acceptor closes when the function returns,
    // leaving that port with no listener.
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

TEST(Capture, UnreachableTargetGives502AndOneConsoleLine) {
    asio::io_context ioc;
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port(ioc));
    TestServer server(ioc, base);
    ::testing::internal::CaptureStderr();
    const auto answer = parse_response(run_task(ioc, exchange(server.port, request_bytes("POST", "/down", "{}"))));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(answer.status_line, "HTTP/1.1 502 Bad Gateway");
    const std::string prefix = "Failed to forward to target " + base + "/down: ";
    // The text after the prefix is the client's failure message and is not checked word for word.
    EXPECT_TRUE(answer.body.starts_with(prefix)) << answer.body;
    EXPECT_GT(answer.body.size(), prefix.size());
    // With nothing to escape, the console line equals the body exactly.
    EXPECT_EQ(err, "[FORWARD ERROR] " + answer.body + "\n");
    const auto records = server.store->snapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->forward_status, 502);
}

TEST(Capture, ConsoleLineEscapesTerminalControlsFromThePath) {
    asio::io_context ioc;
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port(ioc));
    TestServer server(ioc, base);
    ::testing::internal::CaptureStderr();
    const auto answer =
        parse_response(run_task(ioc, exchange(server.port, request_bytes("POST", "/e\x1b]0;owned\x07\x1b[2J", "{}"))));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(answer.status, 502);
    // The body sent back keeps the raw bytes; only the console copy is escaped.
    EXPECT_TRUE(answer.body.starts_with("Failed to forward to target " + base + "/e\x1b]0;owned\x07")) << answer.body;
    EXPECT_TRUE(err.starts_with("[FORWARD ERROR] Failed to forward to target " + base + "/e\\x1b]0;owned\\x07\\x1b[2J: "))
        << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find('\x07'), std::string::npos);
}

TEST(Capture, UnusableTargetUrlIsAForwardingFailure) {
    asio::io_context ioc;
    // A host containing spaces makes the client fail, and capture reports that as a forwarding
    // failure.
    TestServer server(ioc, "http://not a host");
    ::testing::internal::CaptureStderr();
    const auto answer = parse_response(run_task(ioc, exchange(server.port, request_bytes("GET", "/x"))));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, 502);
    EXPECT_TRUE(answer.body.starts_with("Failed to forward to target http://not a host/x: ")) << answer.body;
}

TEST(Capture, RequestTargetThatIsNotAPathCannotChangeTheHost) {
    asio::io_context ioc;
    FakeServer target(ioc);
    FakeServer elsewhere(ioc);
    TestServer server(ioc, target.url());
    // Appended to the base, this would read as userinfo in front of another host's address.
    // is_forwardable_path refuses it because it does not begin with "/".
    const auto smuggled = "@127.0.0.1:" + std::to_string(elsewhere.port()) + "/steal";
    ::testing::internal::CaptureStderr();
    const auto answer = parse_response(run_task(ioc, exchange(server.port, request_bytes("POST", smuggled, "{}"))));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, 502);
    EXPECT_TRUE(answer.body.starts_with("Failed to forward to target " + target.url() + smuggled + ": ")) << answer.body;
    EXPECT_TRUE(elsewhere.received().empty());
    EXPECT_TRUE(target.received().empty());
    // The refused request is still recorded.
    ASSERT_EQ(server.store->snapshot().size(), 1u);
}

TEST(Capture, SilentTargetHitsTheTimeLimitWhileOthersFlow) {
    asio::io_context ioc;
    // Accepts and never answers.
    tcp::acceptor silent(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Accepted sockets are kept open, so the capture waits until it reaches its time limit.
    std::vector<tcp::socket> held;
    auto hold = [&]() -> asio::awaitable<void> {
        for (;;) held.push_back(co_await silent.async_accept(asio::use_awaitable));
    };
    asio::co_spawn(ioc, hold(), asio::detached);
    FakeServer fast(ioc);
    const std::string silent_base = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    // A one-second forward timeout keeps the test short.
    TestServer slow_server(ioc, silent_base, std::nullopt, std::chrono::seconds(1));
    TestServer fast_server(ioc, fast.url());

    ::testing::internal::CaptureStderr();
    auto fast_then_check = [&]() -> asio::awaitable<std::string> {
        auto answer = co_await exchange(fast_server.port, request_bytes("POST", "/fast", "y"));
        // The slow capture is still waiting on its target, so its record is not stored yet.
        EXPECT_TRUE(slow_server.store->snapshot().empty());
        co_return answer;
    };
    auto both = [&]() -> asio::awaitable<std::tuple<std::string, std::string>> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator runs both exchanges at once and completes when both are done.
        co_return co_await (exchange(slow_server.port, request_bytes("POST", "/slow", "x")) && fast_then_check());
    };
    const auto [slow_raw, fast_answer] = run_task(ioc, both());
    const auto answer = parse_response(slow_raw);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(parse_response(fast_answer).status, 200);
    EXPECT_EQ(answer.status, 502);
    const auto records = slow_server.store->snapshot();
    ASSERT_EQ(records.size(), 1u);
    // The latency covers the whole wait up to the time limit.
    EXPECT_GE(records[0]->latency_ms, 1000u);
}

TEST(ForwardHeaders, DropsWhatCannotOrMustNotBeSent) {
    // The expected survivors are X-Ok, X-Same with the later value, and Stripe-Signature. A space
    // in the name, an empty name, a CR and a DEL each cause one pair to be dropped.
    const HeaderPairs in = {
        {"Host", "x"}, {"content-length", "3"}, {"CONTENT-LENGTH", "3"}, {"X-Ok", "v\tw\xC3\xA9"},
        {"Bad Name", "v"}, {"", "v"}, {"X-Ctl", "a\rb"}, {"X-Del", "a\x7F"}, {"X-Same", "1"},
        {"x-same", "2"}, {"Stripe-Signature", "t=1,v1=ab"}};
    const auto out = build_forward_headers(in);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (std::pair<std::string, std::string>{"X-Ok", "v\tw\xC3\xA9"}));
    EXPECT_EQ(out[1].second, "2");
    EXPECT_EQ(out[2].first, "Stripe-Signature");
}

TEST(ForwardHeaders, ManyHeadersStayLinear) {
    HeaderPairs in;
    // 50,000 pairs exceed 16, so the index is used; X-H0 is last set at i = 40000, since 40000 %
    // 20000 is 0.
    for (int i = 0; i < 50'000; ++i) in.emplace_back("X-H" + std::to_string(i % 20'000), std::to_string(i));
    const auto out = build_forward_headers(in);
    ASSERT_EQ(out.size(), 20'000u);
    EXPECT_EQ(out[0].second, "40000");
}

TEST(TargetUrl, AppendsPathAndQueryAsReceived) {
    EXPECT_EQ(build_target_url("http://h", "/hooks/pay", "a=1"), "http://h/hooks/pay?a=1");
    EXPECT_EQ(build_target_url("http://h", "/hooks/pay", ""), "http://h/hooks/pay");
    // No check happens here: "*" is joined as is, and capture refuses it through
    // is_forwardable_path.
    EXPECT_EQ(build_target_url("http://h", "*", ""), "http://h*");
}

}  // namespace
