// Message numbers of the message spool's trace events, from 10 without gaps, in
// the order in which they stand in mail_message.cpp.
#pragma once

#include <cstdint>

namespace trace {

enum class SpoolEvent : uint16_t {
    TempFileFailed = 10,  // error: folder, system error
    BufferFailed,         // error: bytes asked for, system error
    Created,              // info: path, memory limit in KB
    GrowFailed,           // error: bytes asked for, system error
    Grown,                // info: old size, new size (the message outgrew the buffer)
    EndOfMessage,         // info: bytes received, bytes written
    LimitPassed,          // info: bytes received, bytes written, bytes held back
    WriteOpenFailed,      // error: path, run-time error number
    WriteFailed,          // error: data address, length, bytes written, system error
    ReadOpenFailed,       // error: path, run-time error number
    BlockRead,            // error: most bytes produced, bytes asked for, bytes read
    ReadFailed,           // error: path, system error
    ReadBackEnded,        // error: bytes produced by the last call
    Discarded,            // info: path
    PathReplaced,         // info: the path the scan returned
    FlushFailed,          // error: path, bytes written, system error (the last write, seen at the end)
    NameLost,             // error: path (it no longer names the file written)
};

}  // namespace trace
