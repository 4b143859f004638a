/*
 * Tests that drive the update task end to end against local servers, then compare what it printed
 * and what the program's directory holds afterwards. Servers runs a FakeServer, which answers
 * canned responses chosen by target, and a RawServer, which writes fixed raw bytes for chunked or
 * truncated bodies; both run on their own thread. UpdateTest sets up a temporary directory holding
 * the old build, a key pair for this run and an UpdateContext with a 64-byte limit. It runs
 * run_update on a fresh io_context while capturing stdout and stderr. Parameterized Refusal cases,
 * OfferTest, the feed tests and the TLS tests each reuse this fixture.
 */
#include "updater/update.hpp"

#include "test_files.hpp"
#include "test_keys.hpp"
#include "talvane/testing/async.hpp"
#include "talvane/testing/tls.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace talvane::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using talvane::testing::CannedResponse;
using talvane::testing::FakeServer;
using talvane::testing::ReceivedRequest;
using talvane::testing::run_task;
using talvane::testing::TestCertificate;
using testing::literal_bytes;
using testing::read_file;
using testing::TestSigningKey;
using testing::upper;
using testing::write_file;

// Downloads in these tests are limited to this many bytes instead of 150 MB.
constexpr std::uint64_t LIMIT = 64;
// The old build differs in content from every served body, so the listing shows which build sits
// under the program name and which one became ".old".
const std::string OLD_BUILD = "#!/bin/sh\necho old build\n";
const std::string NEW_BUILD = literal_bytes("\x7f" "ELF\0 new build of talvane-quayhook \xff");

// A response body sent in chunks of 16 bytes without a declared length.
std::string chunked_response(std::string_view body) {
    // Without a Content-Length and with Connection: close, the client can only find the end of the
    // body from the chunk framing, and the declared-size check cannot fire.
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 16) {
        const auto piece = body.substr(at, 16);
        std::ostringstream size;
        // Chunk sizes are hexadecimal. A full 16-byte piece is written as "10", and a final piece
        // of 5 bytes as "5". For a body of exactly 64 bytes this gives four "10" chunks, followed
        // by the "0" terminator.
        size << std::hex << piece.size();
        out += size.str() + "\r\n" + std::string(piece) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Answers each request with fixed raw bytes chosen by its target, then closes: for the framings
// FakeServer does not make (chunked bodies, bodies cut short).
class RawServer {
public:
    // Binding port 0 lets the system choose a free port, which url() reads back from the acceptor.
    RawServer(asio::io_context& ioc, std::map<std::string, std::string> responses)
        : acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), responses_(std::move(responses)) {
        asio::co_spawn(ioc, accept_loop(), asio::detached);
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
    }
    int requests() const { return requests_; }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            // The loop ends on an accept error, which also happens when the io_context is stopped.
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(acceptor_.get_executor(), session(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> session(tcp::socket socket) {
        std::string head;
        // Only the request head is read. The client sends GETs without bodies, so nothing else is
        // left unread on the socket.
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++requests_;
        // The target is the text between the first two spaces of the request line. For example,
        // "GET /chunked HTTP/1.1" gives "/chunked".
        const auto start = head.find(' ') + 1;
        const auto target = head.substr(start, head.find(' ', start) - start);
        const auto found = responses_.find(target);
        // A target missing from the map gets an empty 404, which still counts in requests().
        const std::string reply = found != responses_.end()
                                      ? found->second
                                      : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        // Closing right after the write ends "/cut-short" after 10 of its 60 declared bytes, so
        // the client must report a read error instead of a short body.
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    tcp::acceptor acceptor_;
    std::map<std::string, std::string> responses_;
    // Atomic because sessions increment it on the server thread while the test reads it from its
    // own thread.
    std::atomic<int> requests_{0};
};

// The servers of a test on their own thread, so the update's io_context holds only update work
// and runs dry once the update tasks are over.
class Servers {
public:
    // The thread is the last member, so it starts only after the io_context and both servers exist
    // and the accept loops are spawned.
    Servers()
        : fake_(ioc_, [this](const ReceivedRequest& r) { return respond(r); }),
          raw_(ioc_, {{"/chunked", chunked_response(NEW_BUILD)},
                      {"/chunked-limit", chunked_response(std::string(LIMIT, 'x'))},
                      {"/chunked-over", chunked_response(std::string(LIMIT + 1, 'x'))},
                      {"/cut-short", "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n" + NEW_BUILD.substr(0, 10)}}),
          thread_([this] { ioc_.run(); }) {}
    ~Servers() {
        // stop() must come before join(). Both accept loops wait forever, so run() would never
        // return on its own.
        ioc_.stop();
        thread_.join();
    }

    std::string url(std::string_view path) const { return fake_.url() + std::string(path); }
    std::string raw_url(std::string_view path) const { return raw_.url(path); }
    // The same FakeServer, reached under the host name localhost. A redirect to this absolute URL
    // changes the host name while staying on this machine.
    std::string localhost_url(std::string_view path) const {
        return "http://localhost:" + std::to_string(fake_.port()) + std::string(path);
    }
    // The total across both servers. The refusal tests use it to show that an offer refused early
    // reaches neither server.
    std::size_t requests() const { return fake_.received().size() + static_cast<std::size_t>(raw_.requests()); }
    std::vector<ReceivedRequest> received() const { return fake_.received(); }

    // What "/feed" answers: 404 until set. "/flaky-feed" answers 404 the first time, then the same.
    void set_feed(std::string json) {
        std::lock_guard lock(mutex_);
        feed_ = std::move(json);
    }

private:
    // Called on the server thread for each request the FakeServer receives.
    CannedResponse respond(const ReceivedRequest& request) {
        const std::string& t = request.target;
        auto redirect = [](unsigned status, std::string location) {
            return CannedResponse{status, {{"Location", std::move(location)}}, ""};
        };
        if (t == "/build") return {200, {}, NEW_BUILD};
        if (t == "/limit") return {200, {}, std::string(LIMIT, 'x')};
        if (t == "/over") return {200, {}, std::string(LIMIT + 1, 'x')};
        if (t == "/odd-status") return {456, {}, ""};
        if (t == "/nowhere") return {302, {}, ""};
        // "/hop/N" redirects N times (relative Locations) before the build.
        if (t.starts_with("/hop/")) {
            // "/hop/3" answers 302 to "/hop/2", and so on down to "/hop/0", which serves the
            // build. "/hop/N" therefore takes N redirects and N+1 requests.
            const int n = std::stoi(t.substr(5));
            return n == 0 ? CannedResponse{200, {}, NEW_BUILD} : redirect(302, "/hop/" + std::to_string(n - 1));
        }
        // Chain from "/moved": a 301 to an absolute localhost URL, then a 303 whose Location
        // "../../hop/1#fragment" resolves against "/dir/sub/see-other" to "/hop/1" with the
        // fragment dropped, then "/hop/0". That is four requests in all.
        if (t == "/moved") return redirect(301, localhost_url("/dir/sub/see-other"));
        if (t == "/dir/sub/see-other") return redirect(303, "../../hop/1#fragment");
        // "hop/0" resolves against "/temporary" to "/hop/0", so "/permanent" takes three requests.
        if (t == "/temporary") return redirect(307, "hop/0");
        if (t == "/permanent") return redirect(308, "/temporary");
        // Both targets name hosts the URL rule refuses, so the tests expect no request to be sent
        // there.
        if (t == "/to-lookalike") return redirect(302, "http://localhost.evil.example/build");
        if (t == "/to-plain-remote") return redirect(301, "http://updates.example/build");
        // The post-increment is 0 only on the first "/flaky-feed" request, so that request falls
        // through to the final 404. "/feed" also falls through while no feed has been set.
        if (t == "/feed" || (t == "/flaky-feed" && flaky_requests_++ > 0)) {
            std::lock_guard lock(mutex_);
            if (feed_) return {200, {{"Content-Type", "application/json"}}, *feed_};
        }
        // One byte over MAX_FEED_BYTES with a declared length, so the fetch refuses it from the
        // head alone.
        if (t == "/big-feed") return {200, {}, std::string(MAX_FEED_BYTES + 1, ' ')};
        return {404, {}, "not here"};
    }

    asio::io_context ioc_;
    FakeServer fake_;
    RawServer raw_;
    // Guards feed_, which the server thread reads in respond() while the test thread writes it in
    // set_feed().
    std::mutex mutex_;  // guards feed_
    std::optional<std::string> feed_;
    // Atomic because only the server thread increments it and the increment must count each
    // request once.
    std::atomic<int> flaky_requests_{0};
    std::thread thread_;
};

// A directory with the program file "talvane-quayhook" (the old build), servers, a key pair of
// this run and an update context that trusts it.
class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "update-test-XXXXXX").string();
        // mkdtemp fills in the X's in place and gives a new directory for each test, so runs never
        // see each other's files.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        program_ = dir_ / "talvane-quayhook";
        write_file(program_, OLD_BUILD);
        // The mode is set so that the swap test can check that the replaced program keeps 0755.
        fs::permissions(program_, fs::perms(0755));

        http::ClientOptions options;
        options.total_timeout = 10s;
        context_ = std::make_shared<UpdateContext>();
        // The context is built by hand, not by make_update_context, so the test client, this run's
        // key, the 64-byte limit and the program path can be set. current_version keeps its
        // default, which the printed messages show as 1.0.0.
        context_->client = std::make_shared<http::Client>(std::move(options));
        context_->signing_key_hex = key_.public_hex();
        context_->max_bytes = LIMIT;
        // A non-empty program path makes run_update pass this path and the process id to
        // apply_update.
        context_->program_path = program_;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A signed offer of `bytes` as version 1.0.1 from `url`.
    UpdateMetadata offer(std::string url, std::string_view bytes = NEW_BUILD) const {
        // The digest is the lower-case hex of `bytes`, and this run's key signs that exact text.
        // An unchanged offer therefore passes every check.
        UpdateMetadata metadata;
        metadata.version_available = "1.0.1";
        metadata.download_url = std::move(url);
        metadata.sha256 = sha256_hex(bytes);
        metadata.signature_hex = key_.sign_hex(metadata.sha256);
        return metadata;
    }

    struct Console {
        std::string out;
        std::string err;
    };

    // Runs the update task to its end and returns what it printed.
    Console run(UpdateMetadata metadata) {
        // A fresh io_context for each run, so nothing left over from an earlier run shares its
        // work.
        asio::io_context ioc;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        run_task(ioc, run_update(context_, std::move(metadata)));
        Console console;
        console.out = ::testing::internal::GetCapturedStdout();
        console.err = ::testing::internal::GetCapturedStderr();
        return console;
    }

    // Name and content of every entry of the directory.
    std::map<std::string, std::string> listing() const {
        std::map<std::string, std::string> entries;
        // Every entry is listed, so any extra file left beside the program shows up as a
        // difference.
        for (const auto& entry : fs::directory_iterator(dir_)) entries[entry.path().filename().string()] = read_file(entry.path());
        return entries;
    }
    std::map<std::string, std::string> untouched() const { return {{"talvane-quayhook", OLD_BUILD}}; }
    // A successful swap leaves exactly two files: the new build under the program name and the old
    // build kept as "talvane-quayhook.old".
    std::map<std::string, std::string> swapped(const std::string& build = NEW_BUILD) const {
        return {{"talvane-quayhook", build}, {"talvane-quayhook.old", OLD_BUILD}};
    }

    std::string download_line(const UpdateMetadata& m) const {
        return "[OTA UPDATER] Securely downloading update binary v" + m.version_available + " from " + m.download_url +
               "\n";
    }
    // A successful run prints three stdout lines in this order: the download line, the
    // verification line with the byte count, then the swap line.
    std::string success_lines(const UpdateMetadata& m, std::size_t size = NEW_BUILD.size()) const {
        return download_line(m) + "[OTA UPDATER] SHA-256 integrity verified successfully for v" +
               m.version_available + " (" + std::to_string(size) + " bytes)\n" +
               "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + program_.string() + "\n";
    }

    fs::path dir_;
    fs::path program_;
    TestSigningKey key_;
    Servers servers_;
    std::shared_ptr<UpdateContext> context_;
};

TEST_F(UpdateTest, GoodSignedBuildIsSwappedIn) {
    const auto metadata = offer(servers_.url("/build"));
    const auto console = run(metadata);
    EXPECT_EQ(console.out, success_lines(metadata));
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(listing(), swapped());
    // The swap keeps the old file's mode.
    EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
    ASSERT_EQ(servers_.received().size(), 1u);
    EXPECT_EQ(servers_.received()[0].method, "GET");
    EXPECT_EQ(servers_.received()[0].target, "/build");
    // The version was recorded once, and nothing else was.
    EXPECT_EQ(context_->attempted_versions, std::set<std::string>{"1.0.1"});
}

TEST_F(UpdateTest, BuildOfExactlyTheLimitIsAccepted) {
    // Declared and running size alike: the limit itself is still allowed.
    const std::string build(LIMIT, 'x');
    // The first URL declares a Content-Length and the second is chunked, so both size checks are
    // tried at their boundary of 64 bytes. Each loop restores the directory because the previous
    // iteration swapped it.
    for (const auto& url : {servers_.url("/limit"), servers_.raw_url("/chunked-limit")}) {
        write_file(program_, OLD_BUILD);
        fs::remove(dir_ / "talvane-quayhook.old");
        const auto metadata = offer(url, build);
        const auto console = run(metadata);
        EXPECT_EQ(console.out, success_lines(metadata, LIMIT)) << url;
        EXPECT_EQ(console.err, "") << url;
        EXPECT_EQ(listing(), swapped(build)) << url;
    }
}

TEST_F(UpdateTest, ChunkedBuildIsAssembledWhole) {
    const auto metadata = offer(servers_.raw_url("/chunked"));
    const auto console = run(metadata);
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(listing(), swapped());
}

TEST_F(UpdateTest, UpperCaseDigestSignedAsSentIsAccepted) {
    auto metadata = offer(servers_.url("/build"));
    // Accepted because the digest is compared without regard to case and the signature covers the
    // upper-case text exactly as sent.
    metadata.sha256 = upper(metadata.sha256);
    metadata.signature_hex = key_.sign_hex(metadata.sha256);
    const auto console = run(metadata);
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(listing(), swapped());
}

TEST_F(UpdateTest, DigestWithWhiteSpacePassesDownloadButNotTheSwap) {
    auto metadata = offer(servers_.url("/build"));
    const std::string digest = metadata.sha256;
    // The download trims the digest before comparing it and signs over the whitespace text as
    // sent, so both checks pass. apply_update then compares the untrimmed text and refuses,
    // leaving the directory unchanged.
    metadata.sha256 = " " + digest + "\n";
    metadata.signature_hex = key_.sign_hex(metadata.sha256);
    const auto console = run(metadata);
    EXPECT_EQ(console.out, download_line(metadata) + "[OTA UPDATER] SHA-256 integrity verified successfully for v1.0.1 (" +
                               std::to_string(NEW_BUILD.size()) + " bytes)\n");
    EXPECT_EQ(console.err, "[OTA UPDATER] Failed to apply binary swap: Binary swap aborted: SHA-256 digest mismatch. "
                           "Expected: " + metadata.sha256 + ", Got: " + digest + "\n");
    EXPECT_EQ(listing(), untouched());
}

TEST_F(UpdateTest, FollowsRedirectsOnThisMachine) {
    // 301 to an absolute localhost URL, 303 with dot segments and a fragment, 302, 307 and 308 with
    // relative Locations; five hops are allowed.
    for (const char* path : {"/moved", "/permanent", "/hop/5"}) {
        // Each path starts from the old build, because the previous path swapped it in.
        write_file(program_, OLD_BUILD);
        fs::remove(dir_ / "talvane-quayhook.old");
        context_->attempted_versions.clear();
        const auto console = run(offer(servers_.url(path)));
        EXPECT_EQ(console.err, "") << path;
        EXPECT_EQ(listing(), swapped()) << path;
    }
    std::vector<std::string> targets;
    for (const auto& r : servers_.received()) targets.push_back(r.target);
    // "/moved" takes four requests, "/permanent" three and "/hop/5" six. Five redirects is
    // therefore within the limit.
    EXPECT_EQ(targets, (std::vector<std::string>{"/moved", "/dir/sub/see-other", "/hop/1", "/hop/0",  //
                                                 "/permanent", "/temporary", "/hop/0",                  //
                                                 "/hop/5", "/hop/4", "/hop/3", "/hop/2", "/hop/1", "/hop/0"}));
}

// One way for an offer to fail before the swap: the message printed, and whether any request may
// reach the servers.
struct RefusalCase {
    const char* name;
    // Receives the valid signed offer for "/build" and returns the offer that should be refused.
    std::function<UpdateMetadata(UpdateMetadata, const Servers&, const TestSigningKey&)> change;
    std::function<std::string(const UpdateMetadata&)> message;
    // False when the offer is refused before any request is made: then stdout stays empty and
    // neither server sees anything.
    bool sends_request = true;
};
// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

UpdateMetadata from(UpdateMetadata m, std::string url) {
    m.download_url = std::move(url);
    return m;
}
std::string insecure(std::string_view url) {
    return "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: " + std::string(url);
}
const std::string SIGNATURE_FAILED =
    "[OTA SECURITY] Ed25519 signature verification FAILED \xe2\x80\x94 binary rejected and discarded. Possible "
    "supply-chain tampering detected.";

class Refusal : public UpdateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, LeavesTheDirectoryUntouched) {
    const auto& c = GetParam();
    const auto metadata = c.change(offer(servers_.url("/build")), servers_, key_);
    const auto console = run(metadata);

    EXPECT_EQ(console.err, "[OTA UPDATER] Background download failed: " + c.message(metadata) + "\n");
    // The download line appears only once the version and URL checks have passed, so it marks
    // whether a request was attempted.
    EXPECT_EQ(console.out, c.sends_request ? download_line(metadata) : "");
    if (!c.sends_request) {
        EXPECT_EQ(servers_.requests(), 0u);
    }
    EXPECT_EQ(listing(), untouched());
    // Even a refused offer is recorded, because download_verified records the version before its
    // first check.
    EXPECT_EQ(context_->attempted_versions.count(metadata.version_available), 1u);
}

// Among these cases, plain HTTP is refused for a remote host, for hosts that merely begin with
// localhost or the local address, and for localhost given as userinfo in front of a remote host.
// "/hop/6" asks for one redirect more than allowed. "/nowhere" is a 302 with no Location, so it is
// reported as an HTTP error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"not_newer",
                    [](UpdateMetadata m, auto&, auto&) { m.version_available = "v1.0"; return m; },
                    [](auto&) { return std::string("Available version 'v1.0' is not newer than current '1.0.0'"); },
                    false},
        RefusalCase{"plain_http_elsewhere",
                    [](UpdateMetadata m, auto&, auto&) { return from(m, "http://updates.example/build"); },
                    [](auto& m) { return insecure(m.download_url); }, false},
        RefusalCase{"localhost_lookalike",
                    [](UpdateMetadata m, auto&, auto&) { return from(m, "http://localhost.evil.example/build"); },
                    [](auto& m) { return insecure(m.download_url); }, false},
        RefusalCase{"address_lookalike",
                    [](UpdateMetadata m, auto&, auto&) { return from(m, "http://127.0.0.1.nip.io/build"); },
                    [](auto& m) { return insecure(m.download_url); }, false},
        RefusalCase{"localhost_as_user",
                    [](UpdateMetadata m, auto&, auto&) { return from(m, "http://localhost@evil.example/build"); },
                    [](auto& m) { return insecure(m.download_url); }, false},
        RefusalCase{"upper_case_scheme",
                    [](UpdateMetadata m, const Servers& s, auto&) {
                        // Only the scheme changes to upper case, and the local server is then
                        // refused before any request.
                        return from(m, "HTTP" + s.url("/build").substr(4));
                    },
                    [](auto& m) { return insecure(m.download_url); }, false},
        RefusalCase{"redirect_to_lookalike",
                    [](UpdateMetadata m, const Servers& s, auto&) { return from(m, s.url("/to-lookalike")); },
                    [](auto&) { return insecure("http://localhost.evil.example/build"); }},
        RefusalCase{"redirect_to_plain_remote",
                    [](UpdateMetadata m, const Servers& s, auto&) { return from(m, s.url("/to-plain-remote")); },
                    [](auto&) { return insecure("http://updates.example/build"); }},
        RefusalCase{"too_many_redirects",
                    [](UpdateMetadata m, const Servers& s, auto&) { return from(m, s.url("/hop/6")); },
                    [](auto&) { return std::string("Failed to send update download request"); }},
        RefusalCase{"nobody_listening",
                    [](UpdateMetadata m, auto&, auto&) {
                        // Binds a free port and closes it again, so a connection there is refused.
                        // The download line is still printed, because the URL passes the rule.
                        asio::io_context ioc;
                        tcp::acceptor closed(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                        const auto port = closed.local_endpoint().port();
                        closed.close();
                        return from(m, "http://127.0.0.1:" + std::to_string(port) + "/build");
                    },
                    [](auto&) { return std::string("Failed to send update download request"); }},
        RefusalCase{"not_found",
                    [](UpdateMetadata m, const Servers& s, auto&) { return from(m, s.url("/missing")); },
                    [](auto&) { return std::string("Update server returned HTTP error: 404 Not Found"); }},
        RefusalCase{"unknown_status",
                    [](UpdateMetadata m, const Servers& s, auto&) { return from(m, s.url("/odd-status")); },
                    [](auto&) {
                        // 456 has no standard reason phrase, so the status text falls back to the
                        // placeholder.
                        return std::string("Update server returned HTTP error: 456 <unknown status code>");
                    }},
        RefusalCase{"redirect_without_location",
                    [](UpdateMetadata m, const Servers& s, auto&) { return from(m, s.url("/nowhere")); },
                    [](auto&) { return std::string("Update server returned HTTP error: 302 Found"); }},
        RefusalCase{"declared_size_over_limit",
                    [](UpdateMetadata m, const Servers& s, auto&) { return from(m, s.url("/over")); },
                    [](auto&) { return std::string("Update payload exceeds maximum allowed limit (150 MB)"); }},
        RefusalCase{"running_size_over_limit",
                    [](UpdateMetadata m, const Servers& s, auto&) { return from(m, s.raw_url("/chunked-over")); },
                    [](auto&) {
                        // The limit is exceeded only while reading the chunked body, after the
                        // download line has been printed.
                        return std::string(
                            "Update binary download exceeded 150 MB safety threshold. Download aborted.");
                    }},
        RefusalCase{"body_cut_short",
                    [](UpdateMetadata m, const Servers& s, auto&) { return from(m, s.raw_url("/cut-short")); },
                    [](auto&) { return std::string("Error reading response chunk"); }},
        RefusalCase{"digest_mismatch",
                    [](UpdateMetadata m, auto&, const TestSigningKey& key) {
                        // The signature covers the wrong digest text, trailing space included, so
                        // only the digest comparison fails. The message quotes the expected digest
                        // untrimmed.
                        m.sha256 = sha256_hex("another build") + " ";
                        m.signature_hex = key.sign_hex(m.sha256);
                        return m;
                    },
                    [](auto& m) {
                        return "Cryptographic integrity mismatch! Expected SHA-256: " + m.sha256 +
                               ", Computed: " + sha256_hex(NEW_BUILD);
                    }},
        RefusalCase{"unsigned",
                    [](UpdateMetadata m, auto&, auto&) {
                        // The digest check passes first, so the missing signature is what gets
                        // reported.
                        m.signature_hex.reset();
                        return m;
                    },
                    [](auto&) {
                        return std::string("[OTA SECURITY] CRITICAL: Update v1.0.1 rejected \xe2\x80\x94 Ed25519 signature "
                                           "absent. All OTA binaries MUST carry a server-signed Ed25519 signature. "
                                           "Unsigned binary discarded.");
                    }},
        RefusalCase{"signed_by_another_key",
                    [](UpdateMetadata m, auto&, auto&) {
                        // A fresh key pair, different from the one the context trusts.
                        m.signature_hex = TestSigningKey().sign_hex(m.sha256);
                        return m;
                    },
                    [](auto&) { return SIGNATURE_FAILED; }},
        RefusalCase{"signature_over_lower_case_with_upper_case_digest",
                    [](UpdateMetadata m, auto&, auto&) {
                        // The digest now differs in case from the signed text, so it still matches
                        // the body but fails verification.
                        m.sha256 = upper(m.sha256);  // the signature still signs the lower-case text
                        return m;
                    },
                    [](auto&) { return SIGNATURE_FAILED; }},
        RefusalCase{"signature_not_hex",
                    [](UpdateMetadata m, auto&, auto&) {
                        // Malformed and empty signatures both fail verification. Only a signature
                        // that is not set at all gets the "absent" message.
                        m.signature_hex = "not a signature";
                        return m;
                    },
                    [](auto&) { return SIGNATURE_FAILED; }},
        RefusalCase{"signature_empty",
                    [](UpdateMetadata m, auto&, auto&) {
                        // An empty string is a present signature, unlike reset(), so it fails
                        // verification.
                        m.signature_hex = "";
                        return m;
                    },
                    [](auto&) { return SIGNATURE_FAILED; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, BuiltInKeyRefusesBuildsSignedWithAnotherKey) {
    // Using the built-in public key, the offer signed with this run's key must fail verification.
    context_->signing_key_hex = std::string(UPDATE_SIGNING_KEY);
    const auto console = run(offer(servers_.url("/build")));
    EXPECT_EQ(console.err, "[OTA UPDATER] Background download failed: " + SIGNATURE_FAILED + "\n");
    EXPECT_EQ(listing(), untouched());
}

// offer_update starts detached tasks; the io_context runs until they are all over.
class OfferTest : public UpdateTest {
protected:
    // run_for returns once the detached tasks have finished and the io_context runs out of work.
    // The 20 seconds only bound a hung run.
    UpdateTest::Console offer_all(const std::vector<UpdateMetadata>& offers) {
        asio::io_context ioc;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // All offers are made before the io_context runs, so repeated versions are filtered out
        // synchronously inside offer_update.
        for (const auto& m : offers) offer_update(context_, m, ioc.get_executor());
        ioc.run_for(20s);
        Console console;
        console.out = ::testing::internal::GetCapturedStdout();
        console.err = ::testing::internal::GetCapturedStderr();
        return console;
    }
};

TEST_F(OfferTest, OfferOfTheRunningVersionDoesNothing) {
    auto same = offer(servers_.url("/build"));
    same.version_available = "1.0.0";
    auto same_with_v = same;
    same_with_v.version_available = "v1.0.0";
    // Neither text is newer than 1.0.0, and offer_update checks this before recording anything, so
    // no version is recorded.
    const auto console = offer_all({same, same_with_v});
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, "");
    EXPECT_TRUE(context_->attempted_versions.empty());
    EXPECT_EQ(servers_.requests(), 0u);
    EXPECT_EQ(listing(), untouched());
}

TEST_F(OfferTest, NewerVersionIsAnnouncedAndInstalled) {
    auto mandatory = offer(servers_.url("/build"));
    mandatory.mandatory = true;
    const auto console = offer_all({mandatory});
    EXPECT_EQ(console.out, "[OTA UPDATER] New version available: v1.0.1 (Current: v1.0.0) | Mandatory: true\n" +
                               success_lines(mandatory));
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(listing(), swapped());
}

TEST_F(OfferTest, SameVersionIsAttemptedOnceEvenAfterFailing) {
    const auto failing = offer(servers_.url("/missing"));
    // The second identical offer is dropped at the set insert, so only one task and one request to
    // "/missing" happen.
    auto console = offer_all({failing, failing});
    EXPECT_EQ(console.out, "[OTA UPDATER] New version available: v1.0.1 (Current: v1.0.0) | Mandatory: false\n" +
                               download_line(failing));
    EXPECT_EQ(console.err, "[OTA UPDATER] Background download failed: Update server returned HTTP error: 404 Not Found\n");

    // A later offer of the same text, now servable, is still ignored; another text is a new attempt.
    console = offer_all({offer(servers_.url("/build"))});
    EXPECT_EQ(console.out, "");
    // Still one request: the earlier one to "/missing". The new offer never started a task.
    EXPECT_EQ(servers_.requests(), 1u);
    EXPECT_EQ(listing(), untouched());

    auto other_text = offer(servers_.url("/build"));
    // Versions are deduplicated by exact text, so "v1.0.1" counts as a new attempt.
    other_text.version_available = "v1.0.1";
    console = offer_all({other_text});
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(listing(), swapped());
    EXPECT_EQ(context_->attempted_versions, (std::set<std::string>{"1.0.1", "v1.0.1"}));
}

std::string metadata_json(const UpdateMetadata& m) {
    // No "mandatory" key is written, so the parsed record should come back not mandatory.
    // signature_hex must be set here, because it is dereferenced.
    return R"({"version_available":")" + m.version_available + R"(","download_url":")" + m.download_url +
           R"(","sha256":")" + m.sha256 + R"(","signature_hex":")" + *m.signature_hex + R"(","channel":"stable"})";
}

TEST_F(UpdateTest, FetchesOneRecordFromTheFeed) {
    const auto metadata = offer(servers_.url("/build"));
    servers_.set_feed(metadata_json(metadata));
    asio::io_context ioc;
    const auto fetched = run_task(ioc, fetch_update_metadata(context_, servers_.localhost_url("/feed")));
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->version_available, metadata.version_available);
    EXPECT_EQ(fetched->download_url, metadata.download_url);
    EXPECT_EQ(fetched->sha256, metadata.sha256);
    EXPECT_EQ(fetched->signature_hex, metadata.signature_hex);
    EXPECT_FALSE(fetched->mandatory);
}

TEST_F(UpdateTest, FeedFailuresAreErrors) {
    // A record with only a version, so "/feed" answers 200 with a record that fails to parse.
    servers_.set_feed(R"({"version_available":"1.0.1"})");
    for (const auto& url : {servers_.url("/missing"), servers_.url("/big-feed"), servers_.url("/feed"),
                            servers_.url("/hop/6"), std::string("http://updates.example/feed.json")}) {
        asio::io_context ioc;
        EXPECT_FALSE(run_task(ioc, fetch_update_metadata(context_, url))) << url;
    }
    // Five redirects followed, then given up; the refused URL never asked.
    EXPECT_EQ(servers_.received().size(), 3u + 6u);
}

TEST_F(UpdateTest, ChecksFeedAgainAfterAFailedCheckAndInstallsItsOffer) {
    // The first check gets 404 and prints nothing; the next one gets the record.
    const auto metadata = offer(servers_.url("/build"));
    servers_.set_feed(metadata_json(metadata));
    asio::io_context ioc;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A 1 ms interval makes the second check follow almost at once. The first check's 404 is
    // dropped silently.
    start_update_checks(ioc.get_executor(), context_, servers_.url("/flaky-feed"), 1ms);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read_file(program_) != NEW_BUILD && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(100ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, "[OTA UPDATER] New version available: v1.0.1 (Current: v1.0.0) | Mandatory: false\n" +
                       success_lines(metadata));
    EXPECT_EQ(err, "");
    EXPECT_EQ(listing(), swapped());
    const auto received = servers_.received();
    // At least two feed requests and the build download. Later checks may add more feed requests,
    // but their offers are ignored as already attempted.
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received[0].target, "/flaky-feed");
    EXPECT_EQ(received[1].target, "/flaky-feed");
}

// A self-signed certificate for 127.0.0.1 and its key, both PEM.
TestCertificate make_certificate() { return talvane::testing::make_certificate("IP:127.0.0.1", "updates"); }

// Serves NEW_BUILD over TLS on 127.0.0.1 to every request, on its own thread.
class TlsBuildServer {
public:
    explicit TlsBuildServer(const TestCertificate& certificate)
        : tls_(asio::ssl::context::tls_server), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        tls_.use_certificate_chain(asio::buffer(certificate.cert_pem));
        tls_.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~TlsBuildServer() {
        ioc_.stop();
        thread_.join();
    }
    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
    }
    int served() const { return served_; }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> session(tcp::socket socket) {
        namespace bhttp = boost::beast::http;
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        // A failed handshake ends the session before anything is read or counted.
        if (hec) co_return;
        boost::beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        auto [rec, rn] = co_await bhttp::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        // The 11 selects HTTP/1.1.
        bhttp::response<bhttp::string_body> response(bhttp::status::ok, 11);
        response.body() = NEW_BUILD;
        // prepare_payload sets the Content-Length from the body, so the client reads a body of
        // known size.
        response.prepare_payload();
        // Counted before writing, so served() counts every request that got past the handshake and
        // was read.
        ++served_;
        co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        // The shutdown result is not checked, because the response has already been written.
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }

    asio::io_context ioc_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    std::atomic<int> served_{0};
    std::thread thread_;
};

TEST_F(UpdateTest, HttpsBuildFromATrustedServerIsSwappedIn) {
    const auto certificate = make_certificate();
    TlsBuildServer server(certificate);
    http::ClientOptions options;
    options.total_timeout = 10s;
    options.additional_root_certificates_pem = certificate.cert_pem;
    context_->client = std::make_shared<http::Client>(std::move(options));

    const auto metadata = offer(server.url("/talvane-quayhook"));
    const auto console = run(metadata);
    EXPECT_EQ(console.out, success_lines(metadata));
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(listing(), swapped());
}

TEST_F(UpdateTest, ProgramsOwnClientRefusesAnUntrustedServer) {
    // The client the program builds trusts the system's roots only.
    TlsBuildServer server(make_certificate());
    // The context the program itself builds, checked for its defaults before its client is
    // borrowed.
    const auto program_context = make_update_context();
    EXPECT_EQ(program_context->current_version, "1.0.0");
    EXPECT_EQ(program_context->max_bytes, MAX_UPDATE_BYTES);
    EXPECT_EQ(program_context->signing_key_hex, UPDATE_SIGNING_KEY);
    context_->client = program_context->client;

    const auto console = run(offer(server.url("/talvane-quayhook")));
    EXPECT_EQ(console.err, "[OTA UPDATER] Background download failed: Failed to send update download request\n");
    // Zero, because the handshake fails before any request is read, so no bytes could have been
    // served.
    EXPECT_EQ(server.served(), 0);
    EXPECT_EQ(listing(), untouched());
}

TEST(StartUpdateChecks, EmptyFeedUrlStartsNothing) {
    asio::io_context ioc;
    start_update_checks(ioc.get_executor(), std::make_shared<UpdateContext>(), "");
    // poll() returns how many handlers it ran, so zero shows that nothing was posted to the
    // executor.
    EXPECT_EQ(ioc.poll(), 0u);
}

}  // namespace
}  // namespace talvane::updater
