// parse_update_metadata on arbitrary text: never throws, refusals carry a message, and whatever it
// accepts survives a trip through JSON: the same members written out again read back the same.

#include "fuzz_check.hpp"
#include "updater/update.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto metadata = talvane::updater::parse_update_metadata(text);
    if (!metadata) {
        FUZZ_CHECK(!metadata.error().message.empty());
        return 0;
    }
    boost::json::object object;
    object["version_available"] = metadata->version_available;
    object["download_url"] = metadata->download_url;
    object["sha256"] = metadata->sha256;
    object["mandatory"] = metadata->mandatory;
    if (metadata->signature_hex) {
        object["signature_hex"] = *metadata->signature_hex;
    } else {
        object["signature_hex"] = nullptr;
    }
    const auto again = talvane::updater::parse_update_metadata(boost::json::serialize(object));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->version_available == metadata->version_available);
    FUZZ_CHECK(again->download_url == metadata->download_url);
    FUZZ_CHECK(again->sha256 == metadata->sha256);
    FUZZ_CHECK(again->mandatory == metadata->mandatory);
    FUZZ_CHECK(again->signature_hex == metadata->signature_hex);
    return 0;
}
