#pragma once
// The worker threads: one event loop per thread, so everything a connection does (reading, the
// forward to the target, writing) stays on one thread, and handing work between threads costs a
// wake-up only when a connection is handed over.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace talvane::quayhook {

class WorkerThreads {
public:
    // Starts `count` threads (at least one), each running an event loop of its own until stop().
    explicit WorkerThreads(unsigned count);
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // The loops in turn, for accepted connections. Called from one thread only (the accept loop's).
    [[nodiscard]] boost::asio::any_io_executor next();
    // The first loop, for the few background tasks (tunnel supervision, update checks).
    [[nodiscard]] boost::asio::any_io_executor background() const;

    // Stops every loop and waits for the threads; what is still running is abandoned.
    void stop();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::size_t turn_ = 0;
};

}  // namespace talvane::quayhook
