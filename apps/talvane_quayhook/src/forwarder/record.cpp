#include "forwarder/record.hpp"

#include "talvane/text.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <unordered_set>

namespace talvane::quayhook {

std::string_view provider_name(GatewayProvider provider) noexcept {
    switch (provider) {
    case GatewayProvider::Razorpay: return "Razorpay";
    case GatewayProvider::Stripe: return "Stripe";
    case GatewayProvider::Shopify: return "Shopify";
    case GatewayProvider::GitHub: return "GitHub";
    case GatewayProvider::Generic: break;
    }
    return "Generic";
}

// ---------------------------------------------------------------------------------------------
// Identifier and timestamp

namespace {

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// Lower-case hex of `value`, at least `min_digits` long.
void append_hex(std::string& out, std::uint64_t value, int min_digits) {
    char buffer[16];
    int n = 0;
    do {
        buffer[15 - n++] = HEX_DIGITS[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (; n < min_digits; ++n) buffer[15 - n] = '0';
    out.append(buffer + 16 - n, static_cast<std::size_t>(n));
}

void append_decimal(std::string& out, std::uint64_t value) {
    char buffer[20];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// `value` in decimal, left-padded with zeros to `width` digits.
void append_padded(std::string& out, std::uint64_t value, int width) {
    char buffer[20];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    for (auto n = result.ptr - buffer; n < width; ++n) out.push_back('0');
    out.append(buffer, result.ptr);
}

}  // namespace

std::string make_webhook_id(std::chrono::steady_clock::time_point capture_start) {
    return make_webhook_id(capture_start, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
}

std::string make_webhook_id(std::chrono::steady_clock::time_point capture_start,
                            std::chrono::steady_clock::time_point now,
                            std::chrono::system_clock::time_point wall) {
    using std::chrono::nanoseconds;
    const std::uint64_t elapsed =
        now > capture_start ? static_cast<std::uint64_t>(std::chrono::duration_cast<nanoseconds>(now - capture_start).count())
                            : 0;

    // The wall clock in nanoseconds needs more than 64 bits after 2554 (reachable where the system clock
    // counts 100 ns ticks), so the value is kept as two 64-bit halves: ticks * 100 = high:low.
    std::uint64_t high = 0;
    std::uint64_t low = ID_CLOCK_FALLBACK;
    const auto ticks = std::chrono::floor<WallTime::duration>(wall.time_since_epoch()).count();
    if (ticks >= 0) {
        const auto t = static_cast<std::uint64_t>(ticks);
        const std::uint64_t upper = (t >> 32) * 100;         // below 2^39
        const std::uint64_t lower = (t & 0xFFFF'FFFFu) * 100;  // below 2^39
        low = t * 100;
        high = (upper + (lower >> 32)) >> 32;
    }
    low ^= elapsed;  // elapsed fits in 64 bits, so the high half is untouched

    std::string id = "whk_";
    if (high != 0) {
        append_hex(id, high, 1);
        append_hex(id, low, 16);
    } else {
        append_hex(id, low, 12);
    }
    return id;
}

WallTime wall_now() noexcept {
    return std::chrono::floor<WallTime::duration>(std::chrono::system_clock::now());
}

std::string format_timestamp(WallTime instant) {
    using namespace std::chrono;
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const std::int64_t ticks = (instant - day).count();  // 100 ns since midnight
    const std::int64_t seconds = ticks / 10'000'000;
    const std::int64_t nanos = ticks % 10'000'000 * 100;

    std::string out;
    out.reserve(32);
    const int year = static_cast<int>(date.year());
    if (year < 0) out.push_back('-');
    append_padded(out, static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(date.day()), 2);
    out.push_back('T');
    append_padded(out, static_cast<std::uint64_t>(seconds / 3600), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(seconds / 60 % 60), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(seconds % 60), 2);
    if (nanos != 0) {
        out.push_back('.');
        if (nanos % 1'000'000 == 0) {
            append_padded(out, static_cast<std::uint64_t>(nanos / 1'000'000), 3);
        } else if (nanos % 1'000 == 0) {
            append_padded(out, static_cast<std::uint64_t>(nanos / 1'000), 6);
        } else {
            append_padded(out, static_cast<std::uint64_t>(nanos), 9);
        }
    }
    out.push_back('Z');
    return out;
}

// ---------------------------------------------------------------------------------------------
// JSON writing

namespace {

// Bytes that go into a JSON string as they are: printable ASCII except the quotation mark and the
// backslash. Everything else takes the slow path (an escape, or a check of a multi-byte sequence).
constexpr std::array<bool, 256> PLAIN_BYTE = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// The high bit of each byte of `word` that is below 0x20, a quotation mark, a backslash or 0x80 and
// above (the has-zero-byte test). A borrow can mark a byte above a marked one by mistake, but never one
// below, so the lowest mark is exact.
constexpr std::uint64_t attention_mask(std::uint64_t word) noexcept {
    constexpr std::uint64_t ONES = 0x0101'0101'0101'0101u;
    constexpr std::uint64_t HIGHS = 0x8080'8080'8080'8080u;
    const std::uint64_t quote = word ^ (ONES * '"');
    const std::uint64_t backslash = word ^ (ONES * '\\');
    return (((word - ONES * 0x20) & ~word) | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | word) &
           HIGHS;
}

// Number of bytes, in memory order, before the first one marked in a non-zero `mask`.
int plain_prefix(std::uint64_t mask) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        return std::countr_zero(mask) / 8;
    } else {
        return std::countl_zero(mask) / 8;
    }
}

// Length of the well-formed UTF-8 sequence at `p` (lead byte 0x80 or above), or 0 when it is ill-formed.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char lead = p[0];
    const auto avail = static_cast<std::size_t>(end - p);
    const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (avail < 3) return 0;
        const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;  // no overlongs
        const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (avail < 4) return 0;
        const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;  // no overlongs
        const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

// The second character of the two-character escapes, 0 for bytes written as \u00xx.
constexpr std::array<char, 0x60> SHORT_ESCAPE = [] {
    std::array<char, 0x60> escapes{};
    escapes['"'] = '"';
    escapes['\\'] = '\\';
    escapes['\b'] = 'b';
    escapes['\t'] = 't';
    escapes['\n'] = 'n';
    escapes['\f'] = 'f';
    escapes['\r'] = 'r';
    return escapes;
}();

// Writes the escape of `c` (a control character, quotation mark or backslash) at `dst`; returns its length.
std::size_t write_escape(char* dst, unsigned char c) noexcept {
    dst[0] = '\\';
    if (const char e = SHORT_ESCAPE[c]; e != 0) {
        dst[1] = e;
        return 2;
    }
    dst[1] = 'u';
    dst[2] = '0';
    dst[3] = '0';
    dst[4] = HEX_DIGITS[c >> 4];
    dst[5] = HEX_DIGITS[c & 0xF];
    return 6;
}

// The inside of a JSON string, written straight into `out`'s buffer eight bytes at a time up to the next
// byte that needs a look: webhook bodies are mostly JSON, full of quotation marks, and a call per escape
// would dominate. Record texts are valid UTF-8 already, but should an ill-formed sequence turn up, the
// rest of the text is decoded with replacement so that the document stays valid UTF-8.
void append_string_contents(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    // Invariant: between `dst` and `limit` there is room for the rest of the text unescaped.
    const std::size_t start = out.size();
    out.resize(start + text.size() + text.size() / 8 + 16);
    char* dst = out.data() + start;
    char* limit = out.data() + out.size();
    for (;;) {
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            std::memcpy(dst, &word, 8);  // bytes from the first special one on are written again below
            const std::uint64_t mask = attention_mask(word);
            if (mask != 0) {
                const int plain = plain_prefix(mask);
                p += plain;
                dst += plain;
                break;
            }
            p += 8;
            dst += 8;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (PLAIN_BYTE[c]) {  // only in the last few bytes
            *dst++ = static_cast<char>(c);
            ++p;
        } else if (c < 0x80) {
            const auto rest = static_cast<std::size_t>(end - p) - 1;  // after this byte
            if (static_cast<std::size_t>(limit - dst) < rest + 6) {
                const auto at = static_cast<std::size_t>(dst - out.data());
                out.resize(at + rest + 6 + rest / 8 + 16);
                dst = out.data() + at;
                limit = out.data() + out.size();
            }
            dst += write_escape(dst, c);
            ++p;
        } else if (const auto n = utf8_sequence_length(p, end); n != 0) {
            std::memcpy(dst, p, n);
            p += n;
            dst += n;
        } else {
            out.resize(static_cast<std::size_t>(dst - out.data()));
            append_string_contents(out, text::decode_utf8_lossy({reinterpret_cast<const char*>(p),
                                                                 static_cast<std::size_t>(end - p)}));
            return;
        }
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
}

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    append_string_contents(out, text);
    out.push_back('"');
}

// A little more than the unescaped size of the record's JSON, so that most records need one allocation.
std::size_t estimated_json_size(const WebhookRecord& r) {
    std::size_t size = 320 + r.id.size() + r.method.size() + r.path.size() + r.query.size() + r.body.size() +
                       r.target_url.size();
    for (const auto& [name, value] : r.headers) size += name.size() + value.size() + 8;
    if (r.verification) {
        size += 200 + r.verification->expected_signature.size() + r.verification->received_signature.size() +
                r.verification->message.size();
    }
    return size + size / 16;
}

}  // namespace

void append_record_json(std::string& out, const WebhookRecord& record) {
    out.append("{\"id\":");
    append_string(out, record.id);
    out.append(",\"timestamp\":\"");
    out.append(format_timestamp(record.timestamp));
    out.append("\",\"method\":");
    append_string(out, record.method);
    out.append(",\"path\":");
    append_string(out, record.path);
    out.append(",\"query\":");
    append_string(out, record.query);
    out.append(",\"headers\":[");
    bool first = true;
    for (const auto& [name, value] : record.headers) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        append_string(out, name);
        out.push_back(',');
        append_string(out, value);
        out.push_back(']');
    }
    out.append("],\"body\":");
    append_string(out, record.body);
    out.append(",\"target_url\":");
    append_string(out, record.target_url);
    out.append(",\"forward_status\":");
    if (record.forward_status) {
        append_decimal(out, *record.forward_status);
    } else {
        out.append("null");
    }
    out.append(",\"latency_ms\":");
    append_decimal(out, record.latency_ms);
    out.append(",\"verification\":");
    if (const auto& v = record.verification) {
        out.append("{\"provider\":\"");
        out.append(provider_name(v->provider));
        out.append(v->is_valid ? "\",\"is_valid\":true" : "\",\"is_valid\":false");
        out.append(",\"expected_signature\":");
        append_string(out, v->expected_signature);
        out.append(",\"received_signature\":");
        append_string(out, v->received_signature);
        out.append(",\"message\":");
        append_string(out, v->message);
        out.push_back('}');
    } else {
        out.append("null");
    }
    out.push_back('}');
}

std::string webhook_list_json(const std::vector<RecordHandle>& records) {
    std::size_t size = 2;
    for (const auto& record : records) size += estimated_json_size(*record) + 1;
    std::string out;
    out.reserve(size);
    out.push_back('[');
    bool first = true;
    for (const auto& record : records) {
        if (!first) out.push_back(',');
        first = false;
        append_record_json(out, *record);
    }
    out.push_back(']');
    return out;
}

std::string replay_result_json(const ReplayResult& result) {
    std::string out;
    out.reserve(96 + result.response_body.size() + result.response_body.size() / 16);
    out.append(result.success ? "{\"success\":true" : "{\"success\":false");
    out.append(",\"status_code\":");
    append_decimal(out, result.status_code);
    out.append(",\"latency_ms\":");
    append_decimal(out, result.latency_ms);
    out.append(",\"response_body\":");
    append_string(out, result.response_body);
    out.push_back('}');
    return out;
}

// ---------------------------------------------------------------------------------------------
// Replay request parsing

namespace {

namespace json = boost::json;

// Receives the parser's events and keeps only what a replay request needs. Working on events rather
// than on a json::object lets it see a member named twice, which an object would silently collapse,
// and skips unknown members without building them.
class ReplayRequestHandler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) {
        if (depth_ == 0) {
            top_ = Top::Object;
        } else if (depth_ == 1 && !start_value(true)) {
            return reject(ec);
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code& ec) {
        --depth_;
        if (depth_ == 0 && !id_) return reject(ec);
        return true;
    }

    bool on_array_begin(json::error_code& ec) {
        if (depth_ == 0) {
            top_ = Top::Array;
        } else if (depth_ == 1 && !start_value(true)) {
            return reject(ec);
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t size, json::error_code& ec) {
        --depth_;
        if (depth_ == 0 && size != 2) return reject(ec);
        return true;
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
        if (depth_ != 1) return true;
        key_.append(part.data(), part.size());
        if (!seen_keys_.insert(key_).second) return reject(ec);
        slot_ = key_ == "webhook_id" ? Slot::Id : key_ == "target_override" ? Slot::Override : Slot::Skip;
        key_.clear();
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
        if (!scalar_part(ec)) return false;
        if (depth_ == 1 && slot_ != Slot::Skip) text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
        if (!scalar_end(ec)) return false;
        if (depth_ != 1 || slot_ == Slot::Skip) return true;
        text_.append(part.data(), part.size());
        if (slot_ == Slot::Id) {
            id_ = std::move(text_);
        } else {
            override_ = std::move(text_);
        }
        text_.clear();
        return true;
    }

    bool on_number_part(json::string_view, json::error_code& ec) { return scalar_part(ec) && plain_scalar(ec); }
    bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return number_end(ec); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return number_end(ec); }
    bool on_double(double, json::string_view, json::error_code& ec) { return number_end(ec); }
    bool on_bool(bool, json::error_code& ec) { return scalar_end(ec) && plain_scalar(ec); }
    bool on_null(json::error_code& ec) {
        if (!scalar_end(ec)) return false;
        if (depth_ == 1 && slot_ == Slot::Id) return reject(ec);
        return true;  // null override: the same as none
    }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    [[nodiscard]] std::optional<ReplayRequest> take() {
        if (!id_) return std::nullopt;
        return ReplayRequest{std::move(*id_), std::move(override_)};
    }

private:
    enum class Top { None, Object, Array };
    enum class Slot { Skip, Id, Override };  // what the current value inside the top container is for

    static bool reject(json::error_code& ec) {
        ec = json::make_error_code(json::error::syntax);
        return false;
    }

    // A value begins inside the top container; false when it cannot be accepted there. In the array form
    // the position decides the slot; in the object form the member's key already did.
    bool start_value(bool container) {
        if (top_ == Top::Array) {
            if (index_ >= 2) return false;
            slot_ = index_++ == 0 ? Slot::Id : Slot::Override;
        }
        return !(container && slot_ != Slot::Skip);
    }

    // Strings and numbers may come in parts; the first part begins the value, the last ends it.
    bool scalar_part(json::error_code& ec) {
        if (depth_ == 0) return reject(ec);  // the document itself is a scalar
        if (!in_scalar_) {
            in_scalar_ = true;
            if (depth_ == 1 && !start_value(false)) return reject(ec);
        }
        return true;
    }
    bool scalar_end(json::error_code& ec) {
        if (!scalar_part(ec)) return false;
        in_scalar_ = false;
        return true;
    }
    bool number_end(json::error_code& ec) { return scalar_end(ec) && plain_scalar(ec); }

    // Numbers and booleans fit neither the identifier nor the override.
    bool plain_scalar(json::error_code& ec) {
        if (depth_ == 1 && slot_ != Slot::Skip) return reject(ec);
        return true;
    }

    Top top_ = Top::None;
    std::size_t depth_ = 0;  // containers open around the current event
    std::size_t index_ = 0;  // elements seen in the array form
    Slot slot_ = Slot::Skip;
    bool in_scalar_ = false;
    std::string key_;
    std::string text_;
    std::unordered_set<std::string> seen_keys_;
    std::optional<std::string> id_;
    std::optional<std::string> override_;
};

}  // namespace

std::optional<ReplayRequest> parse_replay_request(std::string_view body) {
    // Strict JSON: no comments, no trailing commas, no invalid UTF-8. Members we skip may nest as
    // deep as they like: the parser keeps its own stack instead of recursing.
    json::parse_options options;
    options.max_depth = std::numeric_limits<std::size_t>::max();
    json::basic_parser<ReplayRequestHandler> parser{options};
    json::error_code ec;
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec || used != body.size() || !parser.done()) return std::nullopt;
    return parser.handler().take();
}

}  // namespace talvane::quayhook
