// The message framing of a POP3 multi-line reply, as pure functions over bytes:
// finding the terminating line, removing dot-stuffing, finding line ends. Lines
// end at CR LF only; a bare CR or LF is an ordinary byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spool {

inline constexpr size_t kNoEnd = SIZE_MAX;

// The end of the message in data[0, size), as received (still stuffed): the
// number of bytes that belong to the body, i.e. up to and including the CR LF
// before the line "." (0 when the body is that line alone), or kNoEnd. Only
// places not yet searched are looked at: those that end past previousSize.
size_t FindMessageEnd(const char* data, size_t size, size_t previousSize) noexcept;

// Removes dot-stuffing in place, in one pass: the first "." of a line that
// begins with ".." goes (the first line included; a line of "..." keeps "..").
// Returns the new size.
size_t RemoveDotStuffing(char* data, size_t size) noexcept;

// The number of bytes up to and including the last CR LF; 0 when there is none.
size_t EndOfLastLine(const char* data, size_t size) noexcept;

// The number of bytes up to and including the first CR LF; size when there is none.
size_t EndOfFirstLine(const char* data, size_t size) noexcept;

// The bytes of the complete lines at the front of data, which begins a line,
// up to the first line that begins with "."; 0 when data begins with one.
size_t LinesWithoutDot(const char* data, size_t size) noexcept;

}  // namespace spool
