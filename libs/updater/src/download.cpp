// Offers, the update task up to the verified bytes, and the update-check source.

#include "updater/update.hpp"

#include "platform/platform.hpp"
#include "talvane/console.hpp"
#include "talvane/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace talvane::updater {

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

// Why a GET gave no response to look at.
struct FetchFailure {
    // True only when the URL rule refused a hop, which callers report as an insecure URL instead
    // of a failed request.
    bool refused_url = false;  // a hop's URL failed the URL rule; else the request failed
    std::string url;           // the hop that failed
    Error cause;
};

using Fetched = std::variant<http::Response, FetchFailure>;

// Only these five codes are followed. 300, 304 and any other 3xx come back as ordinary responses,
// which callers then reject as outside 200 to 299.
bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header names are compared without regard to ASCII case, and the first match wins, so a later
// repeat of the header is ignored.
std::optional<std::string_view> find_header(const http::ResponseHead& head, std::string_view name) {
    for (const auto& [n, v] : head.headers)
        if (text::iequals_ascii(n, name)) return std::string_view(v);
    return std::nullopt;
}

// `location` taken relative to `base`, without its fragment; nothing when either does not parse.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
    while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
    while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
    // The base must be an absolute URI, while the Location may be any reference, relative or
    // absolute.
    const auto base_url = urls::parse_uri(base);
    const auto reference = urls::parse_uri_reference(location);
    if (!base_url || !reference) return std::nullopt;
    urls::url resolved(*base_url);
    if (!resolved.resolve(*reference)) return std::nullopt;
    resolved.remove_fragment();
    return std::string(resolved.buffer());
}

// GETs `url` with no extra headers, following up to MAX_REDIRECTS redirects. Every hop must pass
// the URL rule before anything is sent to it. A redirect without a Location is the answer itself.
asio::awaitable<Fetched> get_following_redirects(std::shared_ptr<http::Client> client, std::string url) {
    // A missing client counts as a failed request, not a refused URL.
    if (!client) co_return FetchFailure{false, url, Error{"no HTTP client"}};
    for (int redirects = 0;; ++redirects) {
        // This runs on every hop, so a redirect from an allowed host to a refused one stops before
        // anything is sent there. The failure names the refused hop, not the first URL.
        if (!is_allowed_update_url(url)) co_return FetchFailure{true, url, Error{"URL refused"}};
        http::OutboundRequest request{"GET", url, {}, {}};
        auto sent = co_await client->send(std::move(request));
        if (!sent) co_return FetchFailure{false, url, sent.error()};
        http::Response response = std::move(*sent);
        // Error statuses come back unchanged, and the caller judges them.
        if (!is_redirect(response.head.status)) co_return response;
        const auto location = find_header(response.head, "Location");
        // A redirect status without a Location becomes the final answer, so the caller reports it
        // as an HTTP error such as "302 Found".
        if (!location) co_return response;
        // Checked only once a Location is present. With the limit the tests expect, "/hop/5"
        // succeeds after six requests, while "/hop/6" stops at its sixth response without a
        // seventh request.
        if (redirects == MAX_REDIRECTS) co_return FetchFailure{false, url, Error{"too many redirects"}};
        // Resolved against the current hop, not the first URL, so chains of relative Locations
        // work.
        auto next = resolve_location(url, *location);
        if (!next) co_return FetchFailure{false, url, Error{"redirect to an unreadable Location"}};
        url = std::move(*next);
    }
}

// "404 Not Found": the status and its standard reason phrase, not the one the server sent.
std::string status_text(std::uint16_t status) {
    namespace bhttp = boost::beast::http;
    // Any code Beast does not know, such as 456, maps to status::unknown. This gives "456 <unknown
    // status code>", while 404 gives "404 Not Found".
    const auto known = bhttp::int_to_status(status);
    const std::string reason =
        known == bhttp::status::unknown ? "<unknown status code>" : std::string(bhttp::obsolete_reason(known));
    return std::to_string(status) + " " + reason;
}

std::string insecure_url_message(std::string_view url) {
    return "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: " + std::string(url);
}

// Every check before the swap, in order; the downloaded bytes once all have passed, else the
// message for "Background download failed".
asio::awaitable<Result<std::string>> download_verified(std::shared_ptr<UpdateContext> context,
                                                       UpdateMetadata metadata) {
    {
        std::lock_guard lock(context->mutex);
        // The version is recorded before any check can fail, so offer_update never starts it
        // again, even after a refusal here.
        context->attempted_versions.insert(metadata.version_available);
    }
    // run_update can be called directly, so the version test is repeated here.
    if (!is_newer_version(context->current_version, metadata.version_available))
        co_return Error{"Available version '" + metadata.version_available + "' is not newer than current '" +
                        context->current_version + "'"};
    // Checked before the log line, so a refused first URL prints nothing on stdout and sends no
    // request.
    if (!is_allowed_update_url(metadata.download_url)) co_return Error{insecure_url_message(metadata.download_url)};

    console::out_line("[OTA UPDATER] Securely downloading update binary v" + metadata.version_available + " from " +
                      metadata.download_url);
    auto fetched = co_await get_following_redirects(context->client, metadata.download_url);
    if (auto* failure = std::get_if<FetchFailure>(&fetched)) {
        // A hop refused after a redirect is reported with that hop's URL.
        if (failure->refused_url) co_return Error{insecure_url_message(failure->url)};
        co_return wrap("Failed to send update download request", failure->cause);
    }
    http::Response response = std::move(std::get<http::Response>(fetched));

    const auto status = response.head.status;
    // Redirect statuses returned without a Location also end up here.
    if (status < 200 || status > 299) co_return Error{"Update server returned HTTP error: " + status_text(status)};
    // Only a declared length can be checked before reading. Chunked bodies rely on the running
    // total below.
    if (response.head.content_length && *response.head.content_length > context->max_bytes)
        co_return Error{"Update payload exceeds maximum allowed limit (" +
                        std::to_string(MAX_UPDATE_BYTES / 1048576) + " MB)"};

    std::string bytes;
    if (response.head.content_length) bytes.reserve(*response.head.content_length);  // at most max_bytes
    for (;;) {
        // Each read gives an error, an empty value at the end of the body, or the next chunk. A
        // body cut short of its declared length arrives as an error.
        auto chunk = co_await response.body->read_some();
        if (!chunk) co_return wrap("Error reading response chunk", chunk.error());
        if (!*chunk) break;
        // The chunk is counted before it is appended, so exactly max_bytes is accepted. With a
        // limit of 64, a 65th byte aborts the download.
        if (bytes.size() + (*chunk)->size() > context->max_bytes)
            co_return Error{"Update binary download exceeded 150 MB safety threshold. Download aborted."};
        bytes += **chunk;
    }

    const std::string computed = sha256_hex(bytes);
    // The expected digest is trimmed and compared without regard to case, so " ABC…\n" matches a
    // lower-case computed digest. The signature check below and the swap both use the untrimmed
    // text.
    if (!text::iequals_ascii(text::trim_space(metadata.sha256), computed))
        co_return Error{"Cryptographic integrity mismatch! Expected SHA-256: " + metadata.sha256 +
                        ", Computed: " + computed};
    // The digest is compared before the signature, so a wrong body is reported as a mismatch even
    // when it is also unsigned.
    if (!metadata.signature_hex)
        co_return Error{"[OTA SECURITY] CRITICAL: Update v" + metadata.version_available +
                        " rejected \u2014 Ed25519 signature absent. All OTA binaries MUST carry a server-signed "
                        "Ed25519 signature. Unsigned binary discarded."};
    // The signed message is the digest text exactly as the server sent it.
    if (auto verified = verify_update_signature(metadata.sha256, *metadata.signature_hex, context->signing_key_hex);
        !verified)
        co_return wrap("[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and discarded. "
                       "Possible supply-chain tampering detected.",
                       verified.error());

    console::out_line("[OTA UPDATER] SHA-256 integrity verified successfully for v" + metadata.version_available +
                      " (" + std::to_string(bytes.size()) + " bytes)");
    co_return Result<std::string>(boost::system::in_place_value, std::move(bytes));
}

// Checks once at start and then once per interval until the timer fails. A check that fails to
// fetch or parse the feed prints nothing. offer_update decides whether the record leads to a
// download, which runs as its own task, so the loop keeps its schedule while it proceeds.
asio::awaitable<void> check_loop(asio::any_io_executor executor, std::shared_ptr<UpdateContext> context,
                                 std::string feed_url, std::chrono::steady_clock::duration interval) {
    asio::steady_timer timer(executor);
    for (;;) {
        try {
            auto metadata = co_await fetch_update_metadata(context, feed_url);
            if (metadata) offer_update(context, std::move(*metadata), executor);
        } catch (const std::exception&) {
            // A check that breaks is a failed check: it prints nothing and the next one comes.
        }
        // The interval starts after a check finishes, not from the start of the previous one.
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the runtime is going away
    }
}

}  // namespace

// The client has only its total timeout set. The tests show it trusts the system's roots only and
// the context keeps its defaults: version 1.0.0, MAX_UPDATE_BYTES and UPDATE_SIGNING_KEY.
std::shared_ptr<UpdateContext> make_update_context() {
    http::ClientOptions options;
    options.total_timeout = UPDATE_REQUEST_TIMEOUT;
    auto context = std::make_shared<UpdateContext>();
    context->client = std::make_shared<http::Client>(std::move(options));
    return context;
}

void offer_update(std::shared_ptr<UpdateContext> context, UpdateMetadata metadata, asio::any_io_executor executor) {
    // The version test comes first and takes no lock, so an offer that is not newer leaves
    // attempted_versions unchanged.
    if (!is_newer_version(context->current_version, metadata.version_available)) return;
    {
        std::lock_guard lock(context->mutex);
        // A failed insert means this exact version text was already attempted, so at most one task
        // starts for each text, whatever its outcome. "1.0.1" and "v1.0.1" count as different
        // texts.
        if (!context->attempted_versions.insert(metadata.version_available).second) return;
    }
    console::out_line("[OTA UPDATER] New version available: v" + metadata.version_available + " (Current: v" +
                      context->current_version + ") | Mandatory: " + (metadata.mandatory ? "true" : "false"));
    // The task is detached, so its outcome reaches only the console.
    asio::co_spawn(executor, run_update(std::move(context), std::move(metadata)), asio::detached);
}

asio::awaitable<void> run_update(std::shared_ptr<UpdateContext> context, UpdateMetadata metadata) {
    try {
        auto bytes = co_await download_verified(context, metadata);
        if (!bytes) {
            console::err_line("[OTA UPDATER] Background download failed: " + bytes.error().message);
            co_return;
        }
        // The swap gets the digest text as received, untrimmed: it checks it once more itself.
        const std::string expected = metadata.sha256;
        // An empty program path uses the two-argument apply_update. Otherwise the path and this
        // process's id are passed along.
        const auto applied = context->program_path.empty()
                                 ? apply_update(*bytes, expected)
                                 : apply_update(*bytes, expected, context->program_path, platform::process_id());
        // A failed swap goes to stderr only. The version stays recorded, so the same text is not
        // tried again.
        if (!applied) console::err_line("[OTA UPDATER] Failed to apply binary swap: " + applied.error().message);
    } catch (const std::exception& e) {
        // Nothing else would see it: a detached task drops what escapes.
        console::err_line(std::string("[OTA UPDATER] Background download failed: ") + e.what());
    }
}

asio::awaitable<Result<UpdateMetadata>> fetch_update_metadata(std::shared_ptr<UpdateContext> context,
                                                              std::string feed_url) {
    // The feed goes through the same URL rule and redirect limit as downloads.
    auto fetched = co_await get_following_redirects(context->client, feed_url);
    if (auto* failure = std::get_if<FetchFailure>(&fetched)) {
        if (failure->refused_url) co_return Error{"update feed URL refused: " + failure->url};
        co_return wrap("update feed request failed", failure->cause);
    }
    http::Response response = std::move(std::get<http::Response>(fetched));
    const auto status = response.head.status;
    if (status < 200 || status > 299) co_return Error{"update feed answered " + status_text(status)};
    // The feed is limited to MAX_FEED_BYTES both by its declared length and by its running total,
    // and the exact limit is still allowed.
    if (response.head.content_length && *response.head.content_length > MAX_FEED_BYTES)
        co_return Error{"update feed answer is too large"};
    std::string body;
    for (;;) {
        auto chunk = co_await response.body->read_some();
        if (!chunk) co_return wrap("update feed answer could not be read", chunk.error());
        if (!*chunk) break;
        if (body.size() + (*chunk)->size() > MAX_FEED_BYTES) co_return Error{"update feed answer is too large"};
        body += **chunk;
    }
    // A body that does not parse as a record comes back as the Result's error.
    co_return parse_update_metadata(body);
}

void start_update_checks(asio::any_io_executor executor, std::shared_ptr<UpdateContext> context,
                         std::string feed_url, std::chrono::steady_clock::duration interval) {
    // An empty feed URL turns checks off: nothing is posted to the executor.
    if (feed_url.empty()) return;
    asio::co_spawn(executor, check_loop(executor, std::move(context), std::move(feed_url), interval),
                   asio::detached);
}

}  // namespace talvane::updater
