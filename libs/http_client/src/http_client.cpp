// The outbound HTTP/1.1 client: Beast's messages and parser over Asio sockets, asio::ssl for https,
// Boost.URL for the URL. Every operation on one connection runs on that connection's strand, so its
// timers are safe on a multi-threaded executor; the caller's coroutine stays on its own executor. On an event
// loop that one thread runs, the loop itself serves as the strand and nothing hops. Connections
// whose answer allowed it are kept for the next request to the same place (IdleConnections).

#include "talvane/http_client.hpp"

#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

namespace talvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using Parser = bhttp::response_parser<bhttp::buffer_body>;
using OutgoingRequest = bhttp::request<bhttp::string_body>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Size of one piece handed out by read_some.
constexpr std::size_t PIECE_SIZE = 64 * 1024;
// read_all grows its buffer by at least the first step and at most the largest one at a time.
constexpr std::size_t FIRST_COLLECT_STEP = 4 * 1024;
constexpr std::size_t MAX_COLLECT_STEP = 1024 * 1024;
// The reader gives up on a response head larger than 1 MiB.
constexpr std::uint32_t MAX_HEAD_BYTES = 1024 * 1024;
// A TLS close waits this long at most for the server's close_notify (less when the deadline is nearer).
constexpr auto TLS_SHUTDOWN_GRACE = std::chrono::seconds(2);

constexpr std::string_view TIMED_OUT = "operation timed out";

// Connections kept open between requests. A server closes an idle connection after its own
// keep-alive time (gunicorn 2 s, Node 5 s, nginx 75 s); ours gives up well before, so a request is
// rarely written into a connection the server is closing at that moment.
constexpr auto MAX_IDLE_TIME = std::chrono::seconds(1);
constexpr std::size_t MAX_IDLE_CONNECTIONS = 128;

// Where one request goes, taken apart from its URL.
struct Target {
    bool tls = false;
    std::string host;                          // decoded; an IPv6 literal without brackets
    std::optional<asio::ip::address> address;  // set when the host is an IP literal: no lookup
    std::uint16_t port = 0;
    std::string authority;                     // "host:port" for messages
    std::string host_header;                   // host as written, plus ":port" when a port is written
    std::string request_target;                // path (or "/") and "?query", as written
    std::string pool_key;                      // scheme, host and port: who may share a connection
};

[[nodiscard]] Result<Target> parse_target(std::string_view url) {
    // An absolute URI; a fragment is allowed and never sent.
    const auto parsed = urls::parse_uri(url);
    if (!parsed) return Error{"invalid URL"};
    const urls::url_view& u = *parsed;

    Target t;
    switch (u.scheme_id()) {
        case urls::scheme::http: t.tls = false; break;
        case urls::scheme::https: t.tls = true; break;
        default: return Error{"unsupported URL scheme: " + std::string(u.scheme())};
    }
    if (!u.has_authority() || u.encoded_host().empty()) return Error{"invalid URL: no host"};
    // After an authority the path is empty or begins with "/". Boost.URL 1.81 reads
    // "http://127.0.0.1.nip.io/x" as host 127.0.0.1 with the path ".nip.io/x".
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return Error{"invalid URL"};

    switch (u.host_type()) {
        case urls::host_type::ipv4:
            t.address = asio::ip::address_v4(u.host_ipv4_address().to_uint());
            t.host = t.address->to_string();
            break;
        case urls::host_type::ipv6:
            t.address = asio::ip::address_v6(u.host_ipv6_address().to_bytes());
            t.host = t.address->to_string();
            break;
        case urls::host_type::name:
            t.host = u.host();
            break;
        default:
            return Error{"invalid URL: unsupported host"};
    }

    const bool port_written = u.has_port() && !u.port().empty();
    if (port_written) {
        const std::string_view text = u.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
            return Error{"invalid URL: bad port"};
        t.port = static_cast<std::uint16_t>(value);
    } else {
        t.port = t.tls ? 443 : 80;
    }

    const std::string written_host(u.encoded_host());  // an IPv6 literal keeps its brackets
    t.host_header = written_host;
    if (port_written) t.host_header += ":" + std::string(u.port());
    t.authority = written_host + ":" + std::to_string(t.port);

    t.pool_key = (t.tls ? "https://" : "http://") + t.host_header + "|" + t.host + "|" + std::to_string(t.port);
    t.request_target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) t.request_target += "?" + std::string(u.encoded_query());
    return t;
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (const unsigned char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

bool is_field_value(std::string_view s) {
    for (const unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
    return true;
}

// The request as it goes on the wire: Host first, the caller's headers in their order, then
// Content-Length. The body is always sent whole with a Content-Length, so the caller's own framing
// headers would contradict it and are left out.
[[nodiscard]] Result<OutgoingRequest> build_request(OutboundRequest& request, const Target& target) {
    if (!is_token(request.method)) return Error{"invalid HTTP method"};
    OutgoingRequest req;
    req.method_string(request.method);
    req.target(target.request_target);
    req.version(11);
    req.set(bhttp::field::host, target.host_header);
    for (const auto& [name, value] : request.headers) {
        if (beast::iequals(name, "host") || beast::iequals(name, "content-length") ||
            beast::iequals(name, "transfer-encoding"))
            continue;
        if (!is_token(name) || !is_field_value(value)) return Error{"invalid request header"};
        req.insert(name, value);
    }
    const bool bodiless = request.body.empty() && (request.method == "GET" || request.method == "HEAD");
    if (!bodiless) req.set(bhttp::field::content_length, std::to_string(request.body.size()));
    req.body() = std::move(request.body);
    return req;
}

bool is_timeout(const beast::error_code& ec) { return ec == beast::error::timeout; }

std::string tls_failure(const beast::error_code& ec, SSL* ssl) {
    if (is_timeout(ec)) return std::string(TIMED_OUT);
    std::string what;
    if (ec.category() == asio::error::get_ssl_category()) {
        // OpenSSL's reason alone; Asio's message adds the library name in brackets.
        const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        what = reason ? reason : ec.message();
    } else if (ec == ssl::error::stream_truncated || ec == asio::error::eof) {
        what = "connection closed by the server";
    } else {
        what = ec.message();
    }
    const long verify = ::SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) what += std::string(": ") + ::X509_verify_cert_error_string(verify);
    return "TLS handshake failed: " + what;
}

std::string head_failure(const beast::error_code& ec) {
    if (is_timeout(ec)) return std::string(TIMED_OUT);
    if (ec == bhttp::error::end_of_stream) return "connection closed before a response arrived";
    return "error reading response head: " + ec.message();
}

std::string body_failure(const beast::error_code& ec) {
    if (is_timeout(ec)) return std::string(TIMED_OUT);
    if (ec == bhttp::error::partial_message || ec == ssl::error::stream_truncated)
        return "error reading response body: connection closed before the end of the body";
    return "error reading response body: " + ec.message();
}

// One open connection to a target, plain or TLS. Its executor is the connection's strand.
class Connection {
public:
    virtual ~Connection() = default;
    virtual Tcp::socket& socket() = 0;
    virtual bool is_tls() const = 0;
    // Operations fail as timed out once the deadline has passed; none when unset.
    virtual void set_deadline(Deadline deadline) = 0;
    // The error, and how many bytes went out before it.
    [[nodiscard]] virtual asio::awaitable<std::pair<beast::error_code, std::size_t>> write(OutgoingRequest& req) = 0;
    [[nodiscard]] virtual asio::awaitable<beast::error_code> read_header(beast::flat_buffer& buffer,
                                                                         Parser& parser) = 0;
    [[nodiscard]] virtual asio::awaitable<beast::error_code> read_some(beast::flat_buffer& buffer,
                                                                       Parser& parser) = 0;
    // Ends the TLS session (best effort); a plain connection has nothing to say.
    virtual asio::awaitable<void> shut_down() = 0;

    asio::any_io_executor executor() { return socket().get_executor(); }
};

bool would_block(const beast::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A plain connection waits on the loop only when the socket cannot go on at once: the request goes
// out as soon as the handshake is over, and body bytes that came with the head are parsed without a
// trip through the loop. One timer stands for the time limit of the whole request. (Beast's
// tcp_stream arms and cancels a timer for every operation, each time reprogramming the kernel's
// timer and posting a completion.)
class PlainConnection final : public Connection {
public:
    explicit PlainConnection(const asio::any_io_executor& strand) : state_(std::make_shared<State>(strand)) {}

    Tcp::socket& socket() override { return state_->socket; }
    bool is_tls() const override { return false; }

    // The timer is armed only once an operation has to wait: a request whose connect and write finish
    // at once reaches the target before the kernel's timer is set.
    void set_deadline(Deadline deadline) override {
        State& state = *state_;
        if (deadline == state.deadline) return;
        state.deadline = deadline;
        state.timed_out = false;
        if (state.armed) state.timer.cancel();
        state.armed = false;
    }

    // Connects to the first of `endpoints` that takes the connection, leaving the socket non-blocking.
    asio::awaitable<beast::error_code> connect(const std::vector<Tcp::endpoint>& endpoints) {
        beast::error_code ec = asio::error::not_found;
        for (const auto& endpoint : endpoints) {
            ec = co_await connect_to(endpoint);
            if (!ec || ec == beast::error::timeout) break;
        }
        co_return ec;
    }

    asio::awaitable<std::pair<beast::error_code, std::size_t>> write(OutgoingRequest& req) override {
        if (expired()) co_return std::pair{beast::error_code(beast::error::timeout), std::size_t{0}};
        bhttp::request_serializer<bhttp::string_body> serializer(req);
        beast::error_code ec;
        std::size_t written = bhttp::write(state_->socket, serializer, ec);
        if (would_block(ec)) {
            arm();
            auto [more_ec, more] =
                co_await bhttp::async_write(state_->socket, serializer, asio::as_tuple(asio::use_awaitable));
            ec = more_ec;
            written += more;
        }
        co_return std::pair{failure(ec), written};
    }

    asio::awaitable<beast::error_code> read_header(beast::flat_buffer& buffer, Parser& parser) override {
        if (expired()) co_return beast::error::timeout;
        // The answer has yet to come: Asio's own read tries once and then waits.
        arm();
        auto [ec, n] =
            co_await bhttp::async_read_header(state_->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        co_return failure(ec);
    }

    asio::awaitable<beast::error_code> read_some(beast::flat_buffer& buffer, Parser& parser) override {
        if (expired()) co_return beast::error::timeout;
        beast::error_code ec;
        bhttp::read_some(state_->socket, buffer, parser, ec);
        if (would_block(ec)) {
            arm();
            auto [more_ec, n] =
                co_await bhttp::async_read_some(state_->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            ec = more_ec;
        }
        co_return failure(ec);
    }

    asio::awaitable<void> shut_down() override { co_return; }

    // The connected socket, for a TLS session over it; this connection is spent afterwards.
    Tcp::socket take_socket() { return std::move(state_->socket); }

private:
    struct State {
        explicit State(const asio::any_io_executor& strand) : socket(strand), timer(strand) {}
        Tcp::socket socket;
        asio::steady_timer timer;
        Deadline deadline;
        bool armed = false;  // the timer waits for `deadline`
        bool timed_out = false;
    };

    // Before an operation waits on the loop: from here on the deadline cancels it.
    void arm() {
        State& state = *state_;
        if (!state.deadline || state.armed) return;
        state.armed = true;
        state.timer.expires_at(*state.deadline);
        state.timer.async_wait([weak = std::weak_ptr<State>(state_)](const beast::error_code& ec) {
            const auto state = weak.lock();
            // A cancelled wait says nothing, nor does one that had already ended when the deadline moved.
            if (ec || !state || !state->deadline || Clock::now() < *state->deadline) return;
            state->timed_out = true;
            beast::error_code ignored;
            state->socket.cancel(ignored);
        });
    }

    bool expired() const {
        const State& state = *state_;
        return state.timed_out || (state.deadline && Clock::now() >= *state.deadline);
    }

    // Operations the timer cancelled failed because time ran out.
    beast::error_code failure(const beast::error_code& ec) const {
        return ec && state_->timed_out ? beast::error_code(beast::error::timeout) : ec;
    }

    asio::awaitable<beast::error_code> connect_to(const Tcp::endpoint& endpoint) {
        if (expired()) co_return beast::error::timeout;
        auto& socket = state_->socket;
        beast::error_code ec;
        socket.close(ec);  // an earlier endpoint's attempt
        socket.open(endpoint.protocol(), ec);
        if (!ec) socket.non_blocking(true, ec);
        if (ec) co_return ec;
        const auto handle = static_cast<platform::SocketHandle>(socket.native_handle());
        ec = platform::connect_socket(handle, endpoint.data(), endpoint.size());
        // On loopback the handshake is usually over by the time connect returns, and asking again
        // says so at once; only a handshake still under way is waited for.
        bool asked_again = false;
        while (ec == asio::error::in_progress || ec == asio::error::would_block ||
               ec == asio::error::already_started) {
            if (asked_again) {
                arm();
                auto [wait_ec] = co_await socket.async_wait(Tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
                if (wait_ec) co_return failure(wait_ec);
            }
            asked_again = true;
            ec = platform::connect_socket(handle, endpoint.data(), endpoint.size());
        }
        if (ec == asio::error::already_connected) ec = {};
        if (!ec) socket.set_option(Tcp::no_delay(true), ec);
        co_return ec;
    }

    std::shared_ptr<State> state_;
};

class TlsConnection final : public Connection {
public:
    explicit TlsConnection(TlsStream stream) : stream_(std::move(stream)) {}

    Tcp::socket& socket() override { return beast::get_lowest_layer(stream_).socket(); }
    bool is_tls() const override { return true; }

    void set_deadline(Deadline deadline) override {
        auto& tcp = beast::get_lowest_layer(stream_);
        if (deadline)
            tcp.expires_at(*deadline);
        else
            tcp.expires_never();
    }

    asio::awaitable<std::pair<beast::error_code, std::size_t>> write(OutgoingRequest& req) override {
        auto [ec, n] = co_await bhttp::async_write(stream_, req, asio::as_tuple(asio::use_awaitable));
        co_return std::pair{ec, n};
    }
    asio::awaitable<beast::error_code> read_header(beast::flat_buffer& buffer, Parser& parser) override {
        auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer, parser, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    asio::awaitable<beast::error_code> read_some(beast::flat_buffer& buffer, Parser& parser) override {
        auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer, parser, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    asio::awaitable<void> shut_down() override {
        auto [ec] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
        (void)ec;  // the body is complete; how the peer ends the session changes nothing
    }

private:
    TlsStream stream_;
};

asio::awaitable<void> shut_down_detached(std::unique_ptr<Connection> connection, Clock::time_point limit) {
    try {
        connection->set_deadline(limit);
        co_await connection->shut_down();
        beast::error_code ignored;
        connection->socket().shutdown(Tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
        // Closing is best effort; the socket closes with the connection either way.
    }
}

// Done with a connection that will carry nothing more.
void retire(std::unique_ptr<Connection> connection, Deadline deadline) {
    if (!connection->is_tls()) {
        // Everything was read, so this is an orderly close. It costs the caller a little (the kernel
        // ends the session with the server there and then), so it waits until the caller's current
        // turn on the loop is over: a proxy has sent the response on by then.
        const auto executor = connection->executor();
        asio::post(executor, [connection = std::move(connection)]() mutable { connection.reset(); });
        return;
    }
    // The TLS close runs on its own so the reader returns at once.
    auto limit = Clock::now() + TLS_SHUTDOWN_GRACE;
    if (deadline && *deadline < limit) limit = *deadline;
    auto executor = connection->executor();
    asio::co_spawn(executor, shut_down_detached(std::move(connection), limit), asio::detached);
}

// True while the server has neither closed the connection nor sent anything unasked. Asks without
// waiting: the socket is left in non-blocking mode, which its asynchronous operations use anyway.
bool is_still_open(Connection& connection) {
    auto& socket = connection.socket();
    beast::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return false;
    char byte = 0;
    socket.receive(asio::buffer(&byte, 1), Tcp::socket::message_peek, ec);
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Connections whose last response was read to its end, kept for the next request of the same
// client to the same scheme, host and port. They are kept by event loop (a service of its execution
// context), so a kept connection is taken up on the loop it belongs to, and all of them are closed
// when that loop shuts down, whatever becomes of the clients. A connection serves one request at a
// time, on its own strand.
class IdleConnections final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit IdleConnections(asio::execution_context& context) : asio::execution_context::service(context) {}

    // The most recently parked connection for `key` that is still open, or none. One the server has
    // closed is found out here, before a byte of the next request is written to it.
    std::unique_ptr<Connection> take(std::string_view key) {
        for (;;) {
            std::unique_ptr<Connection> candidate;
            bool fresh = false;
            {
                std::lock_guard lock(mutex_);
                const auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                                             [key](const Idle& idle) { return idle.key == key; });
                if (it == idle_.rend()) return nullptr;
                fresh = Clock::now() - it->since < MAX_IDLE_TIME;
                candidate = std::move(it->connection);
                idle_.erase(std::next(it).base());
            }
            if (fresh && is_still_open(*candidate)) return candidate;
            retire(std::move(candidate), std::nullopt);
        }
    }

    void park(std::string key, std::unique_ptr<Connection> connection) {
        connection->set_deadline(std::nullopt);
        {
            std::lock_guard lock(mutex_);
            if (!closed_ && idle_.size() < MAX_IDLE_CONNECTIONS) {
                if (!reaper_) reaper_.emplace(connection->executor());
                idle_.push_back(Idle{std::move(key), std::move(connection), Clock::now()});
                if (!reaping_) {
                    reaping_ = true;
                    schedule_reaping();
                }
            }
        }
        if (connection) retire(std::move(connection), std::nullopt);
    }

private:
    struct Idle {
        std::string key;
        std::unique_ptr<Connection> connection;
        Clock::time_point since;
    };

    // Under the lock: closes what has been idle for too long once a while has passed, so none
    // lingers after a burst. Stops once nothing is left.
    void schedule_reaping() {
        reaper_->expires_after(MAX_IDLE_TIME);
        reaper_->async_wait([this](const beast::error_code& ec) {
            if (ec) return;  // only the loop's shutdown cancels it
            std::vector<Idle> expired;
            {
                std::lock_guard lock(mutex_);
                const auto now = Clock::now();
                const auto stale = std::stable_partition(idle_.begin(), idle_.end(), [now](const Idle& entry) {
                    return now - entry.since < MAX_IDLE_TIME;
                });
                expired.assign(std::make_move_iterator(stale), std::make_move_iterator(idle_.end()));
                idle_.erase(stale, idle_.end());
                reaping_ = !idle_.empty() && !closed_;
                if (reaping_) schedule_reaping();
            }
            for (auto& entry : expired) retire(std::move(entry.connection), std::nullopt);
        });
    }

    // The loop is shutting down: close everything kept, before the loop's other services go.
    void shutdown() override {
        std::vector<Idle> idle;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            idle.swap(idle_);
            reaper_.reset();
        }
        for (auto& entry : idle) {
            beast::error_code ignored;
            entry.connection->socket().close(ignored);
        }
    }

    std::mutex mutex_;
    std::vector<Idle> idle_;  // oldest first; a few dozen at most, so a scan is cheap
    std::optional<asio::steady_timer> reaper_;
    bool closed_ = false;
    bool reaping_ = false;
};

// Present in an execution context that one thread alone runs.
class OneThread final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit OneThread(asio::execution_context& context) : asio::execution_context::service(context) {}

private:
    void shutdown() override {}
};

bool runs_alone(const asio::any_io_executor& executor) {
    return asio::has_service<OneThread>(asio::query(executor, asio::execution::context));
}

// Whether code running on `here` may act for a connection whose executor is `own` directly.
bool is_same_single_thread(const asio::any_io_executor& here, const asio::any_io_executor& own) {
    return &asio::query(here, asio::execution::context) == &asio::query(own, asio::execution::context) &&
           own.target<asio::strand<asio::any_io_executor>>() == nullptr && runs_alone(own);
}

IdleConnections& idle_connections_of(const asio::any_io_executor& executor) {
    return asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context));
}

// Reads one response: the head during send, then the body for the caller.
class BodyReader final : public ResponseBody {
public:
    BodyReader(asio::any_io_executor strand, std::unique_ptr<Connection> connection, Deadline deadline,
               std::string pool_key)
        : strand_(std::move(strand)),
          connection_(std::move(connection)),
          deadline_(deadline),
          pool_key_(std::move(pool_key)) {}

    // Writes the request and waits for the final response head; runs on the strand.
    [[nodiscard]] asio::awaitable<Result<ResponseHead>> exchange(OutgoingRequest& req) {
        const bool head_request = req.method() == bhttp::verb::head;
        arm_timer();
        if (const auto [ec, written] = co_await connection_->write(req); ec) {
            nothing_sent_ = written == 0;
            connection_.reset();
            co_return Error{is_timeout(ec) ? std::string(TIMED_OUT) : "error sending request: " + ec.message()};
        }
        for (;;) {
            parser_.emplace();
            parser_->body_limit(boost::none);  // callers cap bodies themselves, piece by piece
            parser_->header_limit(MAX_HEAD_BYTES);
            if (head_request) parser_->skip(true);
            arm_timer();
            if (const auto ec = co_await connection_->read_header(buffer_, *parser_)) {
                connection_.reset();
                co_return Error{head_failure(ec)};
            }
            const auto& message = parser_->get();
            const unsigned status = message.result_int();
            // Interim answers (100 Continue after a forwarded "Expect") precede the real one.
            if (status >= 100 && status < 200 && status != 101) continue;

            ResponseHead head;
            head.status = static_cast<std::uint16_t>(status);
            head.reason = std::string(message.reason());
            head.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
            for (const auto& field : message) head.headers.emplace_back(field.name_string(), field.value());
            if (const auto length = parser_->content_length()) head.content_length = *length;
            co_return head;
        }
    }

    // Whether a failed exchange failed before any byte of the request went out.
    bool nothing_sent() const noexcept { return nothing_sent_; }

    asio::awaitable<Result<std::string>> read_all() override {
        try {
            const auto here = co_await asio::this_coro::executor;
            if (is_same_single_thread(here, strand_)) co_return co_await collect();
            co_return co_await asio::co_spawn(strand_, collect(), asio::use_awaitable);
        } catch (const std::exception& e) {
            co_return Error{std::string("error reading response body: ") + e.what()};
        }
    }

    asio::awaitable<Result<std::optional<std::string>>> read_some() override {
        try {
            const auto here = co_await asio::this_coro::executor;
            if (is_same_single_thread(here, strand_)) co_return co_await next_piece();
            co_return co_await asio::co_spawn(strand_, next_piece(), asio::use_awaitable);
        } catch (const std::exception& e) {
            co_return Error{std::string("error reading response body: ") + e.what()};
        }
    }

private:
    void arm_timer() { connection_->set_deadline(deadline_); }

    // Parses body bytes into [data, data + size); 0 once the body has ended.
    asio::awaitable<Result<std::size_t>> fill(char* data, std::size_t size) {
        if (failure_) co_return *failure_;
        for (;;) {
            if (parser_->is_done()) {
                finish();
                co_return std::size_t{0};
            }
            auto& body = parser_->get().body();
            body.data = data;
            body.size = size;
            arm_timer();
            auto ec = co_await connection_->read_some(buffer_, *parser_);
            const std::size_t got = size - parser_->get().body().size;
            parser_->get().body().data = nullptr;
            if (ec == bhttp::error::need_buffer) ec = {};  // the piece is full
            if (ec) {
                failure_ = Error{body_failure(ec)};
                connection_.reset();
                co_return *failure_;
            }
            if (got > 0) {
                if (parser_->is_done()) finish();
                co_return got;
            }
        }
    }

    asio::awaitable<Result<std::optional<std::string>>> next_piece() {
        std::size_t size = PIECE_SIZE;
        if (const auto left = parser_->content_length_remaining())
            size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, PIECE_SIZE));
        std::string piece(size, '\0');
        const auto got = co_await fill(piece.data(), piece.size());
        if (!got) co_return got.error();
        if (*got == 0) co_return std::optional<std::string>{};
        piece.resize(*got);
        co_return std::optional<std::string>{std::move(piece)};
    }

    // Room for the next read of a whole body: what the declared length says is left, or else as much
    // again as is already held. Either way the zero-filling of resize costs no more than the body.
    std::size_t next_room(std::size_t held) const {
        if (const auto left = parser_->content_length_remaining())
            return static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, MAX_COLLECT_STEP));
        return std::clamp(held, FIRST_COLLECT_STEP, MAX_COLLECT_STEP);
    }

    asio::awaitable<Result<std::string>> collect() {
        std::string all;
        for (;;) {
            const std::size_t held = all.size();
            const std::size_t room = next_room(held);
            all.resize(held + room);
            const auto got = co_await fill(all.data() + held, room);
            if (!got) co_return got.error();
            all.resize(held + *got);
            // Error is constructible from a string too, so the value is named explicitly.
            if (*got == 0) co_return Result<std::string>(boost::system::in_place_value, std::move(all));
        }
    }

    // The response has ended. The connection may carry the next request when the server means to
    // keep it and sent nothing past this response.
    void finish() {
        if (!connection_) return;
        if (parser_->keep_alive() && buffer_.size() == 0)
            idle_connections_of(strand_).park(std::move(pool_key_), std::move(connection_));
        else
            retire(std::move(connection_), deadline_);
    }

    asio::any_io_executor strand_;
    std::unique_ptr<Connection> connection_;  // empty once the body has ended or failed
    Deadline deadline_;
    std::string pool_key_;
    bool nothing_sent_ = false;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::optional<Error> failure_;  // a failed read fails every later one the same way
};

// Looks the host up; IP literals need no lookup. The lookup itself cannot be cancelled, so under a
// deadline the answer is awaited through a timer and abandoned when the deadline comes first.
asio::awaitable<Result<std::vector<Tcp::endpoint>>> resolve(const Target& target, Deadline deadline) {
    if (target.address) co_return std::vector<Tcp::endpoint>{Tcp::endpoint(*target.address, target.port)};

    const auto executor = co_await asio::this_coro::executor;
    Tcp::resolver resolver(executor);
    const auto service = std::to_string(target.port);
    const auto flags = Tcp::resolver::numeric_service;
    beast::error_code ec;
    Tcp::resolver::results_type results;
    if (!deadline) {
        std::tie(ec, results) = co_await resolver.async_resolve(target.host, service, flags,
                                                                asio::as_tuple(asio::use_awaitable));
    } else {
        struct Lookup {
            explicit Lookup(const asio::any_io_executor& ex) : timer(ex) {}
            asio::steady_timer timer;
            bool done = false;
            beast::error_code ec;
            Tcp::resolver::results_type results;
        };
        auto lookup = std::make_shared<Lookup>(executor);
        lookup->timer.expires_at(*deadline);
        // Runs on the strand, like this coroutine.
        auto on_resolved = [lookup](beast::error_code e, Tcp::resolver::results_type r) {
            lookup->done = true;
            lookup->ec = e;
            lookup->results = std::move(r);
            lookup->timer.cancel();
        };
        resolver.async_resolve(target.host, service, flags, std::move(on_resolved));
        if (!lookup->done) {
            auto [wait_ec] = co_await lookup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)wait_ec;
        }
        if (!lookup->done) co_return Error{std::string(TIMED_OUT)};
        ec = lookup->ec;
        results = std::move(lookup->results);
    }
    if (ec)
        co_return Error{"error trying to connect: could not resolve " + target.host + ": " + ec.message()};
    std::vector<Tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// Connects afresh: the lookup, TCP and, for https, the TLS handshake. Runs on the strand the new
// connection will keep.
// The TLS settings of one client, made at its first request that needs them: setting OpenSSL up and
// reading the system's roots take tens of milliseconds and several MiB, and most runs of the program
// never make an https request.
class TlsSettings {
public:
    explicit TlsSettings(std::optional<std::string> extra_roots_pem) : extra_roots_pem_(std::move(extra_roots_pem)) {}

    // Whether the client can send at all: extra roots that hold no usable certificate fail every
    // request, plain http too. Needs nothing from OpenSSL when there are none.
    [[nodiscard]] const std::optional<Error>& failure() {
        if (extra_roots_pem_) std::call_once(made_, [this] { make(); });
        return failure_;
    }

    // The context for a TLS session, with the system's roots besides any extra ones.
    ssl::context& for_session() {
        std::call_once(made_, [this] { make(); });
        std::call_once(roots_loaded_, [this] {
            beast::error_code ec;
            // Without them every https request fails verification, which then says so.
            context_->set_default_verify_paths(ec);
        });
        return *context_;
    }

private:
    void make() {
        context_.emplace(ssl::context::tls_client);
        beast::error_code ec;
        context_->set_verify_mode(ssl::verify_peer, ec);
        if (!extra_roots_pem_) return;
        context_->add_certificate_authority(asio::buffer(*extra_roots_pem_), ec);
        if (ec || extra_roots_pem_->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            failure_ = Error{"additional root certificates are not usable"};
    }

    std::optional<std::string> extra_roots_pem_;
    std::once_flag made_;
    std::once_flag roots_loaded_;
    std::optional<ssl::context> context_;  // shared by all sessions; OpenSSL makes each one from it safely
    std::optional<Error> failure_;
};

asio::awaitable<Result<std::unique_ptr<Connection>>> connect(TlsSettings& tls, const Target& target,
                                                             Deadline deadline) {
    const auto strand = co_await asio::this_coro::executor;
    auto endpoints = co_await resolve(target, deadline);
    if (!endpoints) co_return endpoints.error();

    auto plain = std::make_unique<PlainConnection>(strand);
    plain->set_deadline(deadline);
    if (const auto ec = co_await plain->connect(*endpoints)) {
        if (is_timeout(ec)) co_return Error{std::string(TIMED_OUT)};
        co_return Error{"error trying to connect: " + ec.message() + " (" + target.authority + ")"};
    }
    if (!target.tls) co_return std::unique_ptr<Connection>(std::move(plain));

    beast::tcp_stream stream(plain->take_socket());
    if (deadline)
        stream.expires_at(*deadline);
    else
        stream.expires_never();
    TlsStream tls_stream(std::move(stream), tls.for_session());
    // SNI carries names only, never an address.
    if (!target.address && !::SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str()))
        co_return Error{"TLS handshake failed: host name not usable for SNI"};
    // OpenSSL's own host check (the one ssl::host_name_verification makes, run inside chain
    // verification) so a mismatch is reported as such rather than as an unspecified failure.
    SSL* session = tls_stream.native_handle();
    const bool host_set = target.address
                              ? ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(session), target.host.c_str()) == 1
                              : ::SSL_set1_host(session, target.host.c_str()) == 1;
    if (!host_set) co_return Error{"TLS handshake failed: host name not usable for verification"};
    ::SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error{tls_failure(ec, tls_stream.native_handle())};
    co_return std::make_unique<TlsConnection>(std::move(tls_stream));
}

// The whole request up to the response head, on `pooled` when there is one; runs on the strand of
// that connection, or on a new one.
asio::awaitable<Result<Response>> exchange(TlsSettings& tls, Target target, OutgoingRequest req,
                                           std::unique_ptr<Connection> pooled, Deadline deadline) {
    const auto strand = co_await asio::this_coro::executor;
    if (pooled) {
        auto body = std::make_unique<BodyReader>(strand, std::move(pooled), deadline, target.pool_key);
        auto head = co_await body->exchange(req);
        if (head) co_return Response{std::move(*head), std::move(body)};
        // The server closed it a moment ago. With not a byte of the request sent, a new connection
        // may carry it; once anything went out, a resend could deliver it twice.
        if (!body->nothing_sent()) co_return head.error();
    }
    auto connection = co_await connect(tls, target, deadline);
    if (!connection) co_return connection.error();
    auto body = std::make_unique<BodyReader>(strand, std::move(*connection), deadline, target.pool_key);
    auto head = co_await body->exchange(req);
    if (!head) co_return head.error();
    co_return Response{std::move(*head), std::move(body)};
}

asio::awaitable<Result<Response>> exchange_guarded(TlsSettings& tls, Target target, OutgoingRequest req,
                                                   std::unique_ptr<Connection> pooled, Deadline deadline) {
    try {
        co_return co_await exchange(tls, std::move(target), std::move(req), std::move(pooled), deadline);
    } catch (const std::exception& e) {
        co_return Error{std::string("HTTP client failure: ") + e.what()};
    }
}

}  // namespace

void runs_on_one_thread(asio::execution_context& context) {
    if (!asio::has_service<OneThread>(context)) asio::make_service<OneThread>(context);
}

struct Client::Impl {
    explicit Impl(ClientOptions opts)
        : options(std::move(opts)), tls(std::move(options.additional_root_certificates_pem)) {}

    Deadline deadline_from_now() const {
        if (!options.total_timeout) return std::nullopt;
        const auto now = Clock::now();
        if (*options.total_timeout > Clock::time_point::max() - now) return std::nullopt;  // no real limit
        return now + *options.total_timeout;
    }

    ClientOptions options;
    TlsSettings tls;
    // Kept connections are never shared between clients: their trust settings may differ.
    std::string pool_prefix = "client " + std::to_string(next_client_number()) + " ";

private:
    static std::uint64_t next_client_number() {
        static std::atomic<std::uint64_t> count{0};
        return ++count;
    }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

boost::asio::awaitable<Result<Response>> Client::send(OutboundRequest request) {
    try {
        if (const auto& failure = impl_->tls.failure()) co_return *failure;
        const auto deadline = impl_->deadline_from_now();
        auto target = parse_target(request.url);
        if (!target) co_return target.error();
        auto req = build_request(request, *target);
        if (!req) co_return req.error();
        // A kept connection brings its own strand; a new one gets a strand of its own, unless one
        // thread runs the caller's loop, which then serves as the strand.
        const auto executor = co_await boost::asio::this_coro::executor;
        target->pool_key.insert(0, impl_->pool_prefix);
        auto pooled = idle_connections_of(executor).take(target->pool_key);
        const boost::asio::any_io_executor strand =
            pooled                ? pooled->executor()
            : runs_alone(executor) ? executor
                                   : boost::asio::any_io_executor(boost::asio::make_strand(executor));
        auto exchange = exchange_guarded(impl_->tls, std::move(*target), std::move(*req), std::move(pooled), deadline);
        if (is_same_single_thread(executor, strand)) co_return co_await std::move(exchange);
        co_return co_await boost::asio::co_spawn(strand, std::move(exchange), boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return Error{std::string("HTTP client failure: ") + e.what()};
    }
}

}  // namespace talvane::http
