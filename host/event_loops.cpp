#include "host/event_loops.h"

#include <algorithm>
#include <exception>

#include "host/log.h"

namespace host {
namespace {

thread_local bool tOnLoop = false;

}  // namespace

EventLoops::EventLoops(size_t count) {
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        loops_.back()->thread = std::thread(&EventLoops::Run, std::ref(*loops_.back()));
    }
}

EventLoops::~EventLoops() {
    // Each loop runs until nothing is left: the last handlers of closed connections (the
    // completions of what their close cancelled) run and let their connections go here,
    // not while the loop's context is torn down.
    for (auto& loop : loops_) loop->work.reset();
    for (auto& loop : loops_) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

asio::io_context& EventLoops::Next() noexcept { return loops_[next_.fetch_add(1) % loops_.size()]->io; }

bool EventLoops::OnLoopThread() noexcept { return tOnLoop; }

void EventLoops::Run(Loop& loop) {
    tOnLoop = true;
    for (;;) {
        try {
            loop.io.run();  // until the loops stop
            return;
        } catch (const std::exception& e) {
            // One handler failed; the loop goes on for every other connection.
            Log(LogLevel::Error, LogLine("loop-failed").Add("reason", e.what()));
        } catch (...) {
            Log(LogLevel::Error, LogLine("loop-failed").Add("reason", "unknown"));
        }
    }
}

}  // namespace host
