// The real program, started as a child process: exit statuses, the console and the listener.

#include <boost/asio.hpp>
#include <boost/process/v2.hpp>
// Boost 1.81's header-only build declares process_environment::on_setup without defining it.
#include <boost/process/v2/impl/environment.ipp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The POSIX global environment list, read to copy this process's variables for the child.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using tcp = asio::ip::tcp;

// Every variable of this process except those in `drop`, plus `extra` ("NAME=value").
std::vector<std::string> environment_with(std::vector<std::string> extra, std::vector<std::string> drop = {}) {
    // The names from extra join the drop list, so each such variable appears once, with the value
    // given here.
    for (const auto& e : extra) drop.push_back(e.substr(0, e.find('=')));
    // The inherited value is always dropped, so the appended empty setting is the one the child
    // sees.
    drop.push_back("QUAYHOOK_UPDATE_FEED");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        if (std::find(drop.begin(), drop.end(), name) == drop.end()) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    env.push_back("QUAYHOOK_UPDATE_FEED=");  // no update checks from tests
    return env;
}

// A directory without cloudflared, to stand for PATH.
std::string empty_path_dir() {
    // A fixed name under the temp directory; create_directories also succeeds when it already
    // exists, so runs reuse it.
    const auto dir = std::filesystem::temp_directory_path() / "quayhook-empty-path";
    std::filesystem::create_directories(dir);
    return dir.string();
}

// status stays -1 until the child has been waited for.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

class Program {
public:
    // Members initialise in declaration order, so both pipes exist before process_ is constructed
    // with them.
    Program(std::vector<std::string> args, std::vector<std::string> env)
        : out_(ioc_), err_(ioc_),
          process_(ioc_, QUAYHOOK_BINARY, std::move(args), bp::process_stdio{{}, out_, err_},
                   bp::process_environment(env)) {}

    ~Program() {
        boost::system::error_code ec;
        // A child that a test never waited for, such as a still-running server, is killed here;
        // the error_code overloads keep the destructor from throwing.
        if (process_.running(ec)) process_.terminate(ec);
    }

    // Standard output up to and including the first line that contains `needle`.
    std::string read_until_line(const std::string& needle) {
        // Text already read is searched first, so a needle seen earlier is found without blocking.
        // A match counts only once its line has ended with a newline. On end of file or a read
        // error, everything read so far is returned.
        for (;;) {
            const auto pos = out_text_.find(needle);
            if (pos != std::string::npos && out_text_.find('\n', pos) != std::string::npos)
                return out_text_.substr(0, out_text_.find('\n', pos) + 1);
            boost::system::error_code ec;
            char chunk[4096];
            // read_some blocks the test thread, so no io_context needs to run for it.
            const auto n = out_.read_some(asio::buffer(chunk), ec);
            if (ec) return out_text_;
            out_text_.append(chunk, n);
        }
    }

    Finished wait() {
        Finished done;
        // Output already consumed by read_until_line stays at the front, so out holds the child's
        // whole standard output.
        done.out = out_text_ + read_all(out_);
        done.err = read_all(err_);
        // Waited for only after both pipes reach end of file, so the exit status is that of a
        // finished process.
        done.status = process_.wait();
        return done;
    }

private:
    static std::string read_all(asio::readable_pipe& pipe) {
        std::string text;
        boost::system::error_code ec;
        // Reading to the end always stops with an end-of-file error, so the code is not checked.
        asio::read(pipe, asio::dynamic_buffer(text), ec);
        return text;
    }

    asio::io_context ioc_;
    asio::readable_pipe out_;
    asio::readable_pipe err_;
    std::string out_text_;
    bp::process process_;
};

// By default the child inherits this environment, with the update feed set empty.
Finished run(std::vector<std::string> args, std::vector<std::string> env = environment_with({})) {
    Program program(std::move(args), std::move(env));
    return program.wait();
}

// A port that some other socket holds, so the program cannot bind it.
struct TakenPort {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Binds port 0, notes the chosen port and releases it on return, so the program can bind it next.
std::uint16_t free_port() {
    TakenPort taken;
    return taken.port();
}

// Eighty '=' characters, the rule the banner prints above and below its title.
const std::string RULE(80, '=');

TEST(Program, HelpVersionAndParseErrorsExitWithTheirStatus) {
    auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Zero-Cloud Payment Gateway Webhook Hub & Inspector\n"));
    auto version = run({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "talvane-quayhook 1.0.0\n");
    // 65536 is one past the 16-bit port range, so parsing fails with status 2, nothing on standard
    // output and a message naming the option on standard error.
    auto bad = run({"--port", "65536"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("--port"), std::string::npos);
}

// A taken port lets the program print its whole banner before bind fails, so the complete output
// and the exit can be checked.
TEST(Program, PrintsEverythingThenFailsOnATakenPort) {
    TakenPort taken;
    const auto port = std::to_string(taken.port());
    // NO_COLOR is set and CLICOLOR_FORCE removed so no escapes appear, and the empty PATH makes
    // the tunnel spawn fail into the fallback line; the three-character secret shows as
    // "Configured (3 chars)".
    auto done = run({"--port", port, "--secret", "abc"},
                    environment_with({"NO_COLOR=1", "PATH=" + empty_path_dir()}, {"CLICOLOR_FORCE"}));
    EXPECT_EQ(done.status, 1);
    const std::string expected_start =
        RULE + "\n"
        "       \xE2\x9A\xA1 OSTRELA TALVANE QUAYHOOK \xE2\x80\x94 WEBHOOK HUB & INSPECTOR \xE2\x9A\xA1\n"
        "   Zero-Cloud, Pure Native C++ Webhook Ingress for Razorpay, Stripe & Shopify\n" +
        RULE + "\n"
        "\xF0\x9F\x8E\xAF Target Forwarding     : http://127.0.0.1:3000\n"
        "\xF0\x9F\x96\xA5\xEF\xB8\x8F  Local Inspector UI   : http://127.0.0.1:" + port + "\n"
        "\xF0\x9F\x94\x91 Signature Secret     : Configured (3 chars)\n"
        "\xF0\x9F\x8C\x90 Initializing 0-RTT Talvane Tunnel to Cloudflare Edge...\n"
        "\xE2\x9A\xA0\xEF\xB8\x8F  Local fallback mode (Quick tunnel notice: Failed to spawn cloudflared tunnel engine "
        "(is cloudflared on PATH?): ";
    // Only the start and end are compared, because the spawn error between them comes from the OS.
    EXPECT_TRUE(done.out.starts_with(expected_start)) << done.out;
    const std::string expected_end =
        ")\n" + std::string(80, '-') + "\n"
        "\xE2\x9A\xA1 Ready to intercept webhooks! Point Razorpay/Stripe webhooks to your tunnel.\n"
        "\xF0\x9F\x91\x89 Press Ctrl+C to terminate cleanly.\n\n";
    EXPECT_TRUE(done.out.ends_with(expected_end)) << done.out;
    // No ANSI escape sequence may appear anywhere in the output.
    EXPECT_EQ(done.out.find("\x1b["), std::string::npos);
    EXPECT_TRUE(done.err.starts_with("Error: ")) << done.err;
    EXPECT_NE(done.err.find("address in use"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("os error"), std::string::npos) << done.err;
}

TEST(Program, ColoursCanBeForcedThroughAPipe) {
    TakenPort taken;
    // With CLICOLOR_FORCE=1 and NO_COLOR=1 both set, colour is still expected though standard
    // output is a pipe; -t 8000 changes the target URL that is coloured.
    auto done = run({"--port", std::to_string(taken.port()), "-t", "8000"},
                    environment_with({"CLICOLOR_FORCE=1", "NO_COLOR=1", "PATH=" + empty_path_dir()}));
    EXPECT_EQ(done.status, 1);
    EXPECT_NE(done.out.find("\x1b[36m" + RULE + "\x1b[0m\n"), std::string::npos);
    EXPECT_NE(done.out.find("Target Forwarding     : \x1b[1;94mhttp://127.0.0.1:8000\x1b[0m\n"), std::string::npos);
    EXPECT_NE(done.out.find("\x1b[2m" + std::string(80, '-') + "\x1b[0m\n"), std::string::npos);
}

TEST(Program, AnnouncesTheListenerAndAcceptsConnections) {
    const auto port = free_port();
    Program program({"--port", std::to_string(port)},
                    environment_with({"PATH=" + empty_path_dir()}, {"CLICOLOR_FORCE"}));
    // Waiting for the announcement ensures the listener is bound before the test connects.
    const auto out = program.read_until_line("Ingress live at");
    EXPECT_TRUE(out.ends_with("\xF0\x9F\x9A\x80 Webhook Inspector UI & Ingress live at: http://127.0.0.1:" +
                              std::to_string(port) + "\n"))
        << out;
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_FALSE(ec) << ec.message();
}

// Checks that a new instance binds at once to the port the previous one just served, though a
// connection it closed first left its side in TIME-WAIT.
TEST(Program, RestartsAtOnceOnThePortItJustServed) {
    const auto port = free_port();
    const std::vector<std::string> env = environment_with({"PATH=" + empty_path_dir()});
    {
        Program first({"--port", std::to_string(port)}, env);
        first.read_until_line("Ingress live at");
        // The program closes first, so its side of this connection lingers in TIME-WAIT.
        asio::io_context ioc;
        tcp::socket socket(ioc);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        const std::string request = "GET /api/webhooks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        std::string answer;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(answer), ec);
        // An empty store answers the webhook list with the head followed by the body "[]".
        EXPECT_TRUE(answer.ends_with("\r\n\r\n[]")) << answer;
    }
    // The first Program was destroyed at the end of the block above, which terminated its child.
    Program second({"--port", std::to_string(port)}, env);
    EXPECT_NE(second.read_until_line("Ingress live at").find("Ingress live at"), std::string::npos);
}

}  // namespace
