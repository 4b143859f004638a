#pragma once
// Test helpers: run one coroutine to its end, and a stand-in HTTP server on 127.0.0.1, port 0.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace talvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Runs `task` on `ioc` until it finishes, then stops `ioc` so servers still accepting don't keep
// the test alive. The bound turns a hang into a failure; the test never waits on time otherwise.
template <class T>
T run_task(asio::io_context& ioc, asio::awaitable<T> task, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::optional<T> out;
    std::exception_ptr error;
    ioc.restart();
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) out.emplace(std::move(v));
        ioc.stop();
    });
    ioc.run_for(bound);
    if (error) std::rethrow_exception(error);
    if (!out) throw std::runtime_error("task did not finish in time");
    return std::move(*out);
}

inline void run_task(asio::io_context& ioc, asio::awaitable<void> task,
                     std::chrono::seconds bound = std::chrono::seconds(20)) {
    bool done = false;
    std::exception_ptr error;
    ioc.restart();
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
        ioc.stop();
    });
    ioc.run_for(bound);
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("task did not finish in time");
}

// What a FakeServer received.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (beast::iequals(n, name)) return v;
        return std::nullopt;
    }
};

struct CannedResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A stand-in HTTP/1.1 server on 127.0.0.1 (port 0) running on `ioc`: answers every request with
// what `respond` returns (by default 200 "ok") and keeps every request it received.
class FakeServer {
public:
    using Responder = std::function<CannedResponse(const ReceivedRequest&)>;

    explicit FakeServer(asio::io_context& ioc, Responder respond = {})
        : acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), respond_(std::move(respond)) {
        asio::co_spawn(ioc, accept_loop(), asio::detached);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

    std::vector<ReceivedRequest> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Connections accepted so far.
    std::size_t accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    // Stops the server as a stopped process would: no new connections, and the open ones closed.
    // Call it while `ioc` is not running.
    void close() {
        beast::error_code ec;
        acceptor_.close(ec);
        std::lock_guard lock(mutex_);
        for (tcp::socket* socket : open_) socket->close(ec);
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard lock(mutex_);
                ++accepted_;
            }
            asio::co_spawn(acceptor_.get_executor(), session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        {
            std::lock_guard lock(mutex_);
            open_.insert(&socket);
        }
        co_await exchanges(socket);
        std::lock_guard lock(mutex_);
        open_.erase(&socket);
    }

    asio::awaitable<void> exchanges(tcp::socket& socket) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 << 20);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto& req = parser.get();
            ReceivedRequest got;
            got.method = std::string(req.method_string());
            got.target = std::string(req.target());
            for (const auto& field : req) got.headers.emplace_back(field.name_string(), field.value());
            got.body = req.body();
            {
                std::lock_guard lock(mutex_);
                received_.push_back(got);
            }
            CannedResponse canned = respond_ ? respond_(got) : CannedResponse{200, {}, "ok"};
            http::response<http::string_body> res;
            res.result(canned.status);
            res.version(11);
            for (const auto& [n, v] : canned.headers) res.insert(n, v);
            res.body() = canned.body;
            res.prepare_payload();
            // A canned "Connection" header has the last word on keeping the connection.
            if (res.find(http::field::connection) == res.end()) res.keep_alive(req.keep_alive());
            const bool keep = req.keep_alive() && res.keep_alive();
            auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !keep) co_return;
        }
    }

    tcp::acceptor acceptor_;
    Responder respond_;
    mutable std::mutex mutex_;  // guards received_, accepted_ and open_
    std::vector<ReceivedRequest> received_;
    std::size_t accepted_ = 0;
    std::set<tcp::socket*> open_;
};

}  // namespace talvane::testing
