/*
 * Tests that pin down the inspector page's HTML: a golden row, the dashboard's fixed parts in
 * order, the embedded script, payload previews cut to at most 80 bytes without splitting a UTF-8
 * character, escaping of request text, and the status colours and signature badges. Every case
 * starts from one sample record, changes only the fields it examines, and renders it. Small
 * helpers wrap records into snapshot handles and cut out the text between two markers, so
 * assertions can compare just the table body, the script or the preview cell.
 */
#include "inspector/page.hpp"

#include "talvane/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace talvane::quayhook {
namespace {

// The baseline every test mutates; the query "token=hidden" exists so a test can prove the query
// never reaches the page.
WebhookRecord sample_record() {
    WebhookRecord record;
    record.id = "whk_0123456789abcdef";
    record.method = "POST";
    record.path = "/webhooks/stripe";
    record.query = "token=hidden";
    record.body = R"({"ok":true})";
    record.target_url = "http://127.0.0.1:3000/webhooks/stripe";
    record.forward_status = 200;
    record.latency_ms = 12;
    return record;
}

// Wraps a record in a shared pointer to const, as the dashboard's snapshot holds them.
RecordHandle handle(WebhookRecord record) { return std::make_shared<const WebhookRecord>(std::move(record)); }

// A sample record differing only in its body, for the preview cases.
WebhookRecord with_body(std::string body) {
    auto record = sample_record();
    record.body = std::move(body);
    return record;
}

// The text between `open` and the next `close` after it; empty when `open` is missing.
std::string between(const std::string& text, std::string_view open, std::string_view close) {
    // If `close` is absent, find returns npos and the length npos - from makes substr take the
    // rest. Example: text "a<b>c</b>", open "<b>", close "</b>" gives start 1, from 4, close at 5,
    // length 1, result "c".
    const auto start = text.find(open);
    if (start == std::string::npos) return {};
    const auto from = start + open.size();
    return text.substr(from, text.find(close, from) - from);
}

// The markers include the newlines around the rows, so the result holds only the concatenated
// rows.
std::string table_body(const std::string& page) { return between(page, "<tbody>\n", "\n</tbody>"); }

std::string preview_of(const WebhookRecord& record) {
    // The preview cell is the one whose opening tag ends with this colour, so the result is the
    // rendered preview alone.
    return between(render_webhook_row(record), "color: #cbd5e1;\">", "</td>");
}

TEST(RenderWebhookRow, MatchesTheGoldenRow) {
    auto record = sample_record();
    // A valid Stripe verdict, so the signature cell of the golden row reads VERIFIED (Stripe).
    record.verification = VerificationResult{GatewayProvider::Stripe, true, std::string(64, 'a'), std::string(64, 'a'), ""};
    // Adjacent raw literals joined into one row; the pieces with the x delimiter are needed
    // because their text contains `)"`, which would end an ordinary raw literal.
    const std::string expected =
        R"(<tr style="border-bottom: 1px solid rgba(255,255,255,0.06);">)"
        R"(<td style="padding: 12px; font-family: monospace; color: #06b6d4;">whk_0123456789abcdef</td>)"
        R"(<td style="padding: 12px;"><strong style="color: #f8fafc;">POST</strong> <span style="color: #94a3b8;">/webhooks/stripe</span></td>)"
        R"(<td style="padding: 12px;"><span style="color: #10b981; font-weight: bold;">200</span></td>)"
        R"(<td style="padding: 12px;"><span style="background: rgba(16,185,129,0.2); color: #10b981; padding: 2px 8px; border-radius: 4px; font-size: 11px;">VERIFIED (Stripe)</span></td>)"
        R"(<td style="padding: 12px; color: #94a3b8;">12 ms</td>)"
        R"(<td style="padding: 12px; font-family: monospace; font-size: 12px; color: #cbd5e1;">{"ok":true}</td>)"
        R"x(<td style="padding: 12px;"><button onclick="replayWebhook('whk_0123456789abcdef')" )x"
        R"(style="background: #10b981; color: #06090e; border: none; padding: 6px 12px; border-radius: 6px; cursor: pointer; font-weight: bold; font-size: 12px;">Replay ↻</button></td></tr>)";
    // Exact equality: any change to a style, colour or cell order of the row fails here first.
    EXPECT_EQ(render_webhook_row(record), expected);
}

// With nothing captured the body is one placeholder row; its colspan of 7 matches the seven header
// columns.
TEST(RenderDashboard, EmptyStoreShowsOneRowSpanningSevenColumns) {
    EXPECT_EQ(table_body(render_dashboard({})),
              R"(<tr><td colspan="7" style="padding: 40px; text-align: center; color: #64748b;">)"
              "No webhooks captured yet. Point Razorpay / Stripe to your Talvane Tunnel URL to inspect traffic live."
              "</td></tr>");
}

TEST(RenderDashboard, RowsFollowSnapshotOrderJoinedWithNothing) {
    auto a = sample_record(), b = sample_record(), c = sample_record();
    a.id = "whk_00000000000a";
    b.id = "whk_00000000000b";
    c.id = "whk_00000000000c";
    // The store hands out newest first: captured A, B, C shows C, B, A.
    const std::string page = render_dashboard({handle(c), handle(b), handle(a)});
    // Rows appear in exactly the snapshot's order, with no separator between them.
    EXPECT_EQ(table_body(page), render_webhook_row(c) + render_webhook_row(b) + render_webhook_row(a));
    // Once any row exists the placeholder text must be gone.
    EXPECT_EQ(page.find("No webhooks captured yet"), std::string::npos);
}

TEST(RenderDashboard, PageHasItsPartsInOrder) {
    const std::string page = render_dashboard({handle(sample_record())});
    const std::vector<std::string_view> parts = {
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n",
        R"(<meta charset="UTF-8">)",
        R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)",
        "<title>Talvane Quayhook — Real-Time Webhook Hub & Inspector</title>",
        "<style>\n",
        R"(body { background: #06090e; color: #f8fafc; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif; margin: 0; padding: 24px; })",
        ".header { display: flex; justify-content: space-between; align-items: center; border-bottom: 1px solid rgba(255,255,255,0.1); padding-bottom: 16px; margin-bottom: 24px; }",
        ".badge { background: linear-gradient(135deg, #10b981, #06b6d4); color: #06090e; font-weight: bold; padding: 4px 10px; border-radius: 9999px; font-size: 12px; }",
        "table { width: 100%; border-collapse: collapse; background: rgba(13, 17, 27, 0.7); border: 1px solid rgba(255,255,255,0.08); border-radius: 8px; overflow: hidden; }",
        "th { background: rgba(255,255,255,0.03); text-align: left; padding: 12px; font-size: 13px; color: #94a3b8; border-bottom: 1px solid rgba(255,255,255,0.08); }",
        "</style>\n</head>\n<body>\n",
        R"(<div class="header">)",
        R"(<h1 style="margin: 0 0 6px 0; font-size: 22px; display: flex; align-items: center; gap: 12px;">⚡ Talvane Quayhook<span class="badge">LIVE INSPECTOR</span></h1>)",
        R"(<p style="margin: 0; color: #94a3b8; font-size: 14px;">Real-Time Stripe / Razorpay Webhook Proxy, HMAC Verifier & Replay Engine</p>)",
        R"x(<button onclick="location.reload()" style="background: rgba(255,255,255,0.06); border: 1px solid rgba(255,255,255,0.15); color: #f8fafc; padding: 8px 16px; border-radius: 6px; cursor: pointer; font-weight: 500;">Refresh ↻</button>)x",
        "<table>\n<thead>\n<tr><th>ID</th><th>Method & Path</th><th>Status</th><th>Signature</th><th>Latency</th>"
        "<th>Payload Preview</th><th>Action</th></tr>\n</thead>\n<tbody>\n",
        "whk_0123456789abcdef",
        "</tbody>\n</table>\n<script>",
        "</script>\n</body>\n</html>\n",
    };
    // Each search starts after the previous match, so the parts must appear in this order and may
    // not overlap.
    std::size_t at = 0;
    for (const auto part : parts) {
        const auto found = page.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
        at = found + part.size();
    }
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_TRUE(page.ends_with("</html>\n"));
    // Exactly one style element, one script, one table.
    for (const std::string_view tag : {"<style>", "<script>", "<table>", "<tbody>"}) {
        std::size_t count = 0;
        for (auto pos = page.find(tag); pos != std::string::npos; pos = page.find(tag, pos + 1)) ++count;
        EXPECT_EQ(count, 1u) << tag;
    }
}

TEST(RenderDashboard, ScriptReplaysAndReloads) {
    // Checks the whole script: replay posts the id as JSON to /api/replay, alerts the returned
    // status and latency, then reloads; a timer reloads the page after 3000 ms.
    EXPECT_EQ(between(render_dashboard({}), "<script>\n", "</script>"),
              "async function replayWebhook(id) {\n"
              "  try {\n"
              "    const res = await fetch(\"/api/replay\", {\n"
              "      method: \"POST\",\n"
              "      headers: { \"Content-Type\": \"application/json\" },\n"
              "      body: JSON.stringify({ webhook_id: id })\n"
              "    });\n"
              "    const data = await res.json();\n"
              "    alert(`Replay Result: Status ${data.status_code} in ${data.latency_ms}ms`);\n"
              "    location.reload();\n"
              "  } catch (err) {\n"
              "    alert(`Replay failed: ${err}`);\n"
              "  }\n"
              "}\n"
              "// Auto-refresh every 3 seconds\n"
              "setTimeout(() => location.reload(), 3000);\n");
}

// One preview case: a body and the exact text expected in the preview cell.
struct PreviewCase {
    const char* name;
    std::string body;
    std::string preview;
};
// Gives gtest the case name instead of a byte dump when a case fails.
void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }

class PayloadPreview : public testing::TestWithParam<PreviewCase> {};

TEST_P(PayloadPreview, ShowsAtMostEightyBytes) {
    const auto record = with_body(GetParam().body);
    EXPECT_EQ(preview_of(record), GetParam().preview);
    // The whole row must stay valid UTF-8, not just the preview.
    EXPECT_TRUE(talvane::text::is_valid_utf8(render_webhook_row(record)));
}

// Lengths just below and at PREVIEW_LIMIT.
const std::string A78(78, 'a'), A79(79, 'a'), A80(80, 'a');

// Worked cuts: 79 'a' + "é" is 81 bytes, and a cut at 80 would split "é", so 79 bytes plus "..."
// remain; 76 'a' + a four-byte emoji ends exactly at 80, so the emoji stays and "..." follows the
// extra "b". A body of exactly 80 bytes gets no "...".
INSTANTIATE_TEST_SUITE_P(Cases, PayloadPreview, testing::Values(
    PreviewCase{"empty", "", ""},
    PreviewCase{"exactly_80", A80, A80},
    PreviewCase{"81_ascii", A80 + "b", A80 + "..."},
    PreviewCase{"exactly_80_ending_in_two_byte", A78 + "é", A78 + "é"},
    PreviewCase{"two_byte_ends_at_80", A78 + "é" + "b", A78 + "é..."},
    PreviewCase{"two_byte_straddles_80", A79 + "é", A79 + "..."},
    PreviewCase{"three_byte_straddles_80", A78 + "€", A78 + "..."},
    PreviewCase{"four_byte_straddles_80", std::string(77, 'a') + "😀", std::string(77, 'a') + "..."},
    PreviewCase{"four_byte_ends_at_80", std::string(76, 'a') + "😀" + "b", std::string(76, 'a') + "😀..."},
    // The limit counts the body's bytes; escaping happens after the cut.
    PreviewCase{"escaped_after_cut", std::string(81, '<'), [] {
                    // The expected text for 81 "<": 80 survive the cut, each becomes four bytes,
                    // and "..." follows, 323 bytes in all.
                    std::string s;
                    for (int i = 0; i < 80; ++i) s += "&lt;";
                    return s + "...";
                }()},
    PreviewCase{"tag_shown_as_text", "<b>hi</b> &amp; \"q\" 'q'\n>", "&lt;b>hi&lt;/b> &amp; \"q\" 'q'\n>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every prefix from 70 to 82, followed by the character and ten "b", yields a body of at least 82
// bytes, so each case must be cut and end in "...".
TEST(PayloadPreview, NeverSplitsACharacterWhereverItFalls) {
    for (const std::string ch : {"é", "€", "😀"}) {
        for (std::size_t prefix = 70; prefix <= 82; ++prefix) {
            const std::string body = std::string(prefix, 'a') + ch + std::string(10, 'b');
            const std::string preview = preview_of(with_body(body));
            ASSERT_TRUE(preview.ends_with("...")) << ch << " after " << prefix;
            const std::string shown = preview.substr(0, preview.size() - 3);
            // The text shown before "..." must be an unaltered prefix of the body.
            EXPECT_TRUE(body.starts_with(shown)) << ch << " after " << prefix;
            EXPECT_TRUE(talvane::text::is_valid_utf8(shown)) << ch << " after " << prefix;
            EXPECT_LE(shown.size(), PREVIEW_LIMIT);
            // Rules out cutting back too far: only the character that straddles byte 80 may be
            // dropped. Example: prefix 79 with "€" shows 79 bytes, and 79 + 3 > 80.
            EXPECT_GT(shown.size() + ch.size(), PREVIEW_LIMIT) << "cut back further than the split character";
        }
    }
}

TEST(EscapeMarkup, ReplacesOnlyLessThan) {
    // Only "<" changes, so "&" is not re-escaped: "&amp;" and "&lt;" in the input pass through
    // unchanged, as do quotes, ">" and line endings.
    EXPECT_EQ(escape_markup("<script>alert(1)</script>"), "&lt;script>alert(1)&lt;/script>");
    EXPECT_EQ(escape_markup("&amp; &lt; \"x\" 'y' > \r\n"), "&amp; &lt; \"x\" 'y' > \r\n");
    EXPECT_EQ(escape_markup("<<"), "&lt;&lt;");
    EXPECT_EQ(escape_markup(""), "");
    EXPECT_EQ(escape_markup("plain é"), "plain é");
}

TEST(RenderWebhookRow, TextFromTheRequestCannotAddMarkup) {
    auto hostile = sample_record();
    hostile.method = "<script>X";
    hostile.path = "/<img src=x onerror=alert(1)>\"'";
    hostile.body = "</td><script>alert('x')</script>";
    const std::string row = render_webhook_row(hostile);
    // Method and path are escaped but kept inside their own elements.
    EXPECT_NE(row.find("<strong style=\"color: #f8fafc;\">&lt;script>X</strong>"), std::string::npos);
    EXPECT_NE(row.find("<span style=\"color: #94a3b8;\">/&lt;img src=x onerror=alert(1)>\"'</span>"), std::string::npos);
    EXPECT_NE(row.find("&lt;/td>&lt;script>alert('x')&lt;/script>"), std::string::npos);
    // Every "<" in the row belongs to the row's own markup.
    const auto tags = [](const std::string& text) { return std::count(text.begin(), text.end(), '<'); };
    EXPECT_EQ(tags(row), tags(render_webhook_row(sample_record())));
    // The record's query must not appear anywhere in the row.
    EXPECT_EQ(row.find("token=hidden"), std::string::npos) << "the query is not shown";
}

// Ids are made by the system, but the Replay button still cannot be broken out of by one.
TEST(RenderWebhookRow, ReplayButtonQuotesTheId) {
    auto record = sample_record();
    record.id = "whk_x');alert(\"1\");('&<";
    const std::string row = render_webhook_row(record);
    EXPECT_EQ(between(row, "onclick=\"", "\""),
              R"(replayWebhook('whk_x\x27\x29\x3balert\x28\x221\x22\x29\x3b\x28\x27\x26\x3c'))");
    // The ID cell uses only markup escaping: quotes and "&" stay, "<" becomes "&lt;".
    EXPECT_NE(row.find("color: #06b6d4;\">whk_x');alert(\"1\");('&&lt;</td>"), std::string::npos);
}

struct StatusCase {
    const char* name;
    // An absent status is rendered as 0.
    std::optional<std::uint16_t> status;
    std::string shown;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusCell : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusCell, ColoursByClass) {
    auto record = sample_record();
    record.forward_status = GetParam().status;
    EXPECT_NE(render_webhook_row(record).find(GetParam().shown), std::string::npos) << render_webhook_row(record);
}

// Builds the expected status markup from a colour and the printed number.
std::string status_span(std::string_view colour, std::string_view number) {
    return "<span style=\"color: " + std::string(colour) + "; font-weight: bold;\">" + std::string(number) + "</span>";
}

// Only 200 to 299 are green and 400 to 499 amber; 1xx, 3xx, 5xx, 65535 and an absent status are
// all red.
INSTANTIATE_TEST_SUITE_P(Cases, StatusCell, testing::Values(
    StatusCase{"ok_204_green", 204, status_span("#10b981", "204")},
    StatusCase{"ok_200_green", 200, status_span("#10b981", "200")},
    StatusCase{"ok_299_green", 299, status_span("#10b981", "299")},
    StatusCase{"info_199_red", 199, status_span("#ef4444", "199")},
    StatusCase{"redirect_300_red", 300, status_span("#ef4444", "300")},
    StatusCase{"redirect_302_red", 302, status_span("#ef4444", "302")},
    StatusCase{"client_400_amber", 400, status_span("#f59e0b", "400")},
    StatusCase{"client_404_amber", 404, status_span("#f59e0b", "404")},
    StatusCase{"client_499_amber", 499, status_span("#f59e0b", "499")},
    StatusCase{"server_500_red", 500, status_span("#ef4444", "500")},
    StatusCase{"server_502_red", 502, status_span("#ef4444", "502")},
    StatusCase{"max_red", 65535, status_span("#ef4444", "65535")},
    StatusCase{"absent_zero_red", std::nullopt, status_span("#ef4444", "0")}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadgeCase {
    const char* name;
    // No verification result means no secret was configured for the request.
    std::optional<VerificationResult> verification;
    std::string badge;
};
void PrintTo(const BadgeCase& c, std::ostream* os) { *os << c.name; }

class SignatureBadge : public testing::TestWithParam<BadgeCase> {};

TEST_P(SignatureBadge, ShowsTheVerdict) {
    auto record = sample_record();
    record.verification = GetParam().verification;
    EXPECT_NE(render_webhook_row(record).find(R"(<td style="padding: 12px;">)" + GetParam().badge + "</td>"),
              std::string::npos)
        << render_webhook_row(record);
}

// A verdict for the given provider; the second string is empty when the verdict is not valid.
VerificationResult verdict(GatewayProvider provider, bool valid) {
    return VerificationResult{provider, valid, std::string(64, '0'), valid ? std::string(64, '0') : "", "m"};
}

// The style tail shared by every badge, including the closing of the opening tag.
const std::string BADGE_STYLE = "padding: 2px 8px; border-radius: 4px; font-size: 11px;\">";
std::string verified(std::string_view name) {
    return "<span style=\"background: rgba(16,185,129,0.2); color: #10b981; " + BADGE_STYLE + "VERIFIED (" +
           std::string(name) + ")</span>";
}

// Absent gives NO SECRET, invalid gives SIG MISMATCH, and valid gives VERIFIED with the provider's
// display name.
INSTANTIATE_TEST_SUITE_P(Cases, SignatureBadge, testing::Values(
    BadgeCase{"no_secret", std::nullopt,
              "<span style=\"background: rgba(148,163,184,0.1); color: #94a3b8; " + BADGE_STYLE + "NO SECRET</span>"},
    BadgeCase{"mismatch", verdict(GatewayProvider::Stripe, false),
              "<span style=\"background: rgba(239,68,68,0.2); color: #ef4444; " + BADGE_STYLE + "SIG MISMATCH</span>"},
    BadgeCase{"stripe", verdict(GatewayProvider::Stripe, true), verified("Stripe")},
    BadgeCase{"razorpay", verdict(GatewayProvider::Razorpay, true), verified("Razorpay")},
    BadgeCase{"shopify", verdict(GatewayProvider::Shopify, true), verified("Shopify")},
    BadgeCase{"github", verdict(GatewayProvider::GitHub, true), verified("GitHub")},
    BadgeCase{"generic", verdict(GatewayProvider::Generic, true), verified("Generic")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderWebhookRow, LatencyInWholeMilliseconds) {
    auto record = sample_record();
    record.latency_ms = 0;
    EXPECT_NE(render_webhook_row(record).find("color: #94a3b8;\">0 ms</td>"), std::string::npos);
    // The largest 64-bit value is printed in full decimal, with no rounding or unit change.
    record.latency_ms = 18446744073709551615u;
    EXPECT_NE(render_webhook_row(record).find("color: #94a3b8;\">18446744073709551615 ms</td>"), std::string::npos);
}

TEST(RenderDashboard, FullStoreIsValidUtf8AndHoldsEveryRow) {
    std::vector<RecordHandle> snapshot;
    for (int i = 0; i < 200; ++i) {
        auto record = sample_record();
        // Ids are zero-padded to twelve digits, e.g. 7 becomes "whk_000000000007".
        record.id = "whk_" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
        record.path = "/hook/ü/" + std::to_string(i);
        // Each body is 0 to 4 "x" plus 30 "€", 90 to 94 bytes, so every preview is cut, mostly
        // inside a "€". Example: with no "x", the cut falls at 78 bytes after 26 of them.
        record.body = std::string(static_cast<std::size_t>(i % 5), 'x');
        for (int k = 0; k < 30; ++k) record.body += "€";
        snapshot.push_back(handle(std::move(record)));
    }
    const std::string page = render_dashboard(snapshot);
    EXPECT_TRUE(talvane::text::is_valid_utf8(page));
    std::size_t rows = 0;
    // Counts only styled rows; the header row and the placeholder start with a bare "<tr>".
    for (auto pos = page.find("<tr style="); pos != std::string::npos; pos = page.find("<tr style=", pos + 1)) ++rows;
    EXPECT_EQ(rows, 200u);
}

}  // namespace
}  // namespace talvane::quayhook
