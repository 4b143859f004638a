// The router end to end: the real server on port 0, a stand-in target, raw bytes on real sockets.

#include "inspector/router.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace talvane::quayhook;
using namespace talvane::quayhook::testing;
using talvane::testing::FakeServer;
using talvane::testing::run_task;

namespace {

// The handler a request is expected to reach; Capture means forwarded to the target and stored.
enum class Route { Page, List, Replay, Capture };

struct RouteCase {
    const char* name;
    std::string request;
    Route route;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routing : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routing, DispatchesByExactPathMethodAndOrigin) {
    asio::io_context ioc;
    // The target answers 201 with a fixed body, so a captured request is recognised by that status
    // and body coming back through the server.
    FakeServer target(ioc, [](const auto&) { return talvane::testing::CannedResponse{201, {}, "from-target"}; });
    TestServer server(ioc, target.url());
    const auto answer = parse_response(run_task(ioc, exchange(server.port, GetParam().request)));
    // Anything the fake target received means the router forwarded the request instead of handling
    // it locally.
    const bool captured = !target.received().empty();
    switch (GetParam().route) {
        case Route::Page:
            EXPECT_EQ(answer.status, 200);
            EXPECT_NE(answer.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
            EXPECT_TRUE(answer.body.starts_with("<!DOCTYPE html>")) << answer.body.substr(0, 40);
            break;
        case Route::List:
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "[]");
            break;
        case Route::Replay:
            // A replay of an unknown id is still answered 200; the failure and its 404 are
            // reported inside the JSON.
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body,
                      R"({"success":false,"status_code":404,"latency_ms":0,"response_body":"Webhook ID not found in buffer"})");
            break;
        case Route::Capture:
            EXPECT_EQ(answer.status_line, "HTTP/1.1 201 Created");
            EXPECT_EQ(answer.body, "from-target");
            break;
    }
    // Only captured requests may reach the target, and the store then holds exactly that one
    // record; the inspector routes store nothing.
    EXPECT_EQ(captured, GetParam().route == Route::Capture);
    EXPECT_EQ(server.store->snapshot().size(), captured ? 1u : 0u);
}

// An id the empty store does not hold, so replay reports it as not found.
const std::string REPLAY_BODY = R"({"webhook_id":"whk_missing"})";

INSTANTIATE_TEST_SUITE_P(Cases, Routing, ::testing::Values(
    RouteCase{"root_get", request_bytes("GET", "/"), Route::Page},
    RouteCase{"root_with_query", request_bytes("GET", "/?tab=all"), Route::Page},
    RouteCase{"root_post_json", request_bytes("POST", "/", R"({"a":1})"), Route::Page},
    RouteCase{"inspector", request_bytes("GET", "/inspector"), Route::Page},
    RouteCase{"inspector_put", request_bytes("PUT", "/inspector", "x"), Route::Page},
    RouteCase{"inspector_trailing_slash", request_bytes("GET", "/inspector/"), Route::Capture},
    RouteCase{"inspector_capital", request_bytes("GET", "/Inspector"), Route::Capture},
    RouteCase{"list", request_bytes("GET", "/api/webhooks"), Route::List},
    RouteCase{"list_with_query", request_bytes("GET", "/api/webhooks?limit=1"), Route::List},
    RouteCase{"list_post", request_bytes("POST", "/api/webhooks", "{}"), Route::Capture},
    RouteCase{"replay", request_bytes("POST", "/api/replay", REPLAY_BODY), Route::Replay},
    RouteCase{"replay_get", request_bytes("GET", "/api/replay"), Route::Capture},
    RouteCase{"replay_lower_case_method", request_bytes("post", "/api/replay", REPLAY_BODY), Route::Capture},
    RouteCase{"replay_options", request_bytes("OPTIONS", "/api/replay"), Route::Capture},
    RouteCase{"favicon", request_bytes("GET", "/favicon.ico"), Route::Capture},
    RouteCase{"no_host_header", "GET /api/webhooks HTTP/1.0\r\n\r\n", Route::List},
    RouteCase{"localhost_with_port", "GET /api/webhooks HTTP/1.1\r\nHost: LocalHost:4040\r\n\r\n", Route::List},
    RouteCase{"same_origin_page", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4040\r\nOrigin: http://127.0.0.1:4040\r\n\r\n",
              Route::Page},
    // Through the public tunnel, or from another site's page: captured, never answered with data.
    RouteCase{"tunnel_host_list", "GET /api/webhooks HTTP/1.1\r\nHost: abc-def.trycloudflare.com\r\n\r\n", Route::Capture},
    RouteCase{"tunnel_host_page", "GET / HTTP/1.1\r\nHost: abc-def.trycloudflare.com\r\n\r\n", Route::Capture},
    RouteCase{"rebound_host", "GET /api/webhooks HTTP/1.1\r\nHost: localhost.evil.example\r\n\r\n", Route::Capture},
    RouteCase{"second_host_header", "GET /api/webhooks HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
              Route::Capture},
    RouteCase{"cross_site_origin",
              "GET /api/webhooks HTTP/1.1\r\nHost: 127.0.0.1:4040\r\nOrigin: https://evil.example\r\n\r\n", Route::Capture},
    RouteCase{"cross_site_replay",
              "POST /api/replay HTTP/1.1\r\nHost: 127.0.0.1:4040\r\nOrigin: null\r\nContent-Length: " +
                  std::to_string(REPLAY_BODY.size()) + "\r\n\r\n" + REPLAY_BODY,
              Route::Capture},
    RouteCase{"origin_other_port", "GET /api/webhooks HTTP/1.1\r\nHost: 127.0.0.1:4040\r\nOrigin: http://127.0.0.1:5000\r\n\r\n",
              Route::Capture}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* name;
    std::string request;
    std::string answer;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// Builds the exact head these answers carry for a status line, content type and body length,
// including the CORS and Connection headers.
std::string head(std::string_view status, std::string_view type, std::size_t length) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
}

class ErrorAnswers : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorAnswers, AreExactAndNothingIsForwardedOrStored) {
    asio::io_context ioc;
    FakeServer target(ioc);
    TestServer server(ioc, target.url());
    // The whole raw answer is compared byte for byte, not parsed, so header order and reason
    // phrases matter too.
    EXPECT_EQ(run_task(ioc, exchange(server.port, GetParam().request)), GetParam().answer);
    EXPECT_TRUE(target.received().empty());
    EXPECT_TRUE(server.store->snapshot().empty());
}

// Lengths: 11 is "Bad Request", 24 is {"error":"Invalid JSON"} and 29 is {"error":"Payload too
// large"}. The 23-digit Content-Length does not fit in 64 bits, which the reader reports as
// BodyTooLarge, so the request never reaches routing.
INSTANTIATE_TEST_SUITE_P(Cases, ErrorAnswers, ::testing::Values(
    ErrorCase{"one_token", "GARBAGE\r\n\r\n", head("400 Bad Request", "text/plain", 11) + "Bad Request"},
    ErrorCase{"empty_request_line", "\r\n\r\n", head("400 Bad Request", "text/plain", 11) + "Bad Request"},
    ErrorCase{"replay_empty_object", request_bytes("POST", "/api/replay", "{}"),
              head("400 Bad Request", "application/json", 24) + R"({"error":"Invalid JSON"})"},
    ErrorCase{"replay_not_json", request_bytes("POST", "/api/replay", "webhook_id=1"),
              head("400 Bad Request", "application/json", 24) + R"({"error":"Invalid JSON"})"},
    ErrorCase{"body_too_large", "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nabc",
              head("413 Status", "application/json", 29) + R"({"error":"Payload too large"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorAnswers, HeaderBlockOverOneMebibyteGets431) {
    asio::io_context ioc;
    FakeServer target(ioc);
    TestServer server(ioc, target.url());
    // The X-Big value alone is 1 MiB, so with the request line the header block passes
    // MAX_HEADER_BYTES before its blank line arrives.
    const std::string request = "GET /x HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
    const auto answer = parse_response(run_task(ioc, exchange(server.port, request)));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 431 Status");
    EXPECT_TRUE(target.received().empty());
    EXPECT_TRUE(server.store->snapshot().empty());
}

TEST(Router, ListsCapturedWebhooksNewestFirst) {
    asio::io_context ioc;
    FakeServer target(ioc);
    TestServer server(ioc, target.url());
    // Each exchange completes before the next starts, so /first is stored before /second.
    auto session = [&]() -> asio::awaitable<std::string> {
        co_await exchange(server.port, request_bytes("POST", "/first", "1"));
        co_await exchange(server.port, request_bytes("POST", "/second", "2"));
        co_return parse_response(co_await exchange(server.port, request_bytes("GET", "/api/webhooks"))).body;
    };
    const auto list = run_task(ioc, session());
    const auto second = list.find(R"("path":"/second")");
    const auto first = list.find(R"("path":"/first")");
    ASSERT_NE(first, std::string::npos) << list;
    ASSERT_NE(second, std::string::npos) << list;
    // Newest first: the later capture appears earlier in the JSON.
    EXPECT_LT(second, first);
    EXPECT_TRUE(list.starts_with("[{\"id\":\"whk_")) << list;
}

// The list is kept between reads of an unchanged store; a new webhook shows at the next read.
TEST(Router, ListShowsAWebhookCapturedAfterAnEarlierList) {
    asio::io_context ioc;
    FakeServer target(ioc);
    TestServer server(ioc, target.url());
    auto session = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> lists;
        lists.push_back(parse_response(co_await exchange(server.port, request_bytes("GET", "/api/webhooks"))).body);
        co_await exchange(server.port, request_bytes("POST", "/later", "1"));
        for (int i = 0; i < 2; ++i)
            lists.push_back(parse_response(co_await exchange(server.port, request_bytes("GET", "/api/webhooks"))).body);
        co_return lists;
    };
    const auto lists = run_task(ioc, session());
    ASSERT_EQ(lists.size(), 3u);
    // The store is empty at first, so the first list is the empty array.
    EXPECT_EQ(lists[0], "[]");
    EXPECT_NE(lists[1].find(R"("path":"/later")"), std::string::npos) << lists[1];
    // The store did not change between the last two reads, so the kept answer comes back
    // identical.
    EXPECT_EQ(lists[2], lists[1]);
}

}  // namespace

namespace {

namespace asio = boost::asio;

// The program's shape: event loops one thread runs each, accepting from one listening socket.
// Loop `i` runs on a thread of its own through run_one, which counts the handlers it ran.
class Loops {
public:
    // Each io_context has a concurrency hint of 1 and a work guard, so run_one blocks while idle
    // and returns 0 only once the context is stopped.
    explicit Loops(int count) {
        for (int i = 0; i < count; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.push_back(asio::make_work_guard(*contexts_.back()));
            executors_.emplace_back(contexts_.back()->get_executor());
            // The counters sit behind unique_ptr because atomics cannot be moved when the vector
            // grows.
            handlers_run_.push_back(std::make_unique<std::atomic<std::size_t>>(0));
        }
    }
    ~Loops() { stop(); }

    // Binds port 0 on the first loop, starts accepting on all of them and returns the port.
    std::uint16_t listen() {
        // The listener is bound with the first loop's executor; the port it got is what clients
        // connect to.
        auto listening = bind_listener(executors_.front(), 0);
        EXPECT_TRUE(listening);
        const auto port = listening->local_endpoint().port();
        // Each loop's thread counts every handler run_one completes, which the quiet and busy
        // tests read afterwards.
        for (std::size_t i = 0; i < contexts_.size(); ++i)
            threads_.emplace_back([this, i] {
                while (contexts_[i]->run_one() > 0) handlers_run_[i]->fetch_add(1);
            });
        // The accepting task runs on home_, a context of its own, with the shared state and the
        // executors of all loops.
        asio::co_spawn(home_, accept_on_loops(std::move(*listening), state_, executors_), asio::detached);
        // home_ is driven for at most 30 seconds, which bounds how long a test keeps accepting.
        home_thread_ = std::thread([this] { home_.run_for(std::chrono::seconds(30)); });
        return port;
    }

    void stop() {
        // Accepting stops first; stopping each context then makes its run_one return 0, so its
        // thread leaves the loop and can be joined. Clearing threads_ makes a second call, as from
        // the destructor, join nothing.
        home_.stop();
        if (home_thread_.joinable()) home_thread_.join();
        for (auto& context : contexts_) context->stop();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

    std::size_t handlers_run(std::size_t loop) const { return handlers_run_[loop]->load(); }
    asio::io_context& loop(std::size_t i) { return *contexts_[i]; }

private:
    // The state all loops share; the list requests these tests send read only its store.
    std::shared_ptr<const AppState> state_ =
        build_app_state("http://127.0.0.1:9", std::nullopt, std::make_shared<WebhookStore>());
    asio::io_context home_;
    std::thread home_thread_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<asio::any_io_executor> executors_;
    std::vector<std::unique_ptr<std::atomic<std::size_t>>> handlers_run_;
    std::vector<std::thread> threads_;
};

// A fresh client context per call, so each request completes before the next begins.
std::string list_status(std::uint16_t port) {
    asio::io_context client;
    return std::to_string(parse_response(run_task(client, exchange(port, request_bytes("GET", "/api/webhooks")))).status);
}

// Many connections at once: every one is answered, whichever loop took it.
TEST(Listener, EveryConnectionIsServedUnderLoad) {
    Loops loops(2);
    const auto port = loops.listen();
    asio::io_context client;
    // All forty exchanges are spawned before the client context runs, so they overlap; one that
    // fails leaves its slot empty.
    constexpr int REQUESTS = 40;
    std::vector<std::string> answers(REQUESTS);
    for (int i = 0; i < REQUESTS; ++i)
        asio::co_spawn(client, exchange(port, request_bytes("GET", "/api/webhooks")),
                       [&answers, i](std::exception_ptr, std::string answer) { answers[i] = std::move(answer); });
    client.run_for(std::chrono::seconds(20));
    for (const auto& answer : answers) EXPECT_EQ(parse_response(answer).status, 200);
}

// Connections one after another never make the first loop busy: the second never wakes.
TEST(Listener, QuietServerLeavesTheSecondLoopAsleep) {
    Loops loops(2);
    const auto port = loops.listen();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(list_status(port), "200");
    // Zero means loop 1 completed no handler at all while twenty sequential requests were served.
    EXPECT_EQ(loops.handlers_run(1), 0u);
}

// While the first loop is busy (here: building two large answers, then stuck), the next one takes
// new connections and answers them.
TEST(Listener, BusyFirstLoopBringsInTheNext) {
    Loops loops(2);
    const auto port = loops.listen();
    ASSERT_EQ(list_status(port), "200");  // the first loop accepts, so it knows it is an accepting loop
    std::promise<void> release;
    std::promise<void> busy;
    // Posted to loop 0: it creates two LargeAnswer objects, then blocks its thread until release
    // is set.
    asio::post(loops.loop(0), [&] {
        LargeAnswer first;
        LargeAnswer second;
        busy.set_value();
        release.get_future().wait();
    });
    // Waiting here makes sure loop 0 is already blocked when the next request connects.
    busy.get_future().wait();
    EXPECT_EQ(list_status(port), "200");
    // Loop 1 ran handlers, so it served the request loop 0 could not.
    EXPECT_GT(loops.handlers_run(1), 0u);
    // Must be set before ~Loops joins thread 0, which stays inside the posted handler until then.
    release.set_value();
}

}  // namespace
