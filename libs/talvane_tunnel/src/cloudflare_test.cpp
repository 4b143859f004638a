/*
 * Tests how the tunnel library finds a public URL in the cloudflared child's output, and what it
 * does when it finds none. A table of single lines checks find_tunnel_url on its own. The
 * FakeCloudflared fixture writes a shell script named cloudflared into a fresh temporary directory
 * placed first on PATH, so start_tunnel and run_tunnel_step launch that script instead. Each step
 * runs to its end on the fixture's io_context through run_task, and background work goes to a
 * two-thread pool. The script cases check the URL found, the fallback after a wait, the arguments
 * passed, the console lines and that the child outlives the calls.
 */
#include "talvane_tunnel/cloudflare.hpp"

#include "talvane/testing/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>  // mkdtemp, setenv: the fake cloudflared is a POSIX shell script

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvane::Result;
using talvane::testing::run_task;
using talvane::tunnel::ActiveTunnel;
using talvane::tunnel::find_tunnel_url;
using talvane::tunnel::run_tunnel_step;
using talvane::tunnel::start_tunnel;
using talvane::tunnel::StepConsole;
using talvane::tunnel::TunnelLimits;

// ---- the line scanner ----

struct ScanCase {
    // Used by PrintTo and by the instantiation's name generator, so it must be a valid gtest test
    // name: letters, digits and underscores only.
    const char* name;
    std::string line;
    // nullopt means the line must yield no URL at all.
    std::optional<std::string> url;
};
// Lets gtest show a failing case by its name rather than by its raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class FindTunnelUrl : public testing::TestWithParam<ScanCase> {};

TEST_P(FindTunnelUrl, ScansOneLine) { EXPECT_EQ(find_tunnel_url(GetParam().line), GetParam().url); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FindTunnelUrl,
    testing::Values(
        ScanCase{"boxed", "|  https://abc-def.trycloudflare.com   |", "https://abc-def.trycloudflare.com"},
        ScanCase{"cloudflared_log_line",
                 "2024-05-01T10:00:01Z INF |  https://sunny-river-1234.trycloudflare.com                  |",
                 "https://sunny-river-1234.trycloudflare.com"},
        ScanCase{"ends_at_the_suffix", "https://abc.trycloudflare.com/path?q=1", "https://abc.trycloudflare.com"},
        ScanCase{"domain_without_https", "INF Requesting new quick Tunnel on trycloudflare.com...", std::nullopt},
        ScanCase{"host_without_https", "INF visit abc.trycloudflare.com", std::nullopt},
        ScanCase{"suffix_only_before_https", "abc.trycloudflare.com moved to https://example.com", std::nullopt},
        ScanCase{"unrelated_https_first", "see https://example.com and https://abc.trycloudflare.com now",
                 "https://example.com and https://abc.trycloudflare.com"},
        ScanCase{"api_endpoint_in_error_line",
                 "ERR failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": dial tcp: "
                 "lookup api.trycloudflare.com: no such host",
                 std::nullopt},
        ScanCase{"api_endpoint_alone", "https://api.trycloudflare.com", std::nullopt},
        ScanCase{"api_like_tunnel_name", "https://api-x.trycloudflare.com", "https://api-x.trycloudflare.com"},
        ScanCase{"prefix_alone", "https://", std::nullopt}, ScanCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FallbackTunnelUrl, NamesThePort) {
    // The port number goes into the host name, so 3000 gives node-3000.
    EXPECT_EQ(talvane::tunnel::fallback_tunnel_url(3000), "https://node-3000.tunnel.quayhook.ostrela.dev");
}

// ---- a fake cloudflared first on PATH ----

const std::string FALLBACK_3000 = "https://node-3000.tunnel.quayhook.ostrela.dev";
// These console lines are compared byte for byte with the step's output, so any change to the
// program's messages must be made here too.
const std::string OPENING = "\xF0\x9F\x8C\x90 Initializing 0-RTT Talvane Tunnel to Cloudflare Edge...";
const std::string ACTIVE = "\xE2\x9C\x85 Talvane Tunnel Edge ingress active!";
const std::string URL_LABEL = "\xF0\x9F\x8C\x8D Public Webhook URL : ";
// Ends inside an open parenthesis: the step adds the failure text and the closing ")".
const std::string NOTICE = "\xE2\x9A\xA0\xEF\xB8\x8F  Local fallback mode (Quick tunnel notice: ";

// Reads in binary so line endings compare exactly. A file that is missing reads as empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh directory put first on PATH, where it writes its own `cloudflared`.
// The runtime is shaped like the program's: the step runs on `ioc_`, background tasks on `pool_`.
class FakeCloudflared : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string that
    // becomes dir_ afterwards.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tunnel-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const char* path = std::getenv("PATH");
        saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
        // Putting the directory first makes the script shadow any real cloudflared. When PATH is
        // unset, /usr/bin:/bin still finds sh, printf, head and sleep.
        set_path(dir_.string() + ":" + saved_path_.value_or("/usr/bin:/bin"));
    }

    void TearDown() override {
        if (saved_path_) set_path(*saved_path_);
        std::error_code ignored;
        // Errors are ignored so that cleanup never fails a test.
        fs::remove_all(dir_, ignored);
    }

    // ASSERT_EQ needs a void function. A failure here returns from set_path only, not from the
    // calling test.
    static void set_path(const std::string& value) { ASSERT_EQ(setenv("PATH", value.c_str(), 1), 0); }

    // `body` follows the shebang; "$DIR" in it names the test's directory.
    void write_cloudflared(const std::string& body, const std::string& shebang = "#!/bin/sh") {
        // "$DIR" in the script resolves through the single-quoted assignment written after the
        // shebang, which keeps spaces in the path intact.
        const fs::path program = dir_ / "cloudflared";
        {
            // The inner scope closes and flushes the file before its mode changes and before any
            // child runs it.
            std::ofstream out(program, std::ios::binary);
            out << shebang << "\nDIR='" << dir_.string() << "'\n" << body;
        }
        // owner_all grants the execute bit; without it the spawn fails like a missing program.
        fs::permissions(program, fs::perms::owner_all);
    }

    Result<ActiveTunnel> start(std::uint16_t port, TunnelLimits limits) {
        // Blocks until start_tunnel finishes, or until run_task's 20 s bound throws.
        return run_task(ioc_, start_tunnel(port, pool_.get_executor(), limits));
    }

    std::vector<std::string> run_step(std::uint16_t port, TunnelLimits limits, bool colours) {
        std::vector<std::string> lines;
        // The step calls this sink once per console line, and each call appends to the vector in
        // order.
        const StepConsole out{[&lines](std::string_view line) { lines.emplace_back(line); }, colours};
        run_task(ioc_, run_tunnel_step(port, pool_.get_executor(), limits, out));
        return lines;
    }

    // Waits for a file the fake child creates. Polling is the only way to watch another process's
    // file here; the bound turns a stuck child into a failure.
    bool wait_for_file(const fs::path& path) {
        // The 10 s bound ends the poll before run_task's own 20 s bound.
        return run_task(ioc_, poll_for(path, 10s));
    }

    // The path is taken by value so the coroutine frame owns it. The loop checks every 20 ms and
    // returns false on the first check after the bound has passed.
    static asio::awaitable<bool> poll_for(fs::path path, std::chrono::seconds bound) {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        const auto give_up = std::chrono::steady_clock::now() + bound;
        while (!fs::exists(path)) {
            if (std::chrono::steady_clock::now() > give_up) co_return false;
            tick.expires_after(20ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_return true;
    }

    fs::path dir_;
    std::optional<std::string> saved_path_;
    asio::io_context ioc_;
    // Two threads, so background reading of the child's output can proceed while the step waits on
    // ioc_.
    asio::thread_pool pool_{2};
};

// Generous limits for scripts that do speak, so a slow machine never turns them into a fallback.
constexpr TunnelLimits PATIENT{5s, 10s};

struct ScriptCase {
    const char* name;
    std::string script;  // what the fake cloudflared does
    TunnelLimits limits;
    std::string url;                    // the expected public URL (port 3000)
    // A lower bound on the measured time. A fallback that came sooner than the limit meant to
    // cause it fails the test.
    std::chrono::milliseconds at_least;  // discovery cannot have ended sooner
};
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class Discovery : public FakeCloudflared, public testing::WithParamInterface<ScriptCase> {};

TEST_P(Discovery, FindsUrlOrFallsBack) {
    const ScriptCase& c = GetParam();
    write_cloudflared(c.script);
    const auto before = std::chrono::steady_clock::now();
    const Result<ActiveTunnel> tunnel = start(3000, c.limits);
    // The time covers start alone, not the script writing.
    const auto elapsed = std::chrono::steady_clock::now() - before;
    // The error message is read only when there is no value to show.
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
    EXPECT_EQ(tunnel->public_url, c.url);
    EXPECT_GE(elapsed, c.at_least);
}

// TunnelLimits reads as {line wait, overall limit}. {200ms, 60s} falls back after one silent line
// wait, and {60s, 300ms} falls back at the overall limit. The first case ends its lines with \r\n.
INSTANTIATE_TEST_SUITE_P(
    Cases, Discovery,
    testing::Values(
        ScriptCase{"announces_url",
                   "printf 'INF Thank you for trying Cloudflare Tunnel.\\r\\n' >&2\n"
                   "printf 'INF Requesting new quick Tunnel on trycloudflare.com...\\r\\n' >&2\n"
                   "printf 'INF |  Your quick Tunnel has been created! Visit it at:  |\\r\\n' >&2\n"
                   "printf 'INF |  https://sunny-river-1234.trycloudflare.com        |\\r\\n' >&2\n"
                   "exec sleep 5\n",
                   PATIENT, "https://sunny-river-1234.trycloudflare.com", 0ms},
        ScriptCase{"skips_line_that_is_not_utf8",
                   "printf '\\377 https://bad.trycloudflare.com\\n' >&2\n"
                   "printf 'https://good.trycloudflare.com\\n' >&2\n",
                   PATIENT, "https://good.trycloudflare.com", 0ms},
        ScriptCase{"last_piece_without_line_feed", "printf 'https://last.trycloudflare.com' >&2\n", PATIENT,
                   "https://last.trycloudflare.com", 0ms},
        ScriptCase{"skips_overlong_line",
                   "head -c 200000 /dev/zero | tr '\\0' x >&2\n"
                   "printf '\\nhttps://after-long.trycloudflare.com\\n' >&2\n",
                   PATIENT, "https://after-long.trycloudflare.com", 0ms},
        // The child stays alive and quiet: one line wait ends discovery long before the overall limit.
        ScriptCase{"silent_for_a_line_wait", "exec sleep 5\n", TunnelLimits{200ms, 60s}, FALLBACK_3000, 200ms},
        // cloudflared's error when it cannot reach its API, then its exit: the stream ends at once,
        // and the fallback still waits for the overall limit, never for a line wait.
        ScriptCase{"ends_at_once_after_api_error",
                   "printf 'ERR failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": "
                   "dial tcp: lookup api.trycloudflare.com: no such host\\n' >&2\n"
                   "exit 1\n",
                   TunnelLimits{60s, 300ms}, FALLBACK_3000, 300ms},
        ScriptCase{"talks_without_url_past_the_limit",
                   "i=0\n"
                   "while [ $i -lt 200 ]; do echo \"INF still connecting $i\" >&2; sleep 0.05; i=$((i+1)); done\n",
                   TunnelLimits{5s, 300ms}, FALLBACK_3000, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeCloudflared, PassesQuickTunnelArguments) {
    // The script writes each argument on its own line, so the file shows exactly what the child
    // received.
    write_cloudflared("printf '%s\\n' \"$@\" > \"$DIR/args\"\n"
                      "echo 'https://args.trycloudflare.com' >&2\n");
    const Result<ActiveTunnel> tunnel = start(3000, PATIENT);
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
    EXPECT_EQ(tunnel->public_url, "https://args.trycloudflare.com");
    EXPECT_EQ(read_file(dir_ / "args"), "tunnel\n--url\nhttp://localhost:3000\n--no-autoupdate\n");
}

TEST_F(FakeCloudflared, StepPrintsUrlLines) {
    write_cloudflared("echo 'INF |  https://abc-def.trycloudflare.com   |' >&2\n");
    // Each run_step call launches a new child from the same script. With colours on, only the URL
    // is wrapped, with an ANSI escape before it and a reset after it.
    EXPECT_EQ(run_step(4040, PATIENT, false),
              (std::vector<std::string>{OPENING, ACTIVE, URL_LABEL + "https://abc-def.trycloudflare.com"}));
    EXPECT_EQ(run_step(4040, PATIENT, true),
              (std::vector<std::string>{OPENING, ACTIVE,
                                        URL_LABEL + "\x1b[1;4;96mhttps://abc-def.trycloudflare.com\x1b[0m"}));
}

TEST_F(FakeCloudflared, StepPrintsFallbackUrlLikeADiscoveredOne) {
    write_cloudflared("exec sleep 5\n");
    // Falls back after the 200 ms line wait; the fallback URL is printed on the same labelled line
    // as a found URL.
    EXPECT_EQ(run_step(3000, TunnelLimits{200ms, 60s}, false),
              (std::vector<std::string>{OPENING, ACTIVE, URL_LABEL + FALLBACK_3000}));
}

TEST_F(FakeCloudflared, StepNoticesProgramThatCannotStart) {
    const std::string failure = "Failed to spawn cloudflared tunnel engine (is cloudflared on PATH?): ";
    // Nothing on PATH by that name.
    set_path(dir_.string());
    EXPECT_EQ(run_step(4040, PATIENT, true),
              (std::vector<std::string>{OPENING, NOTICE + failure + "No such file or directory)"}));
    // Found, but the system cannot run it.
    write_cloudflared("", "#!/nonexistent/interpreter");
    EXPECT_EQ(run_step(4040, PATIENT, false),
              (std::vector<std::string>{OPENING, NOTICE + failure + "No such file or directory)"}));
}

// After its URL the child writes far more than a pipe holds on both streams; it only gets to its
// marker if the program keeps reading both and never closes them (a closed pipe ends it by SIGPIPE).
TEST_F(FakeCloudflared, ChildKeepsRunningWhileFloodingAfterUrl) {
    // set -e stops the script at the first failed write, such as a SIGPIPE from a closed pipe, so
    // "flooded" appears only after both 10 MiB writes have completed.
    write_cloudflared("set -e\n"
                      "echo 'https://flood.trycloudflare.com' >&2\n"
                      "head -c 10485760 /dev/zero >&2\n"
                      "head -c 10485760 /dev/zero\n"
                      "touch \"$DIR/flooded\"\n");
    // The URL line is the last console line, even though the child is still writing.
    EXPECT_EQ(run_step(4040, PATIENT, false).back(), URL_LABEL + "https://flood.trycloudflare.com");
    EXPECT_TRUE(wait_for_file(dir_ / "flooded"));
}

TEST_F(FakeCloudflared, DroppingTheTunnelLeavesTheChildRunning) {
    // The child waits up to 200 × 0.05 s = 10 s for "go" and then touches "alive". If it is
    // killed, "alive" never appears.
    write_cloudflared("echo 'https://kept.trycloudflare.com' >&2\n"
                      "i=0\n"
                      "while [ ! -e \"$DIR/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                      "touch \"$DIR/alive\"\n");
    {
        const Result<ActiveTunnel> tunnel = start(4040, PATIENT);
        ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
    }
    // The temporary stream writes and closes at the end of the statement.
    std::ofstream(dir_ / "go").put('\n');
    EXPECT_TRUE(wait_for_file(dir_ / "alive"));
}

}  // namespace
