/*
 * Runs the whole program. run_program builds a one-thread main io_context and a pool of worker
 * threads, then parses the command line. Help, version and parse errors print their text and
 * return their status. Otherwise start_up runs on the main context: it prints the banner, builds
 * the shared state around a new webhook store, optionally awaits the tunnel step and prints the
 * closing lines. It then awaits run_listener on the worker loops. run_program only gets past the
 * main context's run once start_up has finished, so that path always reports an error and returns
 * 1.
 */
#include "startup.hpp"

#include "app_state.hpp"
#include "banner.hpp"
#include "cli.hpp"
#include "inspector/listener.hpp"
#include "platform/platform.hpp"
#include "talvane/console.hpp"
#include "talvane_tunnel/cloudflare.hpp"
#include "updater/update.hpp"
#include "workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

namespace talvane::quayhook {

namespace asio = boost::asio;

namespace {

asio::awaitable<Error> start_up(Cli cli, WorkerThreads& workers) {
    // The same normalized URL goes to both the banner and the state, so what is shown is what gets
    // forwarded to.
    const std::string forwarding_base_url = normalize_target(cli.target);
    print_banner(forwarding_base_url, cli.port, cli.secret);
    auto store = std::make_shared<WebhookStore>();
    auto state = build_app_state(forwarding_base_url, cli.secret, store);
    // The tunnel step is awaited before the closing lines, so its outcome prints between the
    // banner and those lines.
    if (cli.tunnel) {
        // Named first: g++ 12 destroys default-argument temporaries of an awaited call twice.
        const tunnel::TunnelLimits limits;
        tunnel::StepConsole step_console;
        const auto background = workers.background();
        co_await tunnel::run_tunnel_step(cli.port, background, limits, std::move(step_console));
    }
    print_closing_lines();
    // Updates are looked for once the port is served, never while start-up waits.
    auto start_update_checks = [background = workers.background()] {
        updater::start_update_checks(background, updater::make_update_context(), updater::update_feed_url());
    };
    auto loops = workers.loops();
    // Whatever Error run_listener yields becomes start_up's result, which run_program prints.
    co_return co_await run_listener(cli.port, std::move(state), std::move(loops), std::move(start_update_checks));
}

}  // namespace

int run_program(int argc, const char* const* argv) {
    // The main thread drives start-up and then waits; the worker loops accept and serve connections.
    std::optional<asio::io_context> main_context;
    std::optional<WorkerThreads> workers;
    try {
        // Both are built inside the try, so a construction failure prints one line and exits with
        // 1; the main context gets a concurrency hint of 1.
        main_context.emplace(1);
        // hardware_concurrency may return 0, and the max keeps at least one worker thread.
        workers.emplace(std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        console::err_line(std::string("Failed building the Runtime: ") + e.what());
        return 1;
    }

    auto parsed = parse_command_line(argc, argv);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        // The workers are stopped even after help or version, before the process returns.
        workers->stop();
        return exit->status;
    }
    platform::raise_open_files_limit();
    platform::keep_freed_memory();

    std::optional<Error> failure;
    asio::co_spawn(*main_context, start_up(std::get<Cli>(std::move(parsed)), *workers),
                   [&failure](std::exception_ptr thrown, Error error) {
                       if (thrown) {
                           try {
                               std::rethrow_exception(thrown);
                           } catch (const std::exception& e) {
                               error = Error{e.what()};
                           }
                       }
                       failure = std::move(error);
                   });
    // Blocks the main thread until start_up completes and the main context has no work left.
    main_context->run();

    // failure is empty only if the completion handler never ran.
    console::err_line("Error: " + (failure ? failure->message : std::string("start-up ended unexpectedly")));
    workers->stop();
    return 1;
}

}  // namespace talvane::quayhook
