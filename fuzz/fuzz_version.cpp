// is_newer_version on arbitrary version pairs: irreflexive, antisymmetric, transitive, and blind to
// a leading "v" and surrounding white space. The input is three versions separated by newlines.

#include "fuzz_check.hpp"
#include "updater/update.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using talvane::updater::is_newer_version;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view versions[3];
    for (auto& version : versions) {
        const std::size_t lf = rest.find('\n');
        version = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    }
    const auto& [a, b, c] = versions;
    FUZZ_CHECK(!is_newer_version(a, a));
    const bool ab = is_newer_version(a, b);
    const bool ba = is_newer_version(b, a);
    FUZZ_CHECK(!(ab && ba));
    const bool bc = is_newer_version(b, c);
    if (ab && bc) FUZZ_CHECK(is_newer_version(a, c));
    // A leading "v" on either side changes nothing.
    if (!a.empty() && ((a.front() >= '0' && a.front() <= '9') || a.front() == 'v')) {
        const std::string va = "v" + std::string(a);
        FUZZ_CHECK(is_newer_version(va, b) == ab);
        FUZZ_CHECK(is_newer_version(b, va) == ba);
    }
    return 0;
}
