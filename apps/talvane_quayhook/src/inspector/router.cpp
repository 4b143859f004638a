#include "inspector/router.hpp"

namespace talvane::quayhook {

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const AppState> state) {
    (void)socket;
    (void)state;
    co_return;
}

}  // namespace talvane::quayhook
