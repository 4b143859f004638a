/*
 * Drives read_request over a real loopback connection and checks its outcome and the parsed
 * request, then tests find_header_terminator and declared_content_length on plain strings. Each
 * ReadCase is a client script: run_script connects a socket pair, spawns send_script to write the
 * segments one reader pass at a time, and runs the reader on the server end until it returns. The
 * outcome's variant index is mapped onto Kind, and only Request outcomes are compared field by
 * field against Expected. Limits are passed per case, so the header and body bounds can be reached
 * with inputs of a few hundred bytes.
 */
#include "inspector/reader.hpp"

#include "talvane/testing/async.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace talvane::quayhook {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using talvane::testing::run_task;
using namespace std::string_literals;

// Listed in the same order as the alternatives of ReadOutcome, so a variant index converts
// straight into a Kind; reordering either list breaks every kind check.
enum class Kind { NoRequest, Malformed, HeaderTooLarge, BodyTooLarge, Request };

Kind kind_of(const ReadOutcome& outcome) {
    return static_cast<Kind>(outcome.index());
}

// The request fields a case expects; they are compared only when the case's kind is Request.
struct Expected {
    std::string method;
    std::string path;
    std::string query;
    HeaderPairs headers;
    std::string body;
};

// What the client sends: each segment is written only after the reader has drained the one
// before, then the client closes its socket or keeps it open until the reader is done. A reader
// that waits for bytes that never come turns a kept-open case into a timeout.
struct ReadCase {
    const char* name;
    std::vector<std::string> segments;
    // Cases that end with the peer closing, such as a truncated body or a header that never ends,
    // need true; with false the socket stays open until the reader returns.
    bool close_after = false;
    Kind kind = Kind::Request;
    // Left empty for every kind but Request; the test dereferences it only for Request cases.
    std::optional<Expected> request = std::nullopt;
    ReaderLimits limits = {};
};

// Lets gtest print a failing case by its name instead of dumping its segments, some of which are
// hundreds of kilobytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

asio::awaitable<void> send_script(tcp::socket& client, tcp::socket& server, const ReadCase& script) {
    bool first = true;
    for (const auto& segment : script.segments) {
        if (!first) {
            // Loopback delivers on send; once the server side holds nothing unread, the reader has
            // taken the earlier segments in a read of their own.
            boost::system::error_code ec;
            // Polled with a post between checks so the reader, on the same io_context, gets to run
            // and drain the socket; the loop also ends when available() reports an error.
            while (server.available(ec) > 0 && !ec)
                co_await asio::post(client.get_executor(), asio::use_awaitable);
        }
        first = false;
        co_await asio::async_write(client, asio::buffer(segment), asio::use_awaitable);
    }
    // Closing only after every write means the reader sees end of stream right after the last
    // byte.
    if (script.close_after) client.close();
}

ReadOutcome run_script(const ReadCase& script) {
    asio::io_context ioc;
    // Port 0 lets the system pick a free port; connect completes against the listen backlog before
    // accept is called, so both ends exist before any coroutine runs.
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    // The writer runs detached on the same io_context; run_task drives it alongside the reader and
    // returns the reader's outcome.
    asio::co_spawn(ioc, send_script(client, server, script), asio::detached);
    return run_task(ioc, read_request(server, script.limits));
}

// Builds a request line and one X-Fill header whose total length is exactly size, without the
// blank line that ends the header; size must be at least the 28 bytes of the fixed prefix.
std::string request_with_header_block_of(std::size_t size) {
    std::string head = "POST /big HTTP/1.1\r\nX-Fill: ";
    head.append(size - head.size(), 'f');
    return head;
}

// 100,000 bytes is larger than the 65,536-byte starting buffer, so reading it needs at least one
// doubling.
const std::string BIG_BLOCK = request_with_header_block_of(100'000);
// The value the parser should return for X-Fill: everything after the first colon and space.
const std::string BIG_VALUE = BIG_BLOCK.substr(BIG_BLOCK.find(": ") + 2);
// 200,000 bytes of varied values including zero bytes, so a lost, repeated or reordered chunk
// changes the compared body.
const std::string BIG_BODY = [] {
    std::string body(200'000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 256);
    return body;
}();

// Segments split where the reader must read again: inside the terminator, across the first buffer,
// and between body parts. Worked bounds: body_at_limit declares exactly the limit of 16 and is
// read, 17 is refused, and default_body_limit declares 33,554,433, one byte over 32 MiB, so it is
// refused with the default limits. request_line_declares_length shows that the request line itself
// counts as a Content-Length line.
const ReadCase READ_CASES[] = {
    {"get_root_in_one_segment", {"GET / HTTP/1.1\r\n\r\n"}, false, Kind::Request, Expected{"GET", "/", "", {}, ""}},
    {"terminator_split_after_cr_lf_cr",
     {"GET / HTTP/1.1\r\nHost: a\r\n\r", "\n"},
     false, Kind::Request, Expected{"GET", "/", "", {{"Host", "a"}}, ""}},
    {"header_block_of_100000_bytes",
     {BIG_BLOCK + "\r\n\r\n"},
     false, Kind::Request, Expected{"POST", "/big", "", {{"X-Fill", BIG_VALUE}}, ""}},
    {"header_block_of_100000_bytes_in_pieces",
     {BIG_BLOCK.substr(0, 70'000), BIG_BLOCK.substr(70'000) + "\r\n\r\nab"},
     false, Kind::Request, Expected{"POST", "/big", "", {{"X-Fill", BIG_VALUE}}, "ab"}},
    {"waits_for_declared_body",
     {"POST /h HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "hello"},
     false, Kind::Request, Expected{"POST", "/h", "", {{"Content-Length", "5"}}, "hello"}},
    {"waits_for_body_in_several_reads",
     {"POST /h HTTP/1.1\r\nContent-Length: 6\r\n\r\na", "bc", "def"},
     false, Kind::Request, Expected{"POST", "/h", "", {{"Content-Length", "6"}}, "abcdef"}},
    {"body_larger_than_first_buffer",
     {"PUT /up HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + BIG_BODY.substr(0, 1'000), BIG_BODY.substr(1'000)},
     false, Kind::Request, Expected{"PUT", "/up", "", {{"Content-Length", "200000"}}, BIG_BODY}},
    {"lower_case_content_length_without_space",
     {"POST / HTTP/1.1\r\ncontent-length:3\r\n\r\n", "abc"},
     false, Kind::Request, Expected{"POST", "/", "", {{"content-length", "3"}}, "abc"}},
    {"capital_content_length",
     {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 3\r\n\r\n", "abc"},
     false, Kind::Request, Expected{"POST", "/", "", {{"CONTENT-LENGTH", "3"}}, "abc"}},
    {"space_before_colon_declares_nothing",
     {"POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\n"},
     false, Kind::Request, Expected{"POST", "/", "", {{"Content-Length", "3"}}, ""}},
    {"negative_length_declares_nothing",
     {"POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\n"},
     false, Kind::Request, Expected{"POST", "/", "", {{"Content-Length", "-3"}}, ""}},
    {"plus_sign_before_length",
     {"POST / HTTP/1.1\r\nContent-Length: +7\r\n\r\n", "1234567"},
     false, Kind::Request, Expected{"POST", "/", "", {{"Content-Length", "+7"}}, "1234567"}},
    {"last_content_length_wins",
     {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\n", "abc", "defghi"},
     false, Kind::Request,
     Expected{"POST", "/", "", {{"Content-Length", "3"}, {"Content-Length", "9"}}, "abcdefghi"}},
    {"peer_closes_mid_body",
     {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "abc"},
     true, Kind::Request, Expected{"POST", "/", "", {{"Content-Length", "10"}}, "abc"}},
    {"bytes_past_declared_length_are_kept",
     {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789AB"},
     false, Kind::Request, Expected{"POST", "/", "", {{"Content-Length", "10"}}, "0123456789AB"}},
    {"no_content_length_means_no_further_read",
     {"POST / HTTP/1.1\r\n\r\nextra"},
     false, Kind::Request, Expected{"POST", "/", "", {}, "extra"}},
    {"closed_without_data", {}, true, Kind::NoRequest},
    {"closed_mid_header", {"GET / HTTP/1.1\r\nHost: a\r\n"}, true, Kind::NoRequest},
    {"lone_lf_lines_never_end_the_header", {"GET / HTTP/1.1\nHost: a\n\n"}, true, Kind::NoRequest},
    {"one_token_request_line", {"GET\r\nHost: a\r\n\r\n"}, false, Kind::Malformed},
    {"empty_request_line", {"\r\n\r\n"}, false, Kind::Malformed},
    {"malformed_request_line_still_reads_body",
     {"GET\r\nContent-Length: 2\r\n\r\n", "ok"},
     false, Kind::Malformed},
    {"fourth_token_ignored",
     {"DELETE /items/4 HTTP/1.1 trailing\r\n\r\n"},
     false, Kind::Request, Expected{"DELETE", "/items/4", "", {}, ""}},
    {"header_lines_trimmed_skipped_and_kept_as_sent",
     {"post /hook HTTP/1.1\r\nX-Mixed-Case:   spaced value \t \r\nno colon here\r\nHost: localhost:4040\r\n"
      "x-dup: 1\r\nX-Dup: 2\r\n  Folded: continuation\r\n\r\n"},
     false, Kind::Request,
     Expected{"post",
              "/hook",
              "",
              {{"X-Mixed-Case", "spaced value"},
               {"Host", "localhost:4040"},
               {"x-dup", "1"},
               {"X-Dup", "2"},
               {"Folded", "continuation"}},
              ""}},
    {"invalid_utf8_becomes_replacement",
     {"GET / HTTP/1.1\r\nX-Bad: a\xFFz\r\n\r\n"},
     false, Kind::Request, Expected{"GET", "/", "", {{"X-Bad", "a\xEF\xBF\xBDz"}}, ""}},
    {"body_bytes_are_not_decoded",
     {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xFF\x00"s},
     false, Kind::Request, Expected{"POST", "/", "", {{"Content-Length", "2"}}, "\xFF\x00"s}},
    {"slash_question_mark",
     {"GET /? HTTP/1.1\r\n\r\n"},
     false, Kind::Request, Expected{"GET", "/", "", {}, ""}},
    {"second_question_mark_stays_in_query",
     {"GET /a?b=1?c=%20 HTTP/1.1\r\n\r\n"},
     false, Kind::Request, Expected{"GET", "/a", "b=1?c=%20", {}, ""}},
    {"no_break_space_separates_request_line",
     {"GET\xC2\xA0/nbsp\xC2\xA0HTTP/1.1\r\n\r\n"},
     false, Kind::Request, Expected{"GET", "/nbsp", "", {}, ""}},
    {"request_line_declares_length",
     {"Content-Length: 2\r\n\r\n", "ok"},
     false, Kind::Request, Expected{"Content-Length:", "2", "", {}, "ok"}},
    // Bounds: the reader stops instead of growing without end.
    {"header_over_limit_without_terminator",
     {std::string(200, 'a')},
     false, Kind::HeaderTooLarge, std::nullopt, ReaderLimits{100, 16}},
    {"header_over_limit_after_buffer_doubled",
     {std::string(150'000, 'a')},
     false, Kind::HeaderTooLarge, std::nullopt, ReaderLimits{100'000, 16}},
    {"header_within_limit",
     {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
     false, Kind::Request, Expected{"GET", "/", "", {{"Host", "a"}}, ""}, ReaderLimits{100, 16}},
    {"body_over_limit_is_not_read",
     {"POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n"},
     false, Kind::BodyTooLarge, std::nullopt, ReaderLimits{100, 16}},
    {"body_at_limit",
     {"POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n", "0123456789abcdef"},
     false, Kind::Request, Expected{"POST", "/", "", {{"Content-Length", "16"}}, "0123456789abcdef"},
     ReaderLimits{100, 16}},
    {"default_body_limit",
     {"POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n"},
     false, Kind::BodyTooLarge},
    {"largest_64_bit_length",
     {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n"},
     false, Kind::BodyTooLarge, std::nullopt, ReaderLimits{MAX_HEADER_BYTES, ~std::uint64_t{0}}},
    {"length_past_64_bits",
     {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"},
     false, Kind::BodyTooLarge, std::nullopt, ReaderLimits{MAX_HEADER_BYTES, ~std::uint64_t{0}}},
};

class ReadRequest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequest, ReadsScript) {
    const ReadCase& c = GetParam();
    const ReadOutcome outcome = run_script(c);
    // ASSERT stops the test on a wrong kind, so std::get below never meets another alternative and
    // c.request is set whenever it is reached.
    ASSERT_EQ(kind_of(outcome), c.kind);
    if (c.kind != Kind::Request) return;
    const auto& got = std::get<HttpRequest>(outcome);
    const Expected& want = *c.request;
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.query, want.query);
    EXPECT_EQ(got.headers, want.headers);
    EXPECT_EQ(got.body, want.body);
}

// Names each instance after its case; the names must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Scripts, ReadRequest, ::testing::ValuesIn(READ_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// 14 is the length of "GET / HTTP/1.1", where the first CR LF CR LF begins; the third input shows
// LF-only breaks do not count even when CR LF follows.
TEST(FindHeaderTerminator, FindsFirstOccurrence) {
    EXPECT_EQ(find_header_terminator("GET / HTTP/1.1\r\n\r\n"), 14u);
    EXPECT_EQ(find_header_terminator("A\r\n\r\nB\r\n\r\n"), 1u);
    EXPECT_EQ(find_header_terminator("GET / HTTP/1.1\n\n\r\n"), std::string_view::npos);
    EXPECT_EQ(find_header_terminator(""), std::string_view::npos);
}

// Each split of the terminator across two reads: the second search starts early enough.
TEST(FindHeaderTerminator, FindsTerminatorSplitAcrossReads) {
    const std::string_view whole = "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody";
    const std::size_t at = whole.find("\r\n\r\n");
    // first runs over at+1 to at+3, so the first read ends with one, two or three bytes of the
    // terminator and finds nothing; the search that resumes at first must look back far enough to
    // still find it at at.
    for (std::size_t first = at + 1; first < at + 4; ++first) {
        SCOPED_TRACE(first);
        ASSERT_EQ(find_header_terminator(whole.substr(0, first), 0), std::string_view::npos);
        EXPECT_EQ(find_header_terminator(whole, first), at);
    }
    // With previous_size = at + 3 the search starts at previous_size - 3 = at, the latest resume
    // point that still finds the match.
    EXPECT_EQ(find_header_terminator(whole, at + 3), at);
}

// A header text with the value and overflow flag declared_content_length must return for it.
struct LengthCase {
    const char* name;
    std::string text;
    std::uint64_t value;
    bool overflow = false;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

// Only a line starting exactly with the name counts, so a leading space or a space before the
// colon yields 0; the value ends at the next colon, so "8 :junk" gives 8; and the last matching
// line decides, even when it is invalid, and a valid later line clears an earlier overflow.
const LengthCase LENGTH_CASES[] = {
    {"absent", "POST / HTTP/1.1\r\nHost: a", 0},
    {"plain", "POST / HTTP/1.1\r\nContent-Length: 12", 12},
    {"lower_case_no_space", "POST / HTTP/1.1\r\ncontent-length:12", 12},
    {"capitals", "POST / HTTP/1.1\r\nCONTENT-LENGTH: 12", 12},
    {"space_before_colon", "POST / HTTP/1.1\r\nContent-Length : 12", 0},
    {"leading_space_on_line", "POST / HTTP/1.1\r\n Content-Length: 12", 0},
    {"letters", "POST / HTTP/1.1\r\nContent-Length: abc", 0},
    {"negative", "POST / HTTP/1.1\r\nContent-Length: -5", 0},
    {"lone_plus", "POST / HTTP/1.1\r\nContent-Length: +", 0},
    {"double_plus", "POST / HTTP/1.1\r\nContent-Length: ++7", 0},
    {"plus_seven", "POST / HTTP/1.1\r\nContent-Length: +7", 7},
    {"empty", "POST / HTTP/1.1\r\nContent-Length:", 0},
    {"inner_space", "POST / HTTP/1.1\r\nContent-Length: 1 2", 0},
    {"unicode_space_trimmed", "POST / HTTP/1.1\r\nContent-Length:\xC2\xA0\t 42 \xE3\x80\x80", 42},
    {"value_ends_at_next_colon", "POST / HTTP/1.1\r\nContent-Length: 8 :junk", 8},
    {"last_line_wins", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9", 9},
    {"last_line_wins_even_when_bad", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: x", 0},
    {"request_line_counts", "content-length: 5", 5},
    {"lf_only_lines", "POST / HTTP/1.1\nContent-Length: 4\nHost: a", 4},
    {"largest", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615", 18446744073709551615u},
    {"past_64_bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", 0, true},
    {"plus_past_64_bits", "POST / HTTP/1.1\r\nContent-Length: +99999999999999999999", 0, true},
    {"later_line_clears_overflow",
     "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\nContent-Length: 2", 2},
};

class DeclaredContentLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DeclaredContentLength, ParsesValue) {
    const LengthCase& c = GetParam();
    const DeclaredLength got = declared_content_length(c.text);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.overflow, c.overflow);
}

INSTANTIATE_TEST_SUITE_P(Lines, DeclaredContentLength, ::testing::ValuesIn(LENGTH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvane::quayhook
