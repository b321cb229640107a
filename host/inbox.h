// The one ordered queue that other threads post into for a connection's loop: the
// plug-in's sends (from a call, from its keep-alive threads), the ends it asks for and
// a call's own end, in the order they were made. Its lock is the only one a thread
// other than the loop takes; the first post after a Take asks its poster to wake the
// loop, so a burst of sends costs one wake-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class Inbox {
public:
    enum class Kind : uint8_t {
        kToServer,
        kToClient,
        kEnd,            // the bytes are the reason
        kEndAfterFlush,  // the same
        kFlush,          // write what is queued for `side` now, within the call
        kCallDone,
    };
    struct Post {
        Kind kind;
        uint8_t side = 0;
        uint8_t source = 0;
        bool now = false;             // from a keep-alive thread: written at once
        size_t offset = 0, size = 0;  // its bytes in the batch's buffer
    };
    struct Batch {
        std::vector<Post> posts;
        std::string bytes;
        std::string_view BytesOf(const Post& p) const { return std::string_view(bytes).substr(p.offset, p.size); }
        void Clear() noexcept {
            posts.clear();  // both keep their capacity for the next batch
            bytes.clear();
        }
    };

    // Any thread. A send right behind one of the same kind, side, source and urgency
    // joins it. True when the caller must wake the loop. With `wake` false the post
    // waits for the next one that wakes it (a call's sends wait for the call's end).
    bool Add(Kind kind, uint8_t side, uint8_t source, bool now, const char* data, size_t size, bool wake = true);
    // The loop: everything posted since the last Take, in order; `batch` must be empty.
    void Take(Batch& batch);
    // The same, but only while what was posted holds sends and flushes alone: false,
    // and nothing taken, when it asks for an end or tells of a call's end.
    bool TakeSends(Batch& batch);
    // Runs `f` under the inbox's lock, for the little the loop shares with a stopping proxy.
    template <typename F>
    auto Locked(F&& f) {
        std::lock_guard lock(mutex_);
        return f();
    }

private:
    std::mutex mutex_;
    Batch pending_;
    bool woken_ = false;
};

}  // namespace host
