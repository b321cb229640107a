#include "spool/dot_stuffing.h"

#include <cstring>

namespace spool {

namespace {

constexpr char kTerminator[] = "\r\n.\r\n";
constexpr size_t kTerminatorLength = sizeof kTerminator - 1;

// The next CR in data[from, last], or nullptr.
const char* NextCr(const char* data, size_t from, size_t last) noexcept {
    return static_cast<const char*>(std::memchr(data + from, '\r', last - from + 1));
}

}  // namespace

size_t FindMessageEnd(const char* data, size_t size, size_t previousSize) noexcept {
    if (size >= 3 && data[0] == '.' && data[1] == '\r' && data[2] == '\n') return 0;
    if (size < kTerminatorLength) return kNoEnd;
    const size_t lastStart = size - kTerminatorLength;
    size_t at = previousSize > kTerminatorLength ? previousSize - kTerminatorLength : 0;
    while (at <= lastStart) {
        const char* cr = NextCr(data, at, lastStart);
        if (cr == nullptr) break;
        at = static_cast<size_t>(cr - data);
        // The CR LF that ends the body's last line stays in the body.
        if (std::memcmp(cr, kTerminator, kTerminatorLength) == 0) return at + 2;
        ++at;
    }
    return kNoEnd;
}

size_t RemoveDotStuffing(char* data, size_t size) noexcept {
    // Bytes are kept in runs: each stuffed line ends a run just before its first
    // dot, so every byte moves at most once, toward the front.
    size_t read = 0;
    size_t write = 0;
    if (size >= 2 && data[0] == '.' && data[1] == '.') read = 1;
    size_t at = read;
    while (size - at >= 4) {
        const char* cr = NextCr(data, at, size - 4);
        if (cr == nullptr) break;
        const size_t i = static_cast<size_t>(cr - data);
        if (cr[1] == '\n' && cr[2] == '.' && cr[3] == '.') {
            const size_t run = i + 2 - read;
            if (write != read) std::memmove(data + write, data + read, run);
            write += run;
            read = i + 3;  // skips the first dot; the scan resumes at the second
            at = read;
        } else {
            at = i + 1;
        }
    }
    if (write != read) std::memmove(data + write, data + read, size - read);
    return write + (size - read);
}

size_t EndOfLastLine(const char* data, size_t size) noexcept {
    for (size_t end = size; end >= 2; --end)
        if (data[end - 2] == '\r' && data[end - 1] == '\n') return end;
    return 0;
}

size_t EndOfFirstLine(const char* data, size_t size) noexcept {
    if (size < 2) return size;
    size_t at = 0;
    while (at + 1 < size) {
        const char* cr = NextCr(data, at, size - 2);
        if (cr == nullptr) break;
        if (cr[1] == '\n') return static_cast<size_t>(cr - data) + 2;
        at = static_cast<size_t>(cr - data) + 1;
    }
    return size;
}

}  // namespace spool
