// The threads that do the connections' I/O: a few event loops, about one per core,
// each an io_context run by one thread. A connection is given one loop for its whole
// life, so all of its handlers run on that one thread and nothing of it needs a lock;
// a plug-in call, which may block, never runs here (see CallPool).
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace host {

class EventLoops {
public:
    // 0: one per core.
    explicit EventLoops(size_t count = 0);
    ~EventLoops();  // once every connection has ended: lets the loops run dry, joins their threads
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // The loop for a new connection, in turn.
    asio::io_context& Next() noexcept;
    size_t Count() const noexcept { return loops_.size(); }
    // True on a thread that runs one of the loops: what blocks (a scan) must not run there.
    static bool OnLoopThread() noexcept;

private:
    struct Loop {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread;
    };
    static void Run(Loop& loop);

    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<size_t> next_{0};
};

}  // namespace host
