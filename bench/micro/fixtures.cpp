/*
 * Builds the inputs the micro-benchmarks share: a JSON payment event padded to an exact byte
 * count, UTF-8 text heavy in multibyte characters, and the headers and raw request text a Stripe
 * sender would produce for a body. The fixed TIMESTAMP and BENCH_SECRET make every signature the
 * same for the same body. webhook_record ties these together: it builds the body and its headers,
 * runs them through verify_signature, and stores the result in an immutable shared record.
 */
#include "fixtures.hpp"

#include "verifier.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

namespace talvane::quayhook::bench {

namespace {
constexpr std::string_view EVENT_HEAD =
    R"({"id":"evt_1PbEnchMarkQuayhook","object":"event","type":"payment_intent.succeeded",)"
    R"("data":{"object":{"id":"pi_3PbEnchMark","amount":2000,"currency":"usd","description":")";
constexpr std::string_view EVENT_TAIL = R"("}}})";
constexpr std::string_view TIMESTAMP = "1765843200";
}  // namespace

std::string json_body(std::size_t size) {
    // The head and tail alone must fit, so any size below their sum is rejected rather than
    // truncating the JSON.
    if (size < EVENT_HEAD.size() + EVENT_TAIL.size()) throw std::invalid_argument("json_body: size too small");
    std::string body(EVENT_HEAD);
    const std::string_view filler = "Order 1042 for 2 items, shipped to Lisbon. ";
    while (body.size() + EVENT_TAIL.size() < size)
        body.push_back(filler[(body.size() - EVENT_HEAD.size()) % filler.size()]);
    body.append(EVENT_TAIL);
    return body;
}

std::string multibyte_text(std::size_t size) {
    // 12 bytes per round: "caf" "é" (2) "ab" "€" (3) "x " = 3+2+2+3+2.
    const std::string_view round = "caf\xC3\xA9"
                                   "ab\xE2\x82\xAC"
                                   "x ";
    std::string text;
    text.reserve(size);
    while (text.size() + round.size() <= size) text.append(round);
    text.append(size - text.size(), 'z');
    return text;
}

std::string stripe_signature(std::string_view body) {
    // The signed payload is the timestamp, a '.', then the body. The HMAC of that under
    // BENCH_SECRET becomes the v1 value.
    std::string payload(TIMESTAMP);
    payload.push_back('.');
    payload.append(body);
    return "t=" + std::string(TIMESTAMP) + ",v1=" + hmac_hex(BENCH_SECRET, payload);
}

HeaderPairs webhook_headers(std::string_view body) {
    return {
        {"Host", "127.0.0.1:4040"},
        {"User-Agent", "Stripe/1.0 (+https://stripe.com/docs/webhooks)"},
        {"Accept", "*/*; q=0.5, application/xml"},
        {"Cache-Control", "no-cache"},
        {"Content-Type", "application/json; charset=utf-8"},
        {"Stripe-Signature", stripe_signature(body)},
        {"Content-Length", std::to_string(body.size())},
        {"Connection", "close"},
    };
}

std::string webhook_request_text(std::string_view body) {
    std::string text = "POST /webhooks/stripe HTTP/1.1\r\n";
    // Headers go out in webhook_headers order, and Content-Length there is body.size(), so the
    // head always matches the body that follows.
    for (const auto& [name, value] : webhook_headers(body)) text += name + ": " + value + "\r\n";
    text += "\r\n";
    text.append(body);
    return text;
}

RecordHandle webhook_record(std::size_t body_size) {
    // The time is taken before the body and the HMAC are built, and this value is what
    // make_webhook_id receives.
    const auto start = std::chrono::steady_clock::now();
    const std::string body = json_body(body_size);
    auto headers = webhook_headers(body);
    auto verification = verify_signature(headers, body, BENCH_SECRET);
    // A fixture that fails its own verification would make every benchmark built on it measure the
    // failure path, so it throws instead.
    if (!verification.is_valid) throw std::logic_error("webhook_record: the fixture's signature does not verify");
    // The headers are moved only after verify_signature has read them. The body is copied because
    // `body` is const.
    return std::make_shared<const WebhookRecord>(WebhookRecord{
        .id = make_webhook_id(start),
        .timestamp = wall_now(),
        .method = "POST",
        .path = "/webhooks/stripe",
        .query = "",
        .headers = std::move(headers),
        .body = body,
        .target_url = "http://127.0.0.1:3000/webhooks/stripe",
        .forward_status = 200,
        .latency_ms = 3,
        .verification = std::move(verification),
    });
}

std::vector<RecordHandle> webhook_records(std::size_t count, std::size_t body_size) {
    std::vector<RecordHandle> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) records.push_back(webhook_record(body_size));
    return records;
}

}  // namespace talvane::quayhook::bench
