#include "workers.hpp"

#include "talvane/http_client.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace talvane::quayhook {

WorkerThreads::WorkerThreads(unsigned count) {
    count = std::max(1u, count);
    for (unsigned i = 0; i < count; ++i) {
        // One thread runs each loop, which lets Asio skip work meant for several.
        loops_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
        // A loop makes its descriptors (epoll, timers, wake-ups) on first use; made here, the program
        // holds the same set from the start, whichever loops its connections have reached.
        boost::asio::steady_timer made_now(*loops_.back());
        http::runs_on_one_thread(*loops_.back());
    }
    for (auto& loop : loops_) threads_.emplace_back([&context = *loop] { context.run(); });
}

WorkerThreads::~WorkerThreads() { stop(); }

std::vector<boost::asio::any_io_executor> WorkerThreads::loops() const {
    std::vector<boost::asio::any_io_executor> executors;
    for (const auto& loop : loops_) executors.emplace_back(loop->get_executor());
    return executors;
}

boost::asio::any_io_executor WorkerThreads::background() const { return loops_.front()->get_executor(); }

void WorkerThreads::stop() {
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

}  // namespace talvane::quayhook
