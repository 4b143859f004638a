#pragma once
// One connection: read its request, route it, write the answer, close.

#include "app_state.hpp"
#include "inspector/http_request.hpp"
#include "inspector/writer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace talvane::quayhook {

// True when the request may reach the inspector routes: a Host that is absent or names
// 127.0.0.1 or localhost (any port), and an Origin that is absent or "http://" + that Host.
[[nodiscard]] bool is_local_inspector_request(const HttpRequest& request) noexcept;

[[nodiscard]] boost::asio::awaitable<HttpResponse> route_request(HttpRequest request,
                                                                 std::shared_ptr<const AppState> state);

[[nodiscard]] boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                                            std::shared_ptr<const AppState> state);

}  // namespace talvane::quayhook
