// Replay end to end: capture through the real server, then POST /api/replay and watch the target.

#include "forwarder/replay.hpp"
#include "talvane/text.hpp"
#include "test_support.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

using namespace talvane::quayhook;
using namespace talvane::quayhook::testing;
using talvane::testing::CannedResponse;
using talvane::testing::FakeServer;
using talvane::testing::ReceivedRequest;
using talvane::testing::run_task;

namespace json = boost::json;

namespace {

// Captures `request` through `server` and returns the id the store gave it.
std::string capture(asio::io_context& ioc, const TestServer& server, const std::string& request) {
    run_task(ioc, exchange(server.port, request));
    // insert pushes to the front, so after one exchange the newest record, the one just captured,
    // is front().
    const auto records = server.store->snapshot();
    // Throwing fails the test plainly instead of reading front() of an empty vector.
    if (records.empty()) throw std::runtime_error("nothing was captured");
    return records.front()->id;
}

// Holds both the raw parsed HTTP answer and its decoded JSON, so tests can check the status line
// and the fields separately.
struct ReplayAnswer {
    ParsedResponse http;
    ReplayResult result;
};

// Posts `body` to /api/replay and reads the JSON answer back into a ReplayResult.
ReplayAnswer replay(asio::io_context& ioc, const TestServer& server, const std::string& body) {
    ReplayAnswer answer;
    answer.http = parse_response(run_task(ioc, exchange(server.port, request_bytes("POST", "/api/replay", body))));
    // as_object and at throw on a non-object or a missing key, so a malformed answer fails the
    // test rather than reading defaults.
    const auto object = json::parse(answer.http.body).as_object();
    answer.result.success = object.at("success").as_bool();
    answer.result.status_code = static_cast<std::uint16_t>(object.at("status_code").to_number<unsigned>());
    answer.result.latency_ms = object.at("latency_ms").to_number<std::uint64_t>();
    answer.result.response_body = std::string(object.at("response_body").as_string());
    return answer;
}

// Serializing through boost::json escapes the id, so even the empty id gives a well-formed request
// body.
std::string replay_body(std::string_view id) { return json::serialize(json::object{{"webhook_id", id}}); }

// Comparing this string before and after a replay shows that replay leaves the store's records
// unchanged.
std::string store_json(const TestServer& server) { return webhook_list_json(server.store->snapshot()); }

TEST(Replay, UnknownIdGets404InsideA200AndSendsNothing) {
    asio::io_context ioc;
    FakeServer target(ioc);
    TestServer server(ioc, target.url());
    const std::string captured = capture(ioc, server, request_bytes("POST", "/first", "x"));
    // Push the first capture out of the store with a full store's worth of newer records.
    for (std::size_t i = 0; i < STORE_CAPACITY; ++i) {
        // Copies whatever record is at the front; each copy gets a fresh id. With capacity N, the
        // first N-1 inserts fill the store, and the Nth pushes out the oldest record, the original
        // capture.
        auto record = std::make_shared<WebhookRecord>(*server.store->snapshot().front());
        record->id = "whk_newer" + std::to_string(i);
        server.store->insert(std::move(record));
    }
    // An upper-cased id checks that lookup is case-sensitive, since find compares ids with ==.
    std::string upper = captured;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::string before = store_json(server);

    // Unknown, empty, evicted and case-changed ids must all give the same not-found result.
    for (const std::string& id : {std::string("whk_missing"), std::string(), captured, upper}) {
        const auto answer = replay(ioc, server, replay_body(id));
        EXPECT_EQ(answer.http.status_line, "HTTP/1.1 200 OK") << id;
        EXPECT_NE(answer.http.head.find("Content-Type: application/json"), std::string::npos) << id;
        // latency_ms is 0 because replay returns before it starts its clock when the id is not
        // found.
        EXPECT_EQ(answer.http.body, R"({"success":false,"status_code":404,"latency_ms":0,)"
                                    R"("response_body":"Webhook ID not found in buffer"})")
            << id;
    }
    // No replay reached the target, so it saw only the original capture.
    EXPECT_EQ(target.received().size(), 1u);  // the capture only
    EXPECT_EQ(store_json(server), before);
}

TEST(Replay, ResendsTheStoredRequestAsPostAndLeavesTheStoreAlone) {
    asio::io_context ioc;
    // Answering by method lets the reported response body show that the replay went out as POST.
    FakeServer target(ioc, [](const ReceivedRequest& got) {
        const std::string answer = got.method == "POST" ? "{\"ok\":true}" : "get";
        return CannedResponse{200, {{"Content-Type", "application/json"}}, answer};
    });
    // A base URL with a path shows the stored path being appended after "/base".
    TestServer server(ioc, target.url() + "/base");
    const std::string body = R"({"event":"payment.captured"})";
    const std::string signature = "5257a869e7ecebeda32affa62cdca3fa51cad7e77a0e56ff536d0ce8e108d8bd";
    // A GET with a repeated header name and a header value holding a control byte, so replay's
    // header filtering is exercised.
    const std::string request = "GET /hooks/pay?a=1&b=%20 HTTP/1.1\r\nHost: 127.0.0.1:4040\r\n"
                                "X-Razorpay-Signature: " + signature + "\r\n"
                                "X-Dup: first\r\nx-dup: second\r\nX-Bad: a\x01" "b\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string id = capture(ioc, server, request);
    const std::string stored = store_json(server);

    // Two rounds show that a record can be replayed repeatedly and is not used up.
    for (int round = 0; round < 2; ++round) {
        const auto answer = replay(ioc, server, replay_body(id));
        EXPECT_EQ(answer.http.status_line, "HTTP/1.1 200 OK");
        // The wire answer is exactly the record's JSON form of the result.
        EXPECT_EQ(answer.http.body, replay_result_json({true, 200, answer.result.latency_ms, "{\"ok\":true}"}));
    }

    const auto received = target.received();
    // The capture forwards the original GET; only the two replays are POSTs.
    ASSERT_EQ(received.size(), 3u);  // the capture, then two replays
    EXPECT_EQ(received[0].method, "GET");
    for (std::size_t i = 1; i < received.size(); ++i) {
        const auto& sent = received[i];
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/base/hooks/pay?a=1&b=%20");
        EXPECT_EQ(sent.body, body);
        EXPECT_EQ(sent.header("X-Razorpay-Signature"), signature);
        // The captured Host named this program; the replay names the target.
        EXPECT_EQ(sent.header("Host"), "127.0.0.1:" + std::to_string(target.port()));
        // Stored pairs that cannot be sent are left out; of a repeated name the last one goes.
        EXPECT_FALSE(sent.header("X-Bad"));
        EXPECT_EQ(sent.header("X-Dup"), "second");
        // Counting case-insensitively shows that exactly one Host, one Content-Length and one
        // X-Dup go out, even though the capture had two X-Dup lines.
        std::size_t hosts = 0;
        std::size_t lengths = 0;
        std::size_t dups = 0;
        for (const auto& [name, value] : sent.headers) {
            hosts += talvane::text::iequals_ascii(name, "host");
            lengths += talvane::text::iequals_ascii(name, "content-length");
            dups += talvane::text::iequals_ascii(name, "x-dup");
        }
        EXPECT_EQ(hosts, 1u);
        EXPECT_EQ(lengths, 1u);
        EXPECT_EQ(dups, 1u);
    }
    EXPECT_EQ(store_json(server), stored);
}

TEST(Replay, ResendsAnInvalidUtf8BodyAsItsReplacedText) {
    asio::io_context ioc;
    FakeServer target(ioc);
    TestServer server(ioc, target.url());
    // The body has bytes that are not valid UTF-8.
    const std::string body = "{\"note\":\"caf\xE9 \xFF\"}";
    const std::string id = capture(ioc, server,
                                   request_bytes("POST", "/hooks/stripe", body, "Stripe-Signature: t=1,v1=abc\r\n"));
    const auto answer = replay(ioc, server, replay_body(id));
    EXPECT_TRUE(answer.result.success);

    const auto received = target.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].body, body);  // capture forwards the bytes as received
    // Each invalid byte is replaced by a three-byte sequence, so the 17-byte captured body goes
    // out as 21 bytes.
    const std::string replaced = "{\"note\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\"}";
    EXPECT_EQ(received[1].body, replaced);
    // The captured Content-Length counted the original bytes; the replay declares its own.
    EXPECT_EQ(received[1].header("Content-Length"), std::to_string(replaced.size()));
    EXPECT_EQ(received[1].header("Stripe-Signature"), "t=1,v1=abc");
}

// Where a replay goes; "{other}" stands for a second server's base URL.
struct DestinationCase {
    const char* name;
    const char* replay_body;  // "{id}" stands for the captured id
    bool to_other;
    const char* target;
};
// Lets gtest print a case by its name instead of raw bytes.
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

std::string substitute(std::string text, std::string_view placeholder, std::string_view value) {
    // The search restarts after the inserted value, so a value that contains the placeholder is
    // never substituted again.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

class ReplayDestination : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(ReplayDestination, IsTheOverrideWholeOrElseTheStoredUrl) {
    asio::io_context ioc;
    FakeServer target(ioc);
    FakeServer other(ioc);
    TestServer server(ioc, target.url());
    // The captured method is PUT, yet every case expects POST.
    const std::string id = capture(ioc, server, request_bytes("PUT", "/hooks/pay?a=1", "payload"));
    const std::string body = substitute(substitute(GetParam().replay_body, "{id}", id), "{other}", other.url());
    const auto answer = replay(ioc, server, body);
    EXPECT_TRUE(answer.result.success) << answer.http.body;

    const auto to_target = target.received();
    const auto to_other = other.received();
    // Sent elsewhere, the target saw only the capture (1); otherwise it saw the capture plus the
    // replay (2).
    ASSERT_EQ(to_target.size(), GetParam().to_other ? 1u : 2u);
    ASSERT_EQ(to_other.size(), GetParam().to_other ? 1u : 0u);
    const auto& sent = GetParam().to_other ? to_other.back() : to_target.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, GetParam().target);
    EXPECT_EQ(sent.body, "payload");
}

// An override replaces the whole URL without appending the stored path ("override_bare" gets "/").
// A null override acts as an absent one, and the array form takes [id, override] by position.
INSTANTIATE_TEST_SUITE_P(Cases, ReplayDestination, ::testing::Values(
    DestinationCase{"stored_url", R"({"webhook_id":"{id}"})", false, "/hooks/pay?a=1"},
    DestinationCase{"null_override", R"({"target_override":null,"webhook_id":"{id}"})", false, "/hooks/pay?a=1"},
    DestinationCase{"override_with_path", R"({"webhook_id":"{id}","target_override":"{other}/elsewhere?x=2"})", true,
                    "/elsewhere?x=2"},
    DestinationCase{"override_bare", R"({"webhook_id":"{id}","target_override":"{other}"})", true, "/"},
    DestinationCase{"array_form", R"(["{id}","{other}/from-array"])", true, "/from-array"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the target answers, and what the replay reports.
struct AnswerCase {
    const char* name;
    CannedResponse response;
    // Holds the text as replay reports it after decoding.
    std::string expected_body;  // UTF-8
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ReplayAnswerText : public ::testing::TestWithParam<AnswerCase> {};

// Replay counts as a success whenever a response arrives, even a 404 or 500; the target's status
// goes in status_code.
TEST_P(ReplayAnswerText, IsASuccessWithTheStatusAndTheDecodedBody) {
    asio::io_context ioc;
    const CannedResponse canned = GetParam().response;
    FakeServer target(ioc, [canned](const auto&) { return canned; });
    TestServer server(ioc, target.url());
    const std::string id = capture(ioc, server, request_bytes("POST", "/hooks", "{}"));
    const auto answer = replay(ioc, server, replay_body(id));
    EXPECT_EQ(answer.http.status, 200);
    EXPECT_TRUE(answer.result.success);
    EXPECT_EQ(answer.result.status_code, canned.status);
    EXPECT_EQ(answer.result.response_body, GetParam().expected_body);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayAnswerText, ::testing::Values(
    AnswerCase{"server_error", {500, {{"Content-Type", "text/plain"}}, "boom"}, "boom"},
    AnswerCase{"not_found", {404, {{"Content-Type", "application/json"}}, "{\"error\":1}"}, "{\"error\":1}"},
    AnswerCase{"no_content", {204, {}, ""}, ""},
    AnswerCase{"latin1", {200, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "caf\xE9"}, "caf\xC3\xA9"},
    AnswerCase{"latin1_byte_under_utf8", {200, {{"Content-Type", "text/plain; charset=utf-8"}}, "caf\xE9"},
               "caf\xEF\xBF\xBD"},
    AnswerCase{"latin1_byte_without_charset", {200, {{"Content-Type", "text/plain"}}, "caf\xE9"}, "caf\xEF\xBF\xBD"},
    AnswerCase{"utf16le_bom", {200, {}, std::string("\xFF\xFEh\0\xE9\0", 6)}, "h\xC3\xA9"},
    AnswerCase{"bom_outranks_label", {200, {{"Content-Type", "text/plain; charset=iso-8859-1"}},
                                      std::string("\xFF\xFEo\0k\0", 6)}, "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    const char* replay_body;  // "{id}" stands for the captured id
    // When set, the target is closed after the capture, so the replay cannot connect.
    bool stop_target;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ReplayFailure : public ::testing::TestWithParam<FailureCase> {};

// Failures reach the caller as 502 inside the JSON, while the HTTP answer itself stays 200.
TEST_P(ReplayFailure, Is502WithTheClientsDescription) {
    asio::io_context ioc;
    FakeServer target(ioc);
    TestServer server(ioc, target.url());
    const std::string id = capture(ioc, server, request_bytes("POST", "/hooks", "{}"));
    if (GetParam().stop_target) target.close();
    const auto answer = replay(ioc, server, substitute(GetParam().replay_body, "{id}", id));
    EXPECT_EQ(answer.http.status_line, "HTTP/1.1 200 OK");
    EXPECT_FALSE(answer.result.success);
    EXPECT_EQ(answer.result.status_code, 502);
    const std::string prefix = "Replay connection error: ";
    EXPECT_TRUE(answer.result.response_body.starts_with(prefix)) << answer.result.response_body;
    // There must be a description after the prefix, not the prefix alone.
    EXPECT_GT(answer.result.response_body.size(), prefix.size());
    // No bad override falls back to the stored URL: the target saw only the capture.
    EXPECT_EQ(target.received().size(), 1u);  // the capture only
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayFailure, ::testing::Values(
    FailureCase{"stopped_target", R"({"webhook_id":"{id}"})", true},
    FailureCase{"empty_override", R"({"webhook_id":"{id}","target_override":""})", false},
    FailureCase{"override_not_a_url", R"({"webhook_id":"{id}","target_override":"not a url"})", false},
    FailureCase{"override_unsupported_scheme", R"({"webhook_id":"{id}","target_override":"ftp://127.0.0.1/x"})",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// "@host/x" after the base URL makes the base its user name and sends to another host. Capture
// refuses such a record's target; replaying it without an override must refuse it as well.
TEST(Replay, NeverSendsToAStoredUrlWhosePathWasNotAPath) {
    asio::io_context ioc;
    FakeServer target(ioc);
    FakeServer elsewhere(ioc);
    TestServer server(ioc, target.url());
    // Appended to the base URL, this turns the base's host and port into user info, so the URL
    // names the other server.
    const std::string not_a_path = "@127.0.0.1:" + std::to_string(elsewhere.port()) + "/stolen";
    ::testing::internal::CaptureStderr();  // capture's "[FORWARD ERROR]" line
    const std::string id = capture(ioc, server, request_bytes("POST", not_a_path, "secret payload"));
    ::testing::internal::GetCapturedStderr();
    // The store still holds the concatenated URL, so only replay's path check stops the send.
    ASSERT_EQ(server.store->snapshot().front()->target_url, target.url() + not_a_path);

    const auto answer = replay(ioc, server, replay_body(id));
    EXPECT_FALSE(answer.result.success);
    EXPECT_EQ(answer.result.status_code, 502);
    EXPECT_TRUE(answer.result.response_body.starts_with("Replay connection error: ")) << answer.result.response_body;
    EXPECT_TRUE(elsewhere.received().empty());
    // Neither server got anything: the capture never forwarded, and the replay refused.
    EXPECT_TRUE(target.received().empty());

    // A URL the developer names still takes it.
    const json::object with_override{{"webhook_id", id}, {"target_override", elsewhere.url() + "/chosen"}};
    // An override bypasses the path check and sends to the URL as given.
    const auto chosen = replay(ioc, server, json::serialize(with_override));
    EXPECT_TRUE(chosen.result.success);
    ASSERT_EQ(elsewhere.received().size(), 1u);
    EXPECT_EQ(elsewhere.received()[0].target, "/chosen");
}

}  // namespace
