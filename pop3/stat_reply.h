// The server's replies to STAT: recognised by their form, and counted off the
// server's data when the session itself sent the command.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// 1 when the line is a reply to STAT: "+OK ", one or more digits, one blank, a
// digit, then anything up to a CR LF. 0 otherwise. Keeps no state.
int32_t IsStatReply(const char* line, int32_t length) noexcept;

// The replies still owed for the keep-alive "STAT\r\n" commands. Each is one
// line ("+OK n m\r\n" or "-ERR ...\r\n"); the server answers in order, so they
// are the lines at the front of its data, wherever the session then is. The
// keep-alive thread counts a command before sending it, so the count is never
// behind a reply that arrives; the session's data calls consume the lines.
class CKeepAliveReplies {
public:
    // The keep-alive thread, before each command goes out.
    void Expect() noexcept { outstanding_.fetch_add(1); }

    uint32_t Outstanding() const noexcept { return outstanding_.load(); }

    // The number of bytes at the front of the chunk that belong to owed
    // replies; each reply whose CR LF is among them is counted off. A reply
    // split over chunks is followed across them. Linear in the bytes taken.
    size_t Consume(const char* data, size_t length) noexcept;

    // Forgets every owed reply (the count no longer matches the stream).
    void Reset() noexcept;

private:
    std::atomic<uint32_t> outstanding_{0};
    bool afterCr_ = false;  // the part of a reply taken so far ended in CR
};
