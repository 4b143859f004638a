/*
 * Handles one captured webhook from start to finish. It verifies the signature when a secret is
 * configured and rebuilds the method, URL and headers for the target. It then forwards the request
 * through the shared HTTP client, stores a record, and returns the target's status and body. The
 * helpers above capture_webhook are pure functions that it calls in turn. The store is written
 * only after the forward has finished or failed, so a stored record always carries a final status.
 * A request target that is not a path is never sent and takes the same 502 branch as a network
 * failure.
 */
#include "forwarder/capture.hpp"

#include "forwarder/record.hpp"
#include "talvane/console.hpp"
#include "talvane/text.hpp"
#include "verifier.hpp"

#include <array>
#include <chrono>
#include <unordered_map>

namespace talvane::quayhook {

namespace {

// RFC 9110 token characters.
constexpr std::array<bool, 256> TOKEN_CHARS = [] {
    // The table is built at compile time and value-initialised, so every byte not listed is false.
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool is_token(std::string_view name) noexcept {
    // An empty name is never a token, so a pair with no name is dropped.
    if (name.empty()) return false;
    for (const char c : name)
        if (!TOKEN_CHARS[static_cast<unsigned char>(c)]) return false;
    return true;
}

// Tab, or printable bytes other than DEL; bytes from 0x80 up pass.
bool is_sendable_value(std::string_view value) noexcept {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // CR and LF are refused, so a value can never end its header line and start another one.
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = text::ascii_lower(c);
    return out;
}

}  // namespace

bool is_forwardable_path(std::string_view path) noexcept { return path.empty() || path.front() == '/'; }

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) noexcept {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A negative span would wrap around when cast to unsigned, so it reports 0 instead.
    if (elapsed.count() < 0) return 0;
    // duration_cast truncates, so 1999.9 ms reports 1999.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string_view forward_method(std::string_view method) noexcept {
    // The listed spelling is returned, so "post" or "gEt" go out upper-cased, while HEAD and
    // OPTIONS become POST.
    for (const std::string_view known : {"GET", "PUT", "PATCH", "DELETE", "POST"})
        if (text::iequals_ascii(method, known)) return known;
    return "POST";
}

std::string build_target_url(std::string_view base, std::string_view path, std::string_view query) {
    std::string url;
    // The extra byte is for the "?".
    url.reserve(base.size() + path.size() + query.size() + 1);
    url += base;
    // The path is appended as received; whether the result may be sent is decided separately by
    // is_forwardable_path.
    url += path;
    if (!query.empty()) {
        url += '?';
        url += query;
    }
    return url;
}

http::HeaderList build_forward_headers(const HeaderPairs& headers) {
    http::HeaderList out;
    out.reserve(headers.size());
    // Lower-cased name -> index in `out`; a linear scan is cheaper for the usual handful of headers.
    std::unordered_map<std::string, std::size_t> index;
    // Above 16 headers the map keeps the pass linear: 50,000 pairs over 20,000 names stay fast.
    const bool use_index = headers.size() > 16;
    for (const auto& [name, value] : headers) {
        // The client sets Host and Content-Length for its own connection to the target, so the
        // sender's values are not copied.
        if (text::iequals_ascii(name, "host") || text::iequals_ascii(name, "content-length")) continue;
        if (!is_token(name) || !is_sendable_value(value)) continue;
        std::size_t* existing = nullptr;
        // `found` lives outside the loop so that `existing` can point at it, which gives both
        // branches a single pointer to test.
        std::size_t found = 0;
        if (use_index) {
            const auto it = index.find(lower_ascii(name));
            if (it != index.end()) existing = &it->second;
        } else {
            for (std::size_t i = 0; i < out.size(); ++i)
                if (text::iequals_ascii(out[i].first, name)) {
                    found = i;
                    existing = &found;
                    break;
                }
        }
        if (existing != nullptr) {
            // Replacing in place keeps the first position but takes the later name spelling and
            // value: X-Dup followed by x-dup leaves "x-dup: second".
            out[*existing] = {name, value};
        } else {
            if (use_index) index.emplace(lower_ascii(name), out.size());
            out.emplace_back(name, value);
        }
    }
    return out;
}

boost::asio::awaitable<CaptureOutcome> capture_webhook(HttpRequest request, std::shared_ptr<const AppState> state) {
    const auto start = std::chrono::steady_clock::now();
    // The id is derived from the start time taken above.
    std::string id = make_webhook_id(start);
    std::optional<VerificationResult> verification;
    // An empty secret is still present, so it is still checked.
    if (state->secret) verification = verify_signature(request.headers, request.body, *state->secret);

    std::string target_url = build_target_url(state->target_url, request.path, request.query);
    // The record keeps the text form; the target gets the bytes as received.
    std::string body_text = text::decode_utf8_lossy(request.body);
    http::OutboundRequest outbound{std::string(forward_method(request.method)), target_url,
                                   build_forward_headers(request.headers), std::move(request.body)};

    CaptureOutcome outcome;
    std::uint64_t latency_ms = 0;
    // The response starts as the NOT_A_PATH failure. A path that fails is_forwardable_path
    // therefore skips the send and takes the 502 branch below.
    Result<http::Response> response = Error{std::string(NOT_A_PATH)};
    if (is_forwardable_path(request.path)) response = co_await state->http_client->send(std::move(outbound));
    // Latency stops at the response head: a slowly streaming target still shows its time to first byte.
    latency_ms = whole_ms_since(start);
    if (response) {
        outcome.status = response->head.status;
        auto body = co_await response->body->read_all();
        // If reading the body fails, the status is kept and the body stays empty.
        if (body) outcome.body = std::move(*body);
    } else {
        // The sender gets the unescaped text; only the console copy is escaped.
        std::string message = "Failed to forward to target " + target_url + ": " + response.error().message;
        // The path is the sender's: through the tunnel anyone may send one full of terminal controls.
        console::err_line("[FORWARD ERROR] " + text::escape_controls(message));
        outcome.status = 502;
        outcome.body = std::move(message);
    }

    auto record = std::make_shared<const WebhookRecord>(WebhookRecord{
        std::move(id),
        wall_now(),
        std::move(request.method),
        std::move(request.path),
        std::move(request.query),
        std::move(request.headers),
        std::move(body_text),
        text::decode_utf8_lossy(target_url),
        outcome.status,
        latency_ms,
        std::move(verification),
    });
    // The record is inserted only after forwarding, so a slow target's record appears only once
    // the target answers or times out.
    state->store->insert(std::move(record));
    co_return outcome;
}

}  // namespace talvane::quayhook
