#pragma once
// The worker threads: one event loop per thread. Each loop accepts connections itself and serves
// them to the end (reading, the forward to the target, writing), so no connection is ever handed
// from one thread to another.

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

    // Every loop, for accepting and serving connections.
    [[nodiscard]] std::vector<boost::asio::any_io_executor> loops() const;
    // The first loop, for the few background tasks (tunnel supervision, update checks).
    [[nodiscard]] boost::asio::any_io_executor background() const;

    // Stops every loop and waits for the threads; what is still running is abandoned.
    void stop();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace talvane::quayhook
