#pragma once
// The self-updater: takes an offered newer build, downloads it over HTTPS into memory, checks its
// SHA-256 digest and Ed25519 signature, and swaps it in place of the program file. Nothing is
// written to disk before every check has passed; the new build runs from the next start.

#include "talvane/error.hpp"
#include "talvane/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#ifndef QUAYHOOK_UPDATE_SIGNING_KEY
#error "QUAYHOOK_UPDATE_SIGNING_KEY must be defined by the build (64 hex digits of an Ed25519 public key)"
#endif

namespace talvane::updater {

inline constexpr std::string_view CURRENT_VERSION = "1.0.0";

// 150 MiB; the messages call it "150 MB".
inline constexpr std::uint64_t MAX_UPDATE_BYTES = 157286400;

// The maker's Ed25519 public key (32 bytes as 64 hex digits); its private half signs the `sha256`
// text of each published build. Set by the build.
inline constexpr std::string_view UPDATE_SIGNING_KEY = QUAYHOOK_UPDATE_SIGNING_KEY;
static_assert(UPDATE_SIGNING_KEY.size() == 64, "QUAYHOOK_UPDATE_SIGNING_KEY must be 64 hex digits");

// One request of update traffic may take this long, connection to the end of the body.
inline constexpr std::chrono::seconds UPDATE_REQUEST_TIMEOUT{120};

// The feed is asked at start and then this often.
inline constexpr std::chrono::hours UPDATE_CHECK_INTERVAL{6};

// A feed answer larger than this is not an update record.
inline constexpr std::size_t MAX_FEED_BYTES = 64 * 1024;

// Redirects followed for one download or feed request.
inline constexpr int MAX_REDIRECTS = 5;

// One offered update.
struct UpdateMetadata {
    std::string version_available;             // a leading "v" is allowed
    std::string download_url;
    std::string sha256;                        // expected digest as sent; also the signed message
    bool mandatory = false;                    // shown in the offer line only
    std::optional<std::string> signature_hex;  // Ed25519 signature over `sha256`, 128 hex digits
};

// Reads one update record from a JSON object. Fails on invalid JSON, a non-object, a missing or
// non-string `version_available`, `download_url` or `sha256`, a non-boolean `mandatory` or a
// `signature_hex` that is neither a string nor null. Unknown members are ignored.
[[nodiscard]] Result<UpdateMetadata> parse_update_metadata(std::string_view json_text);

// Shared by the offer handling and every update task for the whole run.
struct UpdateContext {
    std::string current_version = std::string(CURRENT_VERSION);
    std::shared_ptr<talvane::http::Client> client;  // update traffic only
    std::string signing_key_hex = std::string(UPDATE_SIGNING_KEY);
    std::uint64_t max_bytes = MAX_UPDATE_BYTES;
    std::filesystem::path program_path;  // the file to replace; empty: the running program's own

    std::mutex mutex;  // guards attempted_versions
    std::set<std::string> attempted_versions;
};

// A context with the program's version, key and limits and its own client with a 120 s limit.
[[nodiscard]] std::shared_ptr<UpdateContext> make_update_context();

// True when `available` is a newer version than `current`: leading "v"s and surrounding white space
// are dropped, the dot-separated pieces that read as unsigned numbers are compared in order, and a
// missing piece counts as 0 (so 1.0 equals 1.0.0, and 1.2.0-beta reads as 1.2).
[[nodiscard]] bool is_newer_version(std::string_view current, std::string_view available);

// SHA-256 of `bytes` as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Checks an Ed25519 signature (RFC 8032, no context, no prehash) over `message` with the public key
// `key_hex`. Fails on a key that is not 32 bytes of hex, a signature that is not 64 bytes of hex,
// or a signature that does not verify.
[[nodiscard]] Result<void> verify_update_signature(std::string_view message, std::string_view signature_hex,
                                                   std::string_view key_hex);

// True when updates may be fetched from `url`: it begins with "https://", or it is plain "http" to
// exactly 127.0.0.1 or localhost (a server on this machine), with or without a port.
[[nodiscard]] bool is_allowed_update_url(std::string_view url);

// Accepts an offer: when it is newer than the running version and not attempted before in this
// run, records it, prints the offer line and starts `run_update` as a detached task on `executor`.
void offer_update(std::shared_ptr<UpdateContext> context, UpdateMetadata metadata,
                  boost::asio::any_io_executor executor);

// Downloads, checks and installs one offered build. Reports its outcome on the console and never
// throws; every failure leaves the disk untouched until the swap starts.
boost::asio::awaitable<void> run_update(std::shared_ptr<UpdateContext> context, UpdateMetadata metadata);

// The file renames of a swap; a test passes its own to make one of them fail.
using RenameFile = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Installs `bytes` in place of the running program's file: re-checks the digest, writes them to
// ".update_new_{pid}.tmp" beside it, moves the program file aside to "{name}.old" and moves the
// new file into its place, moving the old one back when that fails. Prints the success line;
// fails with the message of the first step that failed.
[[nodiscard]] Result<void> apply_update(std::string_view bytes, std::string_view expected_digest);

// The same for the file at `program_path` and process identifier `pid`.
[[nodiscard]] Result<void> apply_update(std::string_view bytes, std::string_view expected_digest,
                                        const std::filesystem::path& program_path, std::uint64_t pid,
                                        const RenameFile& rename = {});

// Fetches one update record from `feed_url` (same URL rule and redirects as a download, at most
// MAX_FEED_BYTES). Fails on any fault of the request, the status, the size or the JSON.
[[nodiscard]] boost::asio::awaitable<Result<UpdateMetadata>> fetch_update_metadata(
    std::shared_ptr<UpdateContext> context, std::string feed_url);

// Asks `feed_url` for an update now and then every `interval`, offering each record it gets
// (see offer_update). A failed check prints nothing and waits for the next. An empty URL turns the
// checks off. Runs as a detached task on `executor`.
void start_update_checks(boost::asio::any_io_executor executor, std::shared_ptr<UpdateContext> context,
                         std::string feed_url,
                         std::chrono::steady_clock::duration interval = UPDATE_CHECK_INTERVAL);

// The feed to check: QUAYHOOK_UPDATE_FEED from the environment when set (empty turns checks off),
// else the URL the program was built with.
[[nodiscard]] std::string update_feed_url();

// The same rule with the environment value given (null: unset).
[[nodiscard]] std::string update_feed_url(const char* environment_value);

}  // namespace talvane::updater
