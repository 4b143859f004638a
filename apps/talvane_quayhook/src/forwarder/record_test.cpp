/*
 * Checks the record module against fixed expectations: JSON for records, lists and replay results,
 * the timestamp format, webhook identifiers built from fixed clocks, and the replay request
 * parser. Escaping is judged by comparing output byte for byte with Boost.JSON's serializer on the
 * same texts, and ill-formed UTF-8 by comparing with the text decoded lossily first. The
 * identifier tests pass both clocks in explicitly, so every expected identifier is fixed. The
 * parser cases are table-driven and instantiated twice, once for accepted bodies with their
 * expected fields and once for bodies that must yield nothing.
 */
#include "forwarder/record.hpp"

#include "talvane/text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>


namespace talvane::quayhook {
namespace {

namespace json = boost::json;
using namespace std::chrono;
using namespace std::chrono_literals;

// A whole second with no sub-second part, so format_timestamp writes no fraction digits for it.
const WallTime NOON_2026 = sys_days{2026y / May / 17} + 12h + 34min + 56s;

// Leaves query, body and headers empty and forward_status, latency_ms and verification at their
// defaults, which the writer renders as "", [], null, 0 and null.
WebhookRecord bare_record() {
    WebhookRecord r;
    r.id = "whk_0123456789abcdef";
    r.timestamp = NOON_2026;
    r.method = "POST";
    r.path = "/hook";
    r.target_url = "http://127.0.0.1:3000/hook";
    return r;
}

std::string record_json(const WebhookRecord& r) {
    std::string out;
    append_record_json(out, r);
    return out;
}

// The same record built as a Boost.JSON tree, whose serializer sets the bar for escaping.
std::string reference_json(const WebhookRecord& r) {
    json::array headers;
    for (const auto& [name, value] : r.headers) headers.push_back(json::array{name, value});
    json::value verification;
    if (r.verification) {
        verification = json::object{};
        auto& v = verification.as_object();
        v["provider"] = provider_name(r.verification->provider);
        v["is_valid"] = r.verification->is_valid;
        v["expected_signature"] = r.verification->expected_signature;
        v["received_signature"] = r.verification->received_signature;
        v["message"] = r.verification->message;
    }
    json::object o;
    o["id"] = r.id;
    o["timestamp"] = format_timestamp(r.timestamp);
    o["method"] = r.method;
    o["path"] = r.path;
    o["query"] = r.query;
    o["headers"] = std::move(headers);
    o["body"] = r.body;
    o["target_url"] = r.target_url;
    // Mirrors the writer: a number when a status is present, JSON null otherwise.
    o["forward_status"] = r.forward_status ? json::value(*r.forward_status) : json::value(nullptr);
    o["latency_ms"] = r.latency_ms;
    o["verification"] = std::move(verification);
    // A json::object keeps members in insertion order, so the assignments above must follow the
    // writer's member order for the strings to be comparable.
    return json::serialize(o);
}

TEST(RecordJson, BareRecordHasEmptyHeadersAndNulls) {
    EXPECT_EQ(record_json(bare_record()),
              R"({"id":"whk_0123456789abcdef","timestamp":"2026-05-17T12:34:56Z","method":"POST","path":"/hook",)"
              R"("query":"","headers":[],"body":"","target_url":"http://127.0.0.1:3000/hook",)"
              R"("forward_status":null,"latency_ms":0,"verification":null})");
}

// Covers every optional part at once, plus a timestamp with a fraction and the largest latency.
TEST(RecordJson, FullRecordEscapesOnlyWhatJsonRequires) {
    auto r = bare_record();
    // Five milliseconds is a whole number of milliseconds, so the fraction comes out with three
    // digits as ".005".
    r.timestamp += 5ms;
    r.query = "a=1&b=/x";
    r.headers = {{"Content-Type", "application/json"}, {"X-Note", "say \"hi\""}, {"X-Note", "again"}};
    // Only the newline, the 0x01 control byte and the backslash need escapes; 0x7f, the two-byte é
    // and the slash pass through raw.
    r.body = "line\n\x01\x7f caf\xC3\xA9 a/b \\";
    r.forward_status = 201;
    // The largest std::uint64_t has 20 decimal digits, exactly the size of append_decimal's
    // buffer.
    r.latency_ms = 18'446'744'073'709'551'615u;
    r.verification = VerificationResult{GatewayProvider::Stripe, true, std::string(64, 'a'), std::string(64, 'a'),
                                        "Stripe signature verified successfully."};
    const auto text = record_json(r);
    EXPECT_EQ(text,
              R"({"id":"whk_0123456789abcdef","timestamp":"2026-05-17T12:34:56.005Z","method":"POST","path":"/hook",)"
              R"("query":"a=1&b=/x","headers":[["Content-Type","application/json"],["X-Note","say \"hi\""],)"
              R"(["X-Note","again"]],"body":"line\n\u0001)"
              "\x7f caf\xC3\xA9"
              R"( a/b \\","target_url":"http://127.0.0.1:3000/hook","forward_status":201,)"
              R"("latency_ms":18446744073709551615,"verification":{"provider":"Stripe","is_valid":true,)"
              R"("expected_signature":")" + std::string(64, 'a') + R"(","received_signature":")" +
                  std::string(64, 'a') + R"(","message":"Stripe signature verified successfully."}})");
    EXPECT_EQ(text, reference_json(r));
}

TEST(RecordJson, ProviderNames) {
    const std::pair<GatewayProvider, const char*> names[] = {{GatewayProvider::Razorpay, "Razorpay"},
                                                             {GatewayProvider::Stripe, "Stripe"},
                                                             {GatewayProvider::Shopify, "Shopify"},
                                                             {GatewayProvider::GitHub, "GitHub"},
                                                             {GatewayProvider::Generic, "Generic"}};
    for (const auto& [provider, name] : names) {
        auto r = bare_record();
        r.verification = VerificationResult{provider, false, "", "", ""};
        // Searches for a substring, so only the provider name and the false verdict are checked,
        // not the whole document.
        EXPECT_NE(record_json(r).find(std::string(R"("verification":{"provider":")") + name + R"(","is_valid":false)"),
                  std::string::npos)
            << name;
    }
}

// Every text goes through one escaper; each string here must come out exactly as Boost.JSON writes it.
TEST(RecordJson, EscapingMatchesBoostJsonByteForByte) {
    // Holds all 32 control characters, both quotation mark and backslash, and every printable
    // byte, so each branch of the escaper meets Boost's choice for that byte.
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
    // Thousands of plain bytes keep the eight-byte loop busy before a quotation mark and a
    // trailing control byte force the slow path.
    const std::string long_run = std::string(5000, 'x') + "\"" + std::string(3000, 'y') + "\x1f";
    const std::string texts[] = {
        "",
        every_ascii,
        long_run,
        "\"\\\"\\",                                            // escapes back to back
        "\n",                                                  // escape alone
        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",    // 2, 3 and 4 byte sequences, U+FFFD
        "\xE2\x80\xA8\xE2\x80\xA9",                            // U+2028 and U+2029 stay raw
        "\xF4\x8F\xBF\xBF end \xED\x9F\xBF \xEE\x80\x80",      // U+10FFFF, U+D7FF, U+E000
        "tab\there\x0b\x0c\r\x08\x7f</script>",
        "1234567\xC3\xA9" "89abcdef\"",                        // sequence across an eight-byte boundary
        "1234567\"12345678\n1234567",                           // specials at the ends of words
        std::string(1000, '\x01') + "end",                      // output six times the input
        std::string(999, '"') + "\xF0\x9F\x98\x80" + std::string(20, '\\'),
    };
    for (const auto& text : texts) {
        ReplayResult result;
        result.response_body = text;
        EXPECT_EQ(replay_result_json(result),
                  R"({"success":false,"status_code":0,"latency_ms":0,"response_body":)" + json::serialize(text) + "}")
            << testing::PrintToString(text);
    }
}

// Record texts are valid UTF-8 already; should a stray byte slip through, the document must stay valid.
TEST(RecordJson, IllFormedUtf8IsReplacedNotPassedThrough) {
    const std::string texts[] = {
        "a\xFF" "b",
        "\"\xFF\n",
        "cut \xE2\x82",            // truncated sequence at the end
        "\xED\xA0\x80 surrogate",  // encoded surrogate
        "\xC0\xAF overlong",
        "\xF4\x90\x80\x80 too high",
        "ok \xC3\xA9 then \x80 then \xC3\xA9",
        std::string(500, '\n') + "\xFF" + std::string(500, '\n'),
    };
    for (const auto& text : texts) {
        ReplayResult result;
        result.response_body = text;
        const auto out = replay_result_json(result);
        EXPECT_TRUE(talvane::text::is_valid_utf8(out)) << testing::PrintToString(text);
        // The expected contents are the lossy decoding of the whole text, so the valid prefix
        // written directly and the decoded remainder must join up to the same result.
        EXPECT_EQ(out, R"({"success":false,"status_code":0,"latency_ms":0,"response_body":)" +
                           json::serialize(talvane::text::decode_utf8_lossy(text)) + "}")
            << testing::PrintToString(text);
    }
}

TEST(RecordJson, ListIsRecordsInGivenOrder) {
    EXPECT_EQ(webhook_list_json({}), "[]");
    auto first = bare_record();
    first.id = "whk_first";
    auto second = bare_record();
    second.id = "whk_second";
    second.headers = {{"A", "b"}};
    // Handed over in reverse order to show the list keeps the vector's order rather than sorting
    // by identifier.
    const std::vector<RecordHandle> records = {std::make_shared<const WebhookRecord>(second),
                                               std::make_shared<const WebhookRecord>(first)};
    EXPECT_EQ(webhook_list_json(records), "[" + record_json(second) + "," + record_json(first) + "]");
    // Parsing the list back confirms the commas and brackets form a valid array.
    EXPECT_TRUE(json::parse(webhook_list_json(records)).is_array());
}

TEST(RecordJson, ReplayResult) {
    EXPECT_EQ(replay_result_json({true, 201, 17, "{\"ok\":true}"}),
              R"({"success":true,"status_code":201,"latency_ms":17,"response_body":"{\"ok\":true}"})");
    EXPECT_EQ(replay_result_json({false, 404, 0, "Webhook not found"}),
              R"({"success":false,"status_code":404,"latency_ms":0,"response_body":"Webhook not found"})");
}

TEST(Timestamp, FractionDigitsFollowTheSubSecondPart) {
    // Nanoseconds are floored to 100 ns ticks first, because WallTime cannot hold finer values.
    const auto plus_ns = [](std::int64_t ns) { return NOON_2026 + floor<WallTime::duration>(nanoseconds(ns)); };
    const std::pair<WallTime, const char*> cases[] = {
        {plus_ns(0), "2026-05-17T12:34:56Z"},
        {plus_ns(5'000'000), "2026-05-17T12:34:56.005Z"},
        {plus_ns(120'000'000), "2026-05-17T12:34:56.120Z"},
        {plus_ns(123'000), "2026-05-17T12:34:56.000123Z"},
        {plus_ns(123'400), "2026-05-17T12:34:56.000123400Z"},
        {plus_ns(100), "2026-05-17T12:34:56.000000100Z"},
        {plus_ns(999'999'900), "2026-05-17T12:34:56.999999900Z"},
        {WallTime{}, "1970-01-01T00:00:00Z"},
        {WallTime{} - WallTime::duration(1), "1969-12-31T23:59:59.999999900Z"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
        {sys_days{999y / January / 2}, "0999-01-02T00:00:00Z"},
    };
    for (const auto& [instant, text] : cases) EXPECT_EQ(format_timestamp(instant), text);
}

TEST(Timestamp, WallNowIsWithinTheSystemClock) {
    // Floored to the same 100 ns grain so that the comparison with wall_now is not thrown off by
    // the sub-tick remainder.
    const auto before = floor<WallTime::duration>(system_clock::now());
    const auto now = wall_now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, system_clock::now());
}

TEST(WebhookId, MixesWallClockAndElapsedTime) {
    // The capture start is a fixed steady instant; each case's now is measured against it.
    const steady_clock::time_point start{1h};
    // A negative tick count keeps the low half at ID_CLOCK_FALLBACK, 42, which is 2a in hex,
    // padded to 12 digits.
    const auto before_1970 = system_clock::time_point{} - 1s;
    const auto in_2026 = sys_days{2026y / May / 17} + 12h + 34min + 56s + 789'012'300ns;
    struct Case {
        const char* name;
        steady_clock::time_point now;
        system_clock::time_point wall;
        const char* id;
    };
    const Case cases[] = {
        {"before 1970, nothing elapsed", start, before_1970, "whk_00000000002a"},
        {"before 1970, 5 ns elapsed", start + 5ns, before_1970, "whk_00000000002f"},
        {"clock behind the start counts as 0", start - 1ms, before_1970, "whk_00000000002a"},
        {"epoch itself", start, system_clock::time_point{}, "whk_000000000000"},
        {"2026", start + 987'654'321ns, in_2026, "whk_18b05a71a028d7fd"},
        {"wall read at 100 ns", start + 987'654'321ns, in_2026 + 45ns, "whk_18b05a71a028d7fd"},
    };
    for (const auto& c : cases) EXPECT_EQ(make_webhook_id(start, c.now, c.wall), c.id) << c.name;
}

TEST(WebhookId, FromTheRealClocks) {
    const auto id = make_webhook_id(steady_clock::now());
    ASSERT_EQ(id.size(), 20u) << id;  // 16 hex digits from mid-2006 on
    EXPECT_TRUE(id.starts_with("whk_")) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
}

// An empty expected means the parser must return nothing for this body.
struct ParseCase {
    const char* name;
    std::string body;
    std::optional<ReplayRequest> expected;
};
// Lets test output show the case name instead of dumping the whole struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

std::optional<ReplayRequest> request(std::string id, std::optional<std::string> target = std::nullopt) {
    return ReplayRequest{std::move(id), std::move(target)};
}

// Long enough that the parser hands the decoded text over in several parts.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

class ParseReplayRequest : public testing::TestWithParam<ParseCase> {};

// Compares presence first; the fields are only checked when both sides hold a request.
TEST_P(ParseReplayRequest, Parses) {
    const auto& c = GetParam();
    const auto parsed = parse_replay_request(c.body);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) return;
    EXPECT_EQ(parsed->webhook_id, c.expected->webhook_id);
    EXPECT_EQ(parsed->target_override, c.expected->target_override);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseReplayRequest,
    testing::Values(
        ParseCase{"id_and_override", R"({"webhook_id":"whk_1","target_override":"http://127.0.0.1:9000/x"})",
                  request("whk_1", "http://127.0.0.1:9000/x")},
        ParseCase{"override_first", R"({"target_override":"http://t/","webhook_id":"whk_1"})",
                  request("whk_1", "http://t/")},
        ParseCase{"id_only", R"({"webhook_id":"whk_1"})", request("whk_1")},
        ParseCase{"null_override", R"({"webhook_id":"whk_1","target_override":null})", request("whk_1")},
        ParseCase{"empty_id", R"({"webhook_id":""})", request("")},
        ParseCase{"extra_array_member", R"({"x":[1,{"webhook_id":5},[]],"webhook_id":"a"})", request("a")},
        ParseCase{"extra_object_member", R"({"webhook_id":"a","meta":{"k":{"target_override":1},"k":[true]}})",
                  request("a")},
        ParseCase{"extra_scalar_members", R"({"n":-1.5e3,"u":18446744073709551615,"b":false,"z":null,"s":"x","webhook_id":"a"})",
                  request("a")},
        ParseCase{"array_with_null", R"(["whk_1",null])", request("whk_1")},
        ParseCase{"array_with_override", R"(["whk_1","http://t/"])", request("whk_1", "http://t/")},
        ParseCase{"whitespace_around", " \t\r\n{ \"webhook_id\" : \"a\" }\n\t ", request("a")},
        ParseCase{"escapes_decoded", R"({"webhook_id":"wh\u006B_\"\\\/\ud83d\ude00\u00e9\n"})",
                  request("whk_\"\\/\xF0\x9F\x98\x80\xC3\xA9\n")},
        ParseCase{"escaped_key", R"({"webhook\u005fid":"a"})", request("a")},
        ParseCase{"long_escaped_id", R"({"webhook_id":")" + repeat("ab\\n", 3000) + R"("})",
                  request(repeat("ab\n", 3000))}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseReplayRequest,
    testing::Values(
        ParseCase{"empty_body", "", std::nullopt}, ParseCase{"only_whitespace", " \n ", std::nullopt},
        ParseCase{"empty_object", "{}", std::nullopt},
        ParseCase{"missing_id", R"({"target_override":"http://t/"})", std::nullopt},
        ParseCase{"number_id", R"({"webhook_id":5})", std::nullopt},
        ParseCase{"null_id", R"({"webhook_id":null})", std::nullopt},
        ParseCase{"bool_id", R"({"webhook_id":true})", std::nullopt},
        ParseCase{"array_id", R"({"webhook_id":["a"]})", std::nullopt},
        ParseCase{"object_id", R"({"webhook_id":{}})", std::nullopt},
        ParseCase{"number_override", R"({"webhook_id":"a","target_override":5})", std::nullopt},
        ParseCase{"object_override", R"({"webhook_id":"a","target_override":{}})", std::nullopt},
        ParseCase{"duplicate_id", R"({"webhook_id":"a","webhook_id":"a"})", std::nullopt},
        ParseCase{"duplicate_id_escaped", R"({"webhook_id":"a","webhook\u005fid":"b"})", std::nullopt},
        ParseCase{"duplicate_override", R"({"webhook_id":"a","target_override":null,"target_override":"x"})",
                  std::nullopt},
        ParseCase{"duplicate_other_member", R"({"x":1,"webhook_id":"a","x":2})", std::nullopt},
        ParseCase{"trailing_garbage", R"({"webhook_id":"a"}x)", std::nullopt},
        ParseCase{"second_document", R"({"webhook_id":"a"} {})", std::nullopt},
        ParseCase{"trailing_comma", R"({"webhook_id":"a",})", std::nullopt},
        ParseCase{"comment", R"({"webhook_id":"a"/*c*/})", std::nullopt},
        ParseCase{"unterminated", R"({"webhook_id":"a")", std::nullopt},
        ParseCase{"non_json_whitespace", "\v{\"webhook_id\":\"a\"}", std::nullopt},
        ParseCase{"nbsp_after", "{\"webhook_id\":\"a\"}\xC2\xA0", std::nullopt},
        ParseCase{"invalid_utf8_in_id", "{\"webhook_id\":\"\xFF\"}", std::nullopt},
        ParseCase{"lone_surrogate", R"({"webhook_id":"\ud800"})", std::nullopt},
        ParseCase{"string_document", R"("whk_1")", std::nullopt}, ParseCase{"null_document", "null", std::nullopt},
        ParseCase{"number_document", "42", std::nullopt},
        ParseCase{"one_element_array", R"(["whk_1"])", std::nullopt},
        ParseCase{"three_element_array", R"(["whk_1",null,null])", std::nullopt},
        ParseCase{"empty_array", "[]", std::nullopt},
        ParseCase{"array_number_id", "[5,null]", std::nullopt},
        ParseCase{"array_number_override", R"(["a",5])", std::nullopt},
        ParseCase{"array_nested_id", R"([["a"],null])", std::nullopt},
        ParseCase{"array_object_override", R"(["a",{}])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvane::quayhook
