/*
 * Queues posts from other threads in pending_ under mutex_ and hands them to the loop a batch at a
 * time by swapping buffers, with woken_ holding back repeated wake-ups until the next take.
 */
#include "host/inbox.h"

#include <utility>

namespace host {

bool Inbox::Add(Kind kind, uint8_t side, uint8_t source, bool now, const char* data, size_t size, bool wake) {
    std::lock_guard lock(mutex_);
    const bool bytes = kind == Kind::kToServer || kind == Kind::kToClient;
    if (bytes && size != 0 && !pending_.posts.empty()) {
        Post& last = pending_.posts.back();
        if (last.kind == kind && last.side == side && last.source == source && last.now == now) {
            // The last post's bytes end the buffer, so appending extends it in place: offset 10
            // and size 5 plus 3 bytes gives 10 to 17.
            pending_.bytes.append(data, size);
            last.size += size;
            return false;  // the loop is woken already
        }
    }
    pending_.posts.push_back(Post{kind, side, source, now, pending_.bytes.size(), size});
    if (size != 0) pending_.bytes.append(data, size);
    return wake && !std::exchange(woken_, true);
}

void Inbox::Take(Batch& batch) {
    std::lock_guard lock(mutex_);
    // A batch with posts left in it would be queued again here.
    std::swap(batch, pending_);
    woken_ = false;
}

bool Inbox::TakeSends(Batch& batch) {
    std::lock_guard lock(mutex_);
    for (const Post& p : pending_.posts) {
        if (p.kind != Kind::kToServer && p.kind != Kind::kToClient && p.kind != Kind::kFlush) return false;
    }
    std::swap(batch, pending_);
    woken_ = false;
    return true;
}

}  // namespace host
