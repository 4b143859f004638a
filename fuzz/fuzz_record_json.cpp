// append_record_json on records built from fuzz bytes: the text is JSON that boost::json accepts,
// and every string in it reads back as the record held it.

#include "forwarder/record.hpp"
#include "fuzz_check.hpp"
#include "talvane/text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace talvane::quayhook;

namespace {

// Record texts are valid UTF-8 by the time they are stored.
std::string text_from(FuzzedDataProvider& provider) {
    // At most 256 raw bytes are taken per string, and lossy decoding makes each one valid UTF-8.
    // That is what lets the checks below compare the parsed strings for exact equality.
    return talvane::text::decode_utf8_lossy(provider.ConsumeRandomLengthString(256));
}

bool same_string(const boost::json::value& value, std::string_view expected) {
    // A member of any other JSON kind, a number or null, fails the check instead of matching.
    return value.is_string() && std::string_view(value.get_string()) == expected;
}

}  // namespace

// The order of the provider calls decides which input bytes feed which field. Reordering them
// changes what every saved input means. The body must stay last because it takes whatever remains.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    WebhookRecord record;
    // 0001-01-01 to 9999-12-31, in 100 ns ticks since 1970.
    record.timestamp = WallTime(WallTime::duration(
        provider.ConsumeIntegralInRange<std::int64_t>(-621'355'968'000'000'000, 2'534'023'007'999'999'999)));
    // Half the records, by the fuzz byte, have no forward status, which exercises the null branch
    // checked further down.
    record.forward_status = provider.ConsumeBool() ? std::optional<std::uint16_t>(provider.ConsumeIntegral<std::uint16_t>())
                                                   : std::nullopt;
    record.latency_ms = provider.ConsumeIntegral<std::uint64_t>();
    const bool verified = provider.ConsumeBool();
    // Both the flag and the count are drawn before any string, so they do not depend on how long
    // the strings turn out.
    const std::size_t header_count = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
    record.id = text_from(provider);
    record.method = text_from(provider);
    record.path = text_from(provider);
    record.query = text_from(provider);
    for (std::size_t i = 0; i < header_count; ++i) {
        std::string name = text_from(provider);
        record.headers.emplace_back(std::move(name), text_from(provider));
    }
    record.target_url = text_from(provider);
    if (verified) {
        VerificationResult v;
        // The provider comes from an integer in 0..4 cast to GatewayProvider, and its name is
        // checked against provider_name below.
        v.provider = static_cast<GatewayProvider>(provider.ConsumeIntegralInRange<int>(0, 4));
        v.is_valid = provider.ConsumeBool();
        v.expected_signature = text_from(provider);
        v.received_signature = text_from(provider);
        v.message = text_from(provider);
        record.verification = std::move(v);
    }
    record.body = talvane::text::decode_utf8_lossy(provider.ConsumeRemainingBytesAsString());

    // Wrapping the output in brackets and requiring an array of exactly one element checks that
    // append_record_json wrote a single complete value with nothing after it.
    std::string out = "[";
    append_record_json(out, record);
    out.push_back(']');
    // Parsing with an error_code turns malformed output into a FUZZ_CHECK failure instead of an
    // exception.
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(out, ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(parsed.is_array() && parsed.get_array().size() == 1);
    // as_object and at throw when the kind is wrong or a member is missing, so either case ends
    // the run as a crash.
    const auto& object = parsed.get_array()[0].as_object();
    FUZZ_CHECK(same_string(object.at("id"), record.id));
    // The timestamp is compared as the text format_timestamp gives, not as ticks.
    FUZZ_CHECK(same_string(object.at("timestamp"), format_timestamp(record.timestamp)));
    FUZZ_CHECK(same_string(object.at("method"), record.method));
    FUZZ_CHECK(same_string(object.at("path"), record.path));
    FUZZ_CHECK(same_string(object.at("query"), record.query));
    FUZZ_CHECK(same_string(object.at("body"), record.body));
    FUZZ_CHECK(same_string(object.at("target_url"), record.target_url));
    // Headers must come back as an array of [name, value] pairs, in the record's order and with
    // the same count.
    const auto& headers = object.at("headers").as_array();
    FUZZ_CHECK(headers.size() == record.headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const auto& pair = headers[i].as_array();
        FUZZ_CHECK(pair.size() == 2);
        FUZZ_CHECK(same_string(pair[0], record.headers[i].first));
        FUZZ_CHECK(same_string(pair[1], record.headers[i].second));
    }
    if (record.forward_status) {
        FUZZ_CHECK(object.at("forward_status").to_number<std::uint64_t>() == *record.forward_status);
    } else {
        FUZZ_CHECK(object.at("forward_status").is_null());
    }
    // latency_ms spans the whole uint64 range, so this holds only if large values are written as
    // exact integers.
    FUZZ_CHECK(object.at("latency_ms").to_number<std::uint64_t>() == record.latency_ms);
    // With no verification, the member must still be present, as null.
    if (const auto& v = record.verification) {
        const auto& verification = object.at("verification").as_object();
        FUZZ_CHECK(same_string(verification.at("provider"), provider_name(v->provider)));
        FUZZ_CHECK(verification.at("is_valid").as_bool() == v->is_valid);
        FUZZ_CHECK(same_string(verification.at("expected_signature"), v->expected_signature));
        FUZZ_CHECK(same_string(verification.at("received_signature"), v->received_signature));
        FUZZ_CHECK(same_string(verification.at("message"), v->message));
    } else {
        FUZZ_CHECK(object.at("verification").is_null());
    }
    return 0;
}
