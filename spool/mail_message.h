// The message spool: one retrieved message between server and client. Bytes
// are gathered in memory with dot-stuffing removed, written once to a temporary
// file for the scanner, then read back in blocks with dot-stuffing restored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "pop3handler.h"
#include "pop3/line_parser.h"

class CMailMessage {
public:
    static constexpr uint32_t kRoomKB = 42;        // room above the limit for the chunk that passes it
    static constexpr size_t kReadBlock = 3072;     // bytes read from the file per ReadBack
    static constexpr size_t kReadBackMax = 4096;   // most bytes one ReadBack produces
    static constexpr int32_t kNotOpened = -1;      // ReadBack: the file did not open
    static constexpr int32_t kReadFailed = -2;     // ReadBack: a read failed before the end

    CMailMessage() noexcept = default;
    virtual ~CMailMessage();
    CMailMessage(const CMailMessage&) = delete;
    CMailMessage& operator=(const CMailMessage&) = delete;

    // Creates the temporary file in folder and the memory buffer. 0 when ready,
    // -1 when not (reported to the host as -8 or -7). Only when no spool exists.
    int32_t Create(const char* folder, uint32_t memoryLimitKB, const HostServiceTable* host,
                   int32_t handlerId) noexcept;

    // Adds one server chunk (any length). True when spooling has ended: the end
    // of the message was seen, or the limit was passed (Oversize()); the file
    // has then been written. After true, not called again for this message.
    bool Append(const char* data, int32_t length) noexcept;

    // Appends bytes to the spool file: 0, -10 (not opened) or -8 (not written).
    int32_t WriteOut(const char* data, size_t length) noexcept;

    // The next block of the file with dot-stuffing restored, into out (at least
    // kReadBackMax bytes): the number of bytes, kNotOpened or kReadFailed.
    // last is set when this block is the last (the file is then closed).
    int32_t ReadBack(char* out, bool& last) noexcept;

    // Ends a read-back, deletes the spool file(s) and frees the buffer. Any time.
    void Discard() noexcept;

    bool Oversize() const noexcept { return oversize_; }
    // True when the file does not hold the whole spooled part (a failed or short
    // write-out): it must not be delivered as if complete.
    bool WriteFailed() const noexcept { return writeFailed_; }

    // Over the limit: the bytes after the last CR LF of the buffer, as received
    // (still dot-stuffed), which go to the client right after the file's content.
    const char* HeldBack() const noexcept { return heldBack_; }
    size_t HeldBackSize() const noexcept { return heldBackSize_; }

    const std::string& SpoolPath() const noexcept { return spoolPath_; }
    // The path that the host's scan returned; the spool's own temporary file,
    // when it differs, is still deleted by Discard.
    void ReplaceSpoolPath(const char* path) noexcept;

private:
    std::string spoolPath_;
    std::string ownTempPath_;  // the file Create made, when spoolPath_ now names another
    uint32_t memoryLimitKB_ = 0;
    const HostServiceTable* host_ = nullptr;
    int32_t handlerId_ = 0;
    CMailLine lineClassifier_;
    bool dotInserted_ = false;
    int32_t reading_ = 0;
    std::FILE* stream_ = nullptr;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t fill_ = 0;
    bool oversize_ = false;
    bool writeFailed_ = false;
    const char* heldBack_ = nullptr;
    size_t heldBackSize_ = 0;

    void ReportError(int32_t code) const noexcept;
};

// Creates every directory of path that ends at a separator, from its root on.
// False with LastError() set when the root is missing or a directory fails.
bool CreatePathDirectories(const char* path) noexcept;
