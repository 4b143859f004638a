/*
 * Exercises the updater functions with table-driven and single-case GoogleTest tests. Version and
 * URL rules run through parameterised suites. Signatures come from TestSigningKey, so no release
 * key is needed. The last test runs the release signing script through the shell on a temporary
 * build and key, then feeds its printed record back through parse_update_metadata, sha256_hex and
 * verify_update_signature. Tests share no state; each makes its own keys and directory.
 */
#include "updater/update.hpp"

#include "test_keys.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace talvane::updater {
namespace {

namespace fs = std::filesystem;
using testing::TestSigningKey;

// One row of the version table: the name becomes the test name, so it may hold only letters,
// digits and underscores, and newer is the expected result of is_newer_version(current,
// available).
struct VersionCase {
    const char* name;
    const char* current;
    const char* available;
    bool newer;
};
// GoogleTest calls this to print a parameter in failure output, so a failure shows the case name
// instead of raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class IsNewerVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(IsNewerVersion, ComparesNumberPieces) {
    EXPECT_EQ(is_newer_version(GetParam().current, GetParam().available), GetParam().newer)
        << GetParam().current << " -> " << GetParam().available;
}

// Covers the reading rules of version_numbers as well as the comparison: v prefixes, signs, white
// space, suffixes, empty pieces, overflow and texts with no number. 18446744073709551615 is the
// largest std::uint64_t, so one more overflows, that piece is dropped and 1.0 equals 1.0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsNewerVersion,
    ::testing::Values(VersionCase{"same", "1.0.0", "1.0.0", false},
                      VersionCase{"same_with_v", "1.0.0", "v1.0.0", false},
                      VersionCase{"shorter_equal", "1.0.0", "1.0", false},
                      VersionCase{"patch", "1.0.0", "1.0.1", true},
                      VersionCase{"fourth_piece", "1.0.0", "v1.0.0.1", true},
                      VersionCase{"suffix_piece_dropped", "1.0.0", "1.2.0-beta", true},
                      VersionCase{"suffix_makes_equal", "1.0.0", "1.0.0-rc1", false},
                      VersionCase{"every_leading_v", "1.0.0", "vv1.2", true},
                      VersionCase{"plus_sign", "1.0.0", "+1.0.1", true},
                      VersionCase{"white_space", "1.0.0", " 1.0.1 ", true},
                      VersionCase{"upper_v_is_no_prefix", "1.0.0", "V2.0.0", false},
                      VersionCase{"older", "1.0.0", "0.9.9", false},
                      VersionCase{"numbers_not_text", "1.0.9", "1.0.10", true},
                      VersionCase{"empty_piece_closes_up", "1.0.0", "1..1", true},
                      VersionCase{"overflowing_piece_dropped", "1.0.0", "1.0.18446744073709551616", false},
                      VersionCase{"largest_piece", "1.0.0", "1.0.18446744073709551615", true},
                      VersionCase{"current_with_v", "v1.0.0", "1.0.0", false},
                      VersionCase{"nothing_numeric", "1.0.0", "latest", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixed digests of the empty text, "abc" and a three-byte text with an embedded NUL; each expected
// text is lower-case hex.
TEST(Sha256Hex, MatchesKnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length 3 is needed, because building the string from the literal alone would
    // stop at the NUL; the digest then shows the length, not a terminator, bounds the input.
    EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(VerifyUpdateSignature, AcceptsOnlyTheSignedMessageUnderTheKey) {
    const TestSigningKey key;
    const TestSigningKey other;
    const std::string digest = sha256_hex("build");
    // The signed message is the 64-digit hex digest text, not the 32 raw digest bytes, the same
    // form the release record is checked in below.
    const std::string signature = key.sign_hex(digest);

    EXPECT_TRUE(verify_update_signature(digest, signature, key.public_hex()));
    EXPECT_FALSE(verify_update_signature(digest, signature, other.public_hex()));
    // The message is the text: the same digest in upper case or with a line feed is another message.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(verify_update_signature(upper, signature, key.public_hex()));
    EXPECT_FALSE(verify_update_signature(digest + "\n", signature, key.public_hex()));
    std::string flipped = signature;
    // Changing one hex digit changes one byte, so the signature keeps its 64 bytes, passes the
    // length check and fails only at verification.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    EXPECT_FALSE(verify_update_signature(digest, flipped, key.public_hex()));
}

TEST(VerifyUpdateSignature, TakesUpperCaseSignatureHex) {
    const TestSigningKey key;
    std::string signature = key.sign_hex("message");
    // Upper-cased hex decodes to the same bytes, so it must still verify; the message itself is
    // unchanged.
    for (char& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_update_signature("message", signature, key.public_hex()));
}

TEST(VerifyUpdateSignature, NamesMalformedKeysAndSignatures) {
    const TestSigningKey key;
    const std::string signature = key.sign_hex("m");
    const std::string public_hex = key.public_hex();

    // Turns a result into its error message, or "ok" on success, so an unexpected success shows up
    // as a readable mismatch.
    auto message_of = [](const Result<void>& r) { return r ? std::string("ok") : r.error().message; };
    // 62 digits decode to 31 bytes and 66 to 33, both failing the key length check; the 126
    // signature digits below decode to 63 bytes.
    EXPECT_EQ(message_of(verify_update_signature("m", signature, public_hex.substr(0, 62))),
              "Invalid Ed25519 public key length (must be 32 bytes)");
    EXPECT_EQ(message_of(verify_update_signature("m", signature, public_hex + "00")),
              "Invalid Ed25519 public key length (must be 32 bytes)");
    EXPECT_EQ(message_of(verify_update_signature("m", signature.substr(0, 126), public_hex)),
              "Invalid Ed25519 signature length (must be 64 bytes)");
    // Odd digit counts and non-hex characters fail too, with their own words.
    EXPECT_FALSE(verify_update_signature("m", signature.substr(0, 127), public_hex));
    // Putting "zz" in place of the first two digits makes the text non-hex; the same is tried on
    // the key next.
    EXPECT_FALSE(verify_update_signature("m", "zz" + signature.substr(2), public_hex));
    EXPECT_FALSE(verify_update_signature("m", signature, "zz" + public_hex.substr(2)));
    // An empty signature is refused as well.
    EXPECT_FALSE(verify_update_signature("m", "", public_hex));
}

TEST(UpdateSigningKey, IsAUsableEd25519Key) {
    // A signature of the wrong key fails on the signature, not on the built-in key itself.
    const TestSigningKey key;
    // UPDATE_SIGNING_KEY is the key built into the program; getting past the length and key checks
    // and failing only at the match shows it loads as an Ed25519 key.
    const auto result = verify_update_signature("m", key.sign_hex("m"), UPDATE_SIGNING_KEY);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Ed25519 signature does not match");
}

struct UrlCase {
    const char* url;
    bool allowed;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class IsAllowedUpdateUrl : public ::testing::TestWithParam<UrlCase> {};

// Unlike the version suite, these cases get numbered test names, and PrintTo shows the URL in
// failure output.
TEST_P(IsAllowedUpdateUrl, TakesHttpsOrThisMachine) { EXPECT_EQ(is_allowed_update_url(GetParam().url), GetParam().allowed); }

// Besides the accepted local forms, the table holds look-alike hosts, a user part before or after
// localhost, an address glued to a domain, a port followed by a domain, upper-case schemes and
// hosts, a single slash after the scheme, an IPv6 loopback and the empty text, all refused.
INSTANTIATE_TEST_SUITE_P(Cases, IsAllowedUpdateUrl,
                         ::testing::Values(UrlCase{"https://updates.example/build", true},
                                           UrlCase{"https://127.0.0.1:8443/b", true},
                                           UrlCase{"http://127.0.0.1/build", true},
                                           UrlCase{"http://127.0.0.1:5000/build", true},
                                           UrlCase{"http://localhost:5000/build?x=1", true},
                                           UrlCase{"http://localhost", true},
                                           UrlCase{"http://updates.example/build", false},
                                           UrlCase{"http://localhost.evil.example/build", false},
                                           UrlCase{"http://127.0.0.1.nip.io/build", false},
                                           UrlCase{"http://127.0.0.1.nip.io", false},
                                           UrlCase{"http://127.0.0.1:80.evil.example/build", false},
                                           UrlCase{"http://127.0.0.1?x=1", true},
                                           UrlCase{"http://localhost@evil.example/build", false},
                                           UrlCase{"http://user@localhost/build", false},
                                           UrlCase{"http://127.0.0.10/build", false},
                                           UrlCase{"http://LOCALHOST/build", false},
                                           UrlCase{"HTTP://127.0.0.1/build", false},
                                           UrlCase{"HTTPS://updates.example/build", false},
                                           UrlCase{"ftp://127.0.0.1/build", false},
                                           UrlCase{"http:/127.0.0.1/build", false},
                                           UrlCase{"http://[::1]/build", false},
                                           UrlCase{"", false}));

TEST(ParseUpdateMetadata, ReadsEveryMember) {
    // The digest " AB ", with spaces and capitals, must come back unchanged, and the unknown
    // release_notes array must be ignored.
    const auto metadata = parse_update_metadata(
        R"({"version_available":"v1.2.0","download_url":"https://u.example/b","sha256":" AB ",)"
        R"("mandatory":true,"signature_hex":"00ff","release_notes":["ignored"]})");
    ASSERT_TRUE(metadata) << metadata.error().message;
    EXPECT_EQ(metadata->version_available, "v1.2.0");
    EXPECT_EQ(metadata->download_url, "https://u.example/b");
    EXPECT_EQ(metadata->sha256, " AB ");
    EXPECT_TRUE(metadata->mandatory);
    EXPECT_EQ(metadata->signature_hex, "00ff");
}

TEST(ParseUpdateMetadata, DefaultsTheOptionalMembers) {
    // Each tail closes the same three required members, leaving the optional ones absent, null, or
    // false and null; all three must give mandatory false and no signature.
    for (const char* tail : {"}", R"(,"signature_hex":null})", R"(,"mandatory":false,"signature_hex":null})"}) {
        const auto metadata =
            parse_update_metadata(std::string(R"({"version_available":"1","download_url":"u","sha256":"d")") + tail);
        ASSERT_TRUE(metadata) << tail;
        EXPECT_FALSE(metadata->mandatory) << tail;
        EXPECT_FALSE(metadata->signature_hex) << tail;
    }
}

TEST(ParseUpdateMetadata, RefusesIncompleteOrMistypedRecords) {
    // Each text breaks one rule: a required member missing or of the wrong type, mandatory as a
    // string or null, a numeric signature, an array instead of an object, an unclosed object, or
    // no text at all.
    for (const char* json : {
             R"({"download_url":"u","sha256":"d"})",
             R"({"version_available":"1","sha256":"d"})",
             R"({"version_available":"1","download_url":"u"})",
             R"({"version_available":1,"download_url":"u","sha256":"d"})",
             R"({"version_available":"1","download_url":null,"sha256":"d"})",
             R"({"version_available":"1","download_url":"u","sha256":["d"]})",
             R"({"version_available":"1","download_url":"u","sha256":"d","mandatory":"true"})",
             R"({"version_available":"1","download_url":"u","sha256":"d","mandatory":null})",
             R"({"version_available":"1","download_url":"u","sha256":"d","signature_hex":42})",
             R"([{"version_available":"1","download_url":"u","sha256":"d"}])",
             R"({"version_available":"1","download_url":"u","sha256":"d")",
             "",
         })
        EXPECT_FALSE(parse_update_metadata(json)) << json;
}

TEST(UpdateFeedUrl, EnvironmentOverridesAndEmptyTurnsOff) {
    // With no variable the build-time URL comes back; an empty variable is returned as empty
    // rather than replaced, and any other value is returned unchanged.
    EXPECT_EQ(update_feed_url(nullptr), "https://updates.ostrela.dev/talvane-quayhook/latest.json");
    EXPECT_EQ(update_feed_url(""), "");
    EXPECT_EQ(update_feed_url("http://127.0.0.1:9000/feed.json"), "http://127.0.0.1:9000/feed.json");
}

// A directory of its own under the system's temporary directory, removed at the end.
class TempDir {
public:
    // mkdtemp needs a pattern ending in six X characters and replaces them in place, so the
    // string's own buffer is handed over and read back afterwards.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "sign-release-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
    // Binary mode writes bytes such as NUL and 0xff unchanged.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string run_and_read(const std::string& command) {
    // Runs the command through the shell and collects all of its standard output; a nonzero status
    // from pclose throws, naming the command.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
    return out;
}

TEST(SignRelease, PrintsARecordThatVerifies) {
    // The script needs the openssl command, so the test is skipped rather than failed when the
    // command is not found.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    const TempDir dir;
    const TestSigningKey key;
    // The literal is split after \x7f because a following E would otherwise join the escape as a
    // hex digit; the NUL is appended as a char so it is not lost as a terminator, which checks
    // that the script hashes raw bytes.
    const std::string build = std::string("\x7f" "ELF new build") + '\0' + "\xff";
    write_file(dir.path() / "talvane-quayhook", build);
    write_file(dir.path() / "key.pem", key.private_pem());

    // The URL holds spaces, double quotes and a backslash, so the record matches only if the
    // script escapes them for JSON; it holds no single quote, which would break the shell quoting
    // below.
    const std::string url = R"(https://downloads.example/talvane "quayhook"\1.2.3)";
    // Each argument is wrapped in single quotes so the shell passes it through whole: the build
    // path, version, URL and key path, in that order.
    const std::string output =
        run_and_read(std::string("'") + SIGN_RELEASE_SCRIPT + "' '" + (dir.path() / "talvane-quayhook").string() +
                     "' 1.2.3 '" + url + "' '" + (dir.path() / "key.pem").string() + "'");

    const auto metadata = parse_update_metadata(output);
    ASSERT_TRUE(metadata) << output;
    EXPECT_EQ(metadata->version_available, "1.2.3");
    EXPECT_EQ(metadata->download_url, url);
    // The printed digest must equal the test's own hash of the same bytes, and the signature must
    // verify over that digest text under the test key.
    EXPECT_EQ(metadata->sha256, sha256_hex(build));
    EXPECT_FALSE(metadata->mandatory);
    ASSERT_TRUE(metadata->signature_hex);
    EXPECT_TRUE(verify_update_signature(metadata->sha256, *metadata->signature_hex, key.public_hex()));
}

}  // namespace
}  // namespace talvane::updater
