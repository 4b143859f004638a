// parse_replay_request on arbitrary bodies: whatever it accepts has a webhook_id (and an override,
// when there is one) that is valid UTF-8, and the same request serialised as JSON parses back to it.

#include "forwarder/record.hpp"
#include "fuzz_check.hpp"
#include "talvane/text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace talvane::quayhook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto request = parse_replay_request(body);
    if (!request) return 0;
    FUZZ_CHECK(talvane::text::is_valid_utf8(request->webhook_id));
    if (request->target_override) FUZZ_CHECK(talvane::text::is_valid_utf8(*request->target_override));

    boost::json::object object;
    object["webhook_id"] = request->webhook_id;
    if (request->target_override) object["target_override"] = *request->target_override;
    const auto again = parse_replay_request(boost::json::serialize(object));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->webhook_id == request->webhook_id);
    FUZZ_CHECK(again->target_override == request->target_override);
    return 0;
}
