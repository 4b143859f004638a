#pragma once
// The outbound HTTP/1.1 client over plain TCP or TLS, shared by forwarding, replay and the updater.
// One request per call; the caller gets the response head first and reads the body afterwards,
// whole or piece by piece, so latency can be taken at the head. Redirects are never followed.

#include "talvane/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvane::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct OutboundRequest {
    std::string method;   // "GET", "POST", ...
    std::string url;      // absolute http:// or https:// URL, used as given
    HeaderList headers;   // sent in this order; Host, Content-Length and Transfer-Encoding are the client's
    std::string body;     // bytes
};

struct ResponseHead {
    std::uint16_t status = 0;
    std::string reason;                           // as the server sent it
    HeaderList headers;                           // in arrival order
    std::optional<std::uint64_t> content_length;  // the declared length, when one was declared
};

class ResponseBody;

struct Response {
    ResponseHead head;
    std::unique_ptr<ResponseBody> body;  // reads the rest of this response
};

// Reads the body of one response under the request's time limit. Not thread-safe; one reader.
class ResponseBody {
public:
    virtual ~ResponseBody() = default;
    // The whole remaining body.
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::string>> read_all() = 0;
    // The next piece of the body, or nothing once the body has ended.
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<std::string>>> read_some() = 0;
};

struct ClientOptions {
    // Total limit from the start of connecting to the end of the body; none when unset.
    std::optional<std::chrono::steady_clock::duration> total_timeout;
    // PEM certificates trusted for https besides the system's roots (a private CA, a test server).
    // Text that holds no usable certificate makes every request fail.
    std::optional<std::string> additional_root_certificates_pem;
};

// Declares that one thread alone runs `context` (an io_context made with a concurrency hint of 1
// and run by one thread). A request started on it then runs right there, without a strand of its
// own or a hop to one and back. Call before the first request from it.
void runs_on_one_thread(boost::asio::execution_context& context);

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends `request` and waits for the response head. Fails on a URL that cannot be parsed, name
    // resolution, connecting, TLS (system trust roots, host-name verification), writing, reading the
    // head, or the time limit; the error's message describes the failure in a few words.
    // Safe to call from any number of tasks at once. The client must outlive every send still in
    // progress; a response's body may be read after the client is gone.
    [[nodiscard]] boost::asio::awaitable<Result<Response>> send(OutboundRequest request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvane::http
