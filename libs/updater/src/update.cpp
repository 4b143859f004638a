/*
 * Reads the JSON update record, compares version texts, hashes bytes with SHA-256, checks Ed25519
 * signatures and decides which download URLs may be fetched. The functions share no state.
 * parse_update_metadata gives the record and is_newer_version decides whether its version beats
 * the running one. verify_update_signature checks a signature against a key given as hex; the
 * tests apply it to the sha256_hex text of the build. The feed location comes from the environment
 * or, when that is unset, from a URL fixed at build time.
 */
#include "updater/update.hpp"

#include "talvane/text.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#ifndef QUAYHOOK_UPDATE_FEED_URL
#error "QUAYHOOK_UPDATE_FEED_URL must be defined by the build"
#endif

namespace talvane::updater {

namespace json = boost::json;
namespace urls = boost::urls;

namespace {

// The number pieces of a version text; pieces that are not plain unsigned numbers are dropped.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
    // Trims surrounding white space, then drops every leading lower-case v, so "vv1.2" reads as
    // "1.2"; an upper-case V stays and spoils the first piece.
    std::string_view rest = text::trim_space(version);
    while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
    std::vector<std::uint64_t> numbers;
    for (;;) {
        const auto dot = rest.find('.');
        // A piece is kept only if text::parse_u64 takes it; as the tests expect, "1.2.0-beta"
        // gives 1 and 2, the empty piece of "1..1" is skipped, giving 1 and 1, and a piece past
        // the 64-bit range is dropped.
        if (const auto number = text::parse_u64(rest.substr(0, dot))) numbers.push_back(*number);
        // Checked after the piece is read, so the text after the final dot, or the whole text when
        // there is no dot, is still parsed.
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return numbers;
}

// Fails with a message naming the member when it is absent or not a JSON string; otherwise the
// text is copied out of the document into the result.
Result<std::string> required_string(const json::object& object, std::string_view name) {
    const auto* value = object.if_contains(name);
    if (value == nullptr) return Error{"update record lacks \"" + std::string(name) + "\""};
    if (!value->is_string()) return Error{"update record member \"" + std::string(name) + "\" is not a string"};
    return Result<std::string>(boost::system::in_place_value, value->get_string());
}

}  // namespace

Result<UpdateMetadata> parse_update_metadata(std::string_view json_text) {
    boost::system::error_code ec;
    const json::value document = json::parse(json_text, ec);
    // Any syntax error, including empty text or an unclosed object, ends here with the parser's
    // own message.
    if (ec) return Error{"update record is not valid JSON: " + ec.message()};
    const auto* object = document.if_object();
    if (object == nullptr) return Error{"update record is not a JSON object"};

    UpdateMetadata metadata;
    // The three required members are all read before any is stored, and the first one missing or
    // mistyped is the error returned; their text is kept verbatim, with no trimming or case
    // change.
    auto version = required_string(*object, "version_available");
    if (!version) return version.error();
    auto url = required_string(*object, "download_url");
    if (!url) return url.error();
    auto digest = required_string(*object, "sha256");
    if (!digest) return digest.error();
    metadata.version_available = std::move(*version);
    metadata.download_url = std::move(*url);
    metadata.sha256 = std::move(*digest);

    // An absent "mandatory" keeps the field's default, which the tests expect to be false; a
    // present one must be a real boolean, so null or the string "true" is refused.
    if (const auto* mandatory = object->if_contains("mandatory")) {
        if (!mandatory->is_bool()) return Error{"update record member \"mandatory\" is not a boolean"};
        metadata.mandatory = mandatory->get_bool();
    }
    // "signature_hex" may be absent or null, both leaving it unset, or a string, stored as given;
    // members not named here, such as release notes, are ignored.
    if (const auto* signature = object->if_contains("signature_hex")) {
        if (signature->is_string())
            metadata.signature_hex = std::string(signature->get_string());
        else if (!signature->is_null())
            return Error{"update record member \"signature_hex\" is neither a string nor null"};
    }
    return metadata;
}

bool is_newer_version(std::string_view current, std::string_view available) {
    const auto have = version_numbers(current);
    const auto offered = version_numbers(available);
    const std::size_t length = std::max(have.size(), offered.size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t a = i < have.size() ? have[i] : 0;
        const std::uint64_t b = i < offered.size() ? offered[i] : 0;
        if (a != b) return b > a;
    }
    return false;
}

std::string sha256_hex(std::string_view bytes) {
    // EVP_MAX_MD_SIZE fits any digest; SHA-256 writes 32 bytes and sets length to 32, which turns
    // into 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest throws rather than returning an error, unlike the Result-returning functions
    // here.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    return text::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<void> verify_update_signature(std::string_view message, std::string_view signature_hex,
                                     std::string_view key_hex) {
    // The key must decode from hex to exactly 32 bytes, the raw Ed25519 public key size; per the
    // tests upper-case hex decodes too, while an odd digit count or a non-hex character fails
    // here.
    const auto key_bytes = text::from_hex(key_hex);
    if (!key_bytes) return Error{"Ed25519 public key is not hex"};
    if (key_bytes->size() != 32) return Error{"Invalid Ed25519 public key length (must be 32 bytes)"};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key_bytes->data()), key_bytes->size()),
        &EVP_PKEY_free);
    // OpenSSL can still refuse the 32 bytes as a key, giving null.
    if (!key) return Error{"Invalid Ed25519 public key"};

    const auto signature = text::from_hex(signature_hex);
    if (!signature) return Error{"Ed25519 signature is not hex"};
    // An Ed25519 signature is 64 bytes, so 128 hex digits; a 126-digit text decodes to 63 bytes
    // and stops here.
    if (signature->size() != 64) return Error{"Invalid Ed25519 signature length (must be 64 bytes)"};

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes
    // to the one-shot EVP_DigestVerify below instead of update calls.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Error{"Ed25519 verification could not start"};
    // The message is verified byte for byte, so a hex digest must be passed in the same case, and
    // without a trailing line feed, as when it was signed.
    if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                         signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) != 1)
        return Error{"Ed25519 signature does not match"};
    return {};
}

bool is_allowed_update_url(std::string_view url) {
    if (url.starts_with("https://")) return true;
    // Plain HTTP only to a server on this machine, named exactly: "http://localhost.evil.example",
    // "http://localhost@evil" and "HTTP://127.0.0.1" are all someone else.
    if (!url.starts_with("http://")) return false;
    // Parsing happens only for plain HTTP, to find the host and any user part; text that is not an
    // absolute URI is refused.
    const auto parsed = urls::parse_absolute_uri(url);
    if (!parsed || parsed->has_userinfo()) return false;
    // Boost.URL 1.81 reads "127.0.0.1.nip.io/b" as the address 127.0.0.1 and the path ".nip.io/b";
    // after an authority a path must begin with "/".
    if (const auto path = parsed->encoded_path(); !path.empty() && path.front() != '/') return false;
    const auto host = parsed->encoded_host();
    return host == "127.0.0.1" || host == "localhost";
}

// A set variable wins even when empty, so an empty value yields an empty URL instead of the
// build-time default; only an unset variable, passed as null, falls back to it.
std::string update_feed_url(const char* environment_value) {
    if (environment_value != nullptr) return environment_value;
    return QUAYHOOK_UPDATE_FEED_URL;
}

// Reads the environment on every call, so a change to QUAYHOOK_UPDATE_FEED between calls is seen.
std::string update_feed_url() { return update_feed_url(std::getenv("QUAYHOOK_UPDATE_FEED")); }

}  // namespace talvane::updater
