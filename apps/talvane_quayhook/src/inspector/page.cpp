/*
 * Renders the inspector page as one HTML string: fixed head and tail pieces, and between them one
 * row per captured record, or a single placeholder row when there are none. Each row is assembled
 * by appending fixed markup fragments with the record's values between them. Free text gets `<`
 * replaced by `&lt;`, numbers go through to_chars, and the id inside the replay button's
 * JavaScript string gets `\xHH` escaping. The body preview is cut at PREVIEW_LIMIT bytes on a
 * UTF-8 character boundary.
 */
#include "inspector/page.hpp"

#include <charconv>
#include <cstdint>

namespace talvane::quayhook {
namespace {

// Everything before the first row: head, styles, header block and the table head.
constexpr std::string_view PAGE_START = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Talvane Quayhook — Real-Time Webhook Hub & Inspector</title>
<style>
body { background: #06090e; color: #f8fafc; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif; margin: 0; padding: 24px; }
.header { display: flex; justify-content: space-between; align-items: center; border-bottom: 1px solid rgba(255,255,255,0.1); padding-bottom: 16px; margin-bottom: 24px; }
.badge { background: linear-gradient(135deg, #10b981, #06b6d4); color: #06090e; font-weight: bold; padding: 4px 10px; border-radius: 9999px; font-size: 12px; }
table { width: 100%; border-collapse: collapse; background: rgba(13, 17, 27, 0.7); border: 1px solid rgba(255,255,255,0.08); border-radius: 8px; overflow: hidden; }
th { background: rgba(255,255,255,0.03); text-align: left; padding: 12px; font-size: 13px; color: #94a3b8; border-bottom: 1px solid rgba(255,255,255,0.08); }
</style>
</head>
<body>
<div class="header">
<div>
<h1 style="margin: 0 0 6px 0; font-size: 22px; display: flex; align-items: center; gap: 12px;">⚡ Talvane Quayhook<span class="badge">LIVE INSPECTOR</span></h1>
<p style="margin: 0; color: #94a3b8; font-size: 14px;">Real-Time Stripe / Razorpay Webhook Proxy, HMAC Verifier & Replay Engine</p>
</div>
<button onclick="location.reload()" style="background: rgba(255,255,255,0.06); border: 1px solid rgba(255,255,255,0.15); color: #f8fafc; padding: 8px 16px; border-radius: 6px; cursor: pointer; font-weight: 500;">Refresh ↻</button>
</div>
<table>
<thead>
<tr><th>ID</th><th>Method & Path</th><th>Status</th><th>Signature</th><th>Latency</th><th>Payload Preview</th><th>Action</th></tr>
</thead>
<tbody>
)page";

// Everything after the last row: the replay call and the 3 s reload.
constexpr std::string_view PAGE_END = R"page(
</tbody>
</table>
<script>
async function replayWebhook(id) {
  try {
    const res = await fetch("/api/replay", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ webhook_id: id })
    });
    const data = await res.json();
    alert(`Replay Result: Status ${data.status_code} in ${data.latency_ms}ms`);
    location.reload();
  } catch (err) {
    alert(`Replay failed: ${err}`);
  }
}
// Auto-refresh every 3 seconds
setTimeout(() => location.reload(), 3000);
</script>
</body>
</html>
)page";

// Used only when the snapshot has no handles at all. A snapshot whose handles are all null yields
// a table body with no rows.
constexpr std::string_view EMPTY_ROW =
    R"(<tr><td colspan="7" style="padding: 40px; text-align: center; color: #64748b;">)"
    "No webhooks captured yet. Point Razorpay / Stripe to your Talvane Tunnel URL to inspect traffic live."
    "</td></tr>";

// The fixed pieces of a row, in order; the record's values go between them.
constexpr std::string_view ROW_ID = R"(<tr style="border-bottom: 1px solid rgba(255,255,255,0.06);">)"
                                    R"(<td style="padding: 12px; font-family: monospace; color: #06b6d4;">)";
// Row fragments are appended in declaration order. Between them go, in turn: the id, method, path,
// status colour, status number, signature badge, latency, preview, and the id again as JavaScript.
constexpr std::string_view ROW_METHOD = R"(</td><td style="padding: 12px;"><strong style="color: #f8fafc;">)";
constexpr std::string_view ROW_PATH = R"(</strong> <span style="color: #94a3b8;">)";
constexpr std::string_view ROW_STATUS = R"(</span></td><td style="padding: 12px;"><span style="color: )";
constexpr std::string_view ROW_STATUS_NUMBER = R"(; font-weight: bold;">)";
constexpr std::string_view ROW_SIGNATURE = R"(</span></td><td style="padding: 12px;">)";
constexpr std::string_view ROW_LATENCY = R"(</td><td style="padding: 12px; color: #94a3b8;">)";
constexpr std::string_view ROW_PREVIEW =
    R"( ms</td><td style="padding: 12px; font-family: monospace; font-size: 12px; color: #cbd5e1;">)";
constexpr std::string_view ROW_ACTION = R"(</td><td style="padding: 12px;"><button onclick="replayWebhook(')";
// The custom `x` delimiter is needed because this fragment itself contains `)"`, which would end a
// plain raw string early.
constexpr std::string_view ROW_END =
    R"x(')" style="background: #10b981; color: #06090e; border: none; padding: 6px 12px; border-radius: 6px; )x"
    R"(cursor: pointer; font-weight: bold; font-size: 12px;">Replay ↻</button></td></tr>)";

constexpr std::string_view BADGE_NO_SECRET =
    R"(<span style="background: rgba(148,163,184,0.1); color: #94a3b8; padding: 2px 8px; border-radius: 4px; font-size: 11px;">NO SECRET</span>)";
constexpr std::string_view BADGE_MISMATCH =
    R"(<span style="background: rgba(239,68,68,0.2); color: #ef4444; padding: 2px 8px; border-radius: 4px; font-size: 11px;">SIG MISMATCH</span>)";
// The provider name is appended between this and BADGE_VERIFIED_END, giving "VERIFIED (" name ")".
constexpr std::string_view BADGE_VERIFIED_START =
    R"(<span style="background: rgba(16,185,129,0.2); color: #10b981; padding: 2px 8px; border-radius: 4px; font-size: 11px;">VERIFIED ()";
constexpr std::string_view BADGE_VERIFIED_END = ")</span>";

constexpr std::string_view GREEN = "#10b981";
constexpr std::string_view AMBER = "#f59e0b";
constexpr std::string_view RED = "#ef4444";

// Room for one row's markup plus typical values; longer paths simply grow the text.
constexpr std::size_t ROW_RESERVE = 1536;

// Copies `text` in runs between `<` characters and writes `&lt;` for each `<`. No other character
// is changed. For example, "a<b<" becomes "a&lt;b&lt;". After the last `<`, the rest of the text
// is appended as is.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', start)) {
        out.append(text, start, lt - start);
        out.append("&lt;");
        start = lt + 1;
    }
    out.append(text, start);
}

// 20 digits hold the largest std::uint64_t, 18446744073709551615, so to_chars cannot run out of
// room here.
void append_number(std::string& out, std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The id inside a single-quoted JS string inside a double-quoted attribute. Ids are "whk_" and hex,
// which pass unchanged; anything else is written as a \xHH escape so it can never close either.
void append_js_string_content(std::string& out, std::string_view text) {
    // Bytes outside the plain set become `\x` plus two lowercase hex digits, high nibble first. A
    // single quote (0x27), for instance, becomes `\x27`. Bytes at or above 0x80 are copied
    // unchanged.
    constexpr std::string_view HEX = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || byte >= 0x80;
        if (plain) {
            out.push_back(c);
        } else {
            out.append("\\x");
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        }
    }
}

// The ranges are inclusive: 204 is green, 404 amber, and 302, 500 or 0 red.
std::string_view status_colour(std::uint16_t status) {
    if (status >= 200 && status <= 299) return GREEN;
    if (status >= 400 && status <= 499) return AMBER;
    return RED;
}

// The first PREVIEW_LIMIT bytes, cut back to a character boundary so no character is split, then "...".
void append_preview(std::string& out, std::string_view body) {
    // A body that fits is shown whole, escaped, and with no "...".
    if (body.size() <= PREVIEW_LIMIT) {
        append_escaped(out, body);
        return;
    }
    // Starting at PREVIEW_LIMIT, steps back over UTF-8 continuation bytes (10xxxxxx) until a lead
    // byte or an ASCII byte is found. That whole character is then left out. If the two bytes at
    // the limit are continuation bytes, the cut moves back two. A body made only of continuation
    // bytes reaches zero and shows just "...".
    std::size_t cut = PREVIEW_LIMIT;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    append_escaped(out, body.substr(0, cut));
    out.append("...");
}

// No verification result means no secret was configured. A result that is not valid shows the
// mismatch badge; otherwise the badge names the provider.
void append_badge(std::string& out, const std::optional<VerificationResult>& verification) {
    if (!verification) {
        out.append(BADGE_NO_SECRET);
    } else if (!verification->is_valid) {
        out.append(BADGE_MISMATCH);
    } else {
        out.append(BADGE_VERIFIED_START);
        out.append(provider_name(verification->provider));
        out.append(BADGE_VERIFIED_END);
    }
}

void append_webhook_row(std::string& out, const WebhookRecord& record) {
    // A record with no forward status renders as 0, which status_colour shows in red.
    const std::uint16_t status = record.forward_status.value_or(0);
    out.append(ROW_ID);
    append_escaped(out, record.id);
    out.append(ROW_METHOD);
    append_escaped(out, record.method);
    out.append(ROW_PATH);
    append_escaped(out, record.path);
    out.append(ROW_STATUS);
    out.append(status_colour(status));
    out.append(ROW_STATUS_NUMBER);
    append_number(out, status);
    out.append(ROW_SIGNATURE);
    append_badge(out, record.verification);
    out.append(ROW_LATENCY);
    append_number(out, record.latency_ms);
    out.append(ROW_PREVIEW);
    append_preview(out, record.body);
    out.append(ROW_ACTION);
    // The id is written a second time, here as JavaScript string content for replayWebhook('…'),
    // not with markup escaping.
    append_js_string_content(out, record.id);
    out.append(ROW_END);
}

}  // namespace

// The 16 extra bytes cover five `<` expansions (3 bytes each) before the string must grow.
std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    append_escaped(out, text);
    return out;
}

std::string render_webhook_row(const WebhookRecord& record) {
    std::string out;
    // Reserves only for method and path beyond the fixed row budget; longer ids or bodies just
    // make the string grow.
    out.reserve(ROW_RESERVE + record.method.size() + record.path.size());
    append_webhook_row(out, record);
    return out;
}

std::string render_dashboard(const std::vector<RecordHandle>& snapshot) {
    std::string page;
    // Sizes the page from the record count. With 200 records that is 200 × 1536 = 307200 bytes,
    // plus the fixed pieces.
    page.reserve(PAGE_START.size() + PAGE_END.size() + EMPTY_ROW.size() + snapshot.size() * ROW_RESERVE);
    page.append(PAGE_START);
    if (snapshot.empty()) {
        page.append(EMPTY_ROW);
    } else {
        for (const auto& record : snapshot) {
            // Null handles are skipped, not rendered.
            if (record) append_webhook_row(page, *record);
        }
    }
    page.append(PAGE_END);
    return page;
}

}  // namespace talvane::quayhook
