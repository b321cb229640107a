#include "spool/mail_message.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/file.h"
#include "spool/dot_stuffing.h"
#include "spool/spool_events.h"
#include "trace/components.h"

using trace::Level;
using Event = trace::SpoolEvent;

namespace {

// Paths are short; a failed allocation for one is a failure, never a throw.
bool AssignPath(std::string& target, const char* path) noexcept {
    try {
        target.assign(path);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

CMailMessage::~CMailMessage() { Discard(); }

void CMailMessage::ReportError(int32_t code) const noexcept {
    if (host_ != nullptr && host_->reportError != nullptr) host_->reportError(handlerId_, code);
}

// The empty temporary file in folder, its name in spoolPath_; false with the
// error that kept it from being made.
bool CMailMessage::CreateSpoolFile(const char* folder, uint32_t& error) noexcept {
    if (folder == nullptr) {
        error = platform::kErrorInvalidData;
        return false;
    }
    if (!platform::IsDirectory(folder)) {
        // With a separator at its end the folder itself is created too, not only
        // its parents. Failures show in the temporary-file call below.
        char withSeparator[platform::kMaxPath];
        const size_t length = std::strlen(folder);
        if (length > 0 && length + 1 < sizeof withSeparator && folder[length - 1] != platform::kPathSeparator) {
            std::memcpy(withSeparator, folder, length);
            withSeparator[length] = platform::kPathSeparator;
            withSeparator[length + 1] = '\0';
            CreatePathDirectories(withSeparator);
        } else {
            CreatePathDirectories(folder);
        }
    }

    char name[platform::kMaxPath];
    if (!platform::CreateTempFile(folder, "qsf", name)) {
        error = platform::LastError();
        return false;
    }
    if (!AssignPath(spoolPath_, name)) {
        platform::DeleteFile(name);
        error = static_cast<uint32_t>(ENOMEM);
        return false;
    }
    return true;
}

int32_t CMailMessage::Create(const char* folder, uint32_t memoryLimitKB, const HostServiceTable* host,
                             int32_t handlerId) noexcept {
    Discard();
    oversize_ = false;
    writeFailed_ = false;
    spooled_ = false;
    uint32_t error = 0;
    if (!CreateSpoolFile(folder, error)) {
        KYPH_TRACE(trace::kMessageSpool, Level::Error, Event::TempFileFailed, folder, error);
        if (host != nullptr && host->reportError != nullptr)
            host->reportError(handlerId, KYPH_ERR_FILE_WRITE);
        return -1;
    }
    host_ = host;
    handlerId_ = handlerId;
    memoryLimitKB_ = memoryLimitKB;

    // Computed in 64 bits: no limit wraps around to a small buffer. Most
    // messages are far below the limit: the buffer starts small, so that a
    // retrieval touches and maps only the memory its message needs.
    const uint64_t size = BufferSize(memoryLimitKB);
    largest_ = static_cast<size_t>(std::min<uint64_t>(size, SIZE_MAX));
    const size_t first = std::min(largest_, kFirstBuffer);
    buffer_ = static_cast<char*>(std::malloc(first));
    if (buffer_ == nullptr) {
        KYPH_TRACE(trace::kMessageSpool, Level::Error, Event::BufferFailed, static_cast<uint64_t>(first),
                   static_cast<uint32_t>(ENOMEM));
        ReportError(KYPH_ERR_NO_BUFFER);
        return -1;  // the empty file stays named until Discard deletes it
    }
    capacity_ = first;
    fill_ = 0;
    KYPH_TRACE(trace::kMessageSpool, Level::Information, Event::Created, spoolPath_.c_str(),
               memoryLimitKB);
    return 0;
}

// The buffer doubles, up to the size for the limit, so that growing it costs
// time linear in the message. The room above the limit covers the chunk that
// carries the buffer past it; a larger chunk grows the buffer for itself, so no
// byte is dropped. Since such a chunk always passes the limit, this happens at
// most once per message.
bool CMailMessage::MakeRoom(size_t length) noexcept {
    if (length <= capacity_ - fill_) return true;
    const size_t needed = fill_ + length;
    const size_t doubled = capacity_ <= largest_ / 2 ? capacity_ * 2 : largest_;
    // A size that does not fit in memory's addresses is asked for as the largest there is.
    const size_t size = needed < fill_ ? SIZE_MAX : std::max(needed, doubled);
    char* grown = needed < fill_ ? nullptr : static_cast<char*>(std::realloc(buffer_, size));
    if (grown == nullptr) {
        KYPH_TRACE(trace::kMessageSpool, Level::Error, Event::GrowFailed, static_cast<uint64_t>(size),
                   static_cast<uint32_t>(ENOMEM));
        return false;
    }
    KYPH_TRACE(trace::kMessageSpool, Level::Information, Event::Grown, static_cast<uint64_t>(capacity_),
               static_cast<uint64_t>(size));
    buffer_ = grown;
    capacity_ = size;
    return true;
}

// Writes the first bodyLength bytes of the buffer with dot-stuffing removed,
// once per message; returns how many that left.
size_t CMailMessage::Spool(size_t bodyLength) noexcept {
    const size_t unstuffed = spool::RemoveDotStuffing(buffer_, bodyLength);
    writeFailed_ = WriteOut(buffer_, unstuffed) != 0;
    spooled_ = true;
    return unstuffed;
}

bool CMailMessage::Append(const char* data, int32_t length) noexcept {
    if (spooled_) return true;  // the file has been written; later bytes are not the spool's
    if (buffer_ == nullptr) {
        // No spool to add to: nothing can be delivered from it.
        writeFailed_ = true;
        return true;
    }
    const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    if (!MakeRoom(size)) {
        ReportError(KYPH_ERR_NO_BUFFER);
        writeFailed_ = true;
        oversize_ = true;
        spooled_ = true;
        return true;
    }
    const size_t previousFill = fill_;
    if (size > 0) std::memcpy(buffer_ + fill_, data, size);
    fill_ += size;

    const size_t body = spool::FindMessageEnd(buffer_, fill_, previousFill);
    if (body != spool::kNoEnd) {
        const size_t received = fill_;
        fill_ = body;  // the terminator and whatever followed it are dropped
        const size_t written = Spool(fill_);
        KYPH_TRACE(trace::kMessageSpool, Level::Information, Event::EndOfMessage,
                   static_cast<uint64_t>(received), static_cast<uint64_t>(written));
        return true;
    }

    if (fill_ > uint64_t{memoryLimitKB_} * 1024) {
        // Only complete lines are written: the unfinished one, still stuffed,
        // goes to the client as received, so no line is split between an
        // unstuffed and a stuffed part.
        const size_t lines = spool::EndOfLastLine(buffer_, fill_);
        heldBack_ = buffer_ + lines;
        heldBackSize_ = fill_ - lines;
        oversize_ = true;
        const size_t written = Spool(lines);
        KYPH_TRACE(trace::kMessageSpool, Level::Information, Event::LimitPassed,
                   static_cast<uint64_t>(fill_), static_cast<uint64_t>(written),
                   static_cast<uint64_t>(heldBackSize_));
        return true;
    }
    return false;
}

int32_t CMailMessage::WriteOut(const char* data, size_t length) noexcept {
    int openError = 0;
    std::FILE* file = platform::OpenFile(spoolPath_.c_str(), "a+b", &openError);
    if (file == nullptr) {
        KYPH_TRACE(trace::kMessageSpool, Level::Error, Event::WriteOpenFailed, spoolPath_.c_str(), openError);
        ReportError(KYPH_ERR_FILE_OPEN);
        return KYPH_ERR_FILE_OPEN;
    }
    const size_t written = length > 0 ? std::fwrite(data, 1, length, file) : 0;
    uint32_t error = written == length ? 0 : platform::LastError();
    // Buffered bytes that do not reach the file show only when it is closed.
    if (std::fclose(file) != 0 && error == 0) error = platform::LastError();
    if (written != length || error != 0) {
        KYPH_TRACE(trace::kMessageSpool, Level::Error, Event::WriteFailed, data,
                   static_cast<uint64_t>(length), static_cast<uint64_t>(written), error);
        ReportError(KYPH_ERR_FILE_WRITE);
        return KYPH_ERR_FILE_WRITE;
    }
    return 0;
}

// Blocks of 3072 bytes are small reads: the part of the memory buffer that is
// no longer needed (all but the bytes held back) serves the stream as its
// buffer, so that the file is read in large pieces with no allocation.
void CMailMessage::UseBufferForReading() noexcept {
    const size_t spare = heldBackSize_ > 0 ? static_cast<size_t>(heldBack_ - buffer_) : capacity_;
    const size_t size = std::min(spare, kStreamBuffer);
    if (buffer_ != nullptr && size >= kReadBackMax) std::setvbuf(stream_, buffer_, _IOFBF, size);
}

int32_t CMailMessage::ReadBack(char* out, bool& last) noexcept {
    if (readFailed_) return kReadFailed;
    if (reading_ == 0) {
        dotInserted_ = false;
        lineClassifier_.Reset();
        int openError = 0;
        stream_ = platform::OpenFile(spoolPath_.c_str(), "r+b", &openError);
        if (stream_ == nullptr) {
            KYPH_TRACE(trace::kMessageSpool, Level::Error, Event::ReadOpenFailed, spoolPath_.c_str(),
                       openError);
            ReportError(KYPH_ERR_FILE_OPEN);
            return kNotOpened;
        }
        UseBufferForReading();
        reading_ = 1;
    }

    char block[kReadBlock];
    const size_t got = std::fread(block, 1, sizeof block, stream_);
    // Each read, like the read-back's end below, at error level although nothing
    // failed: a tracing session that records errors alone then sees, beside any
    // failure of a delivery, how far it had read the file and where it ended.
    KYPH_TRACE(trace::kMessageSpool, Level::Error, Event::BlockRead, static_cast<uint32_t>(kReadBackMax),
               static_cast<uint32_t>(kReadBlock), static_cast<uint32_t>(got));
    if (got < sizeof block && std::ferror(stream_)) {
        // A short read is the end of the file only when no error caused it.
        const uint32_t error = platform::LastError();
        KYPH_TRACE(trace::kMessageSpool, Level::Error, Event::ReadFailed, spoolPath_.c_str(), error);
        readFailed_ = true;
        std::fclose(stream_);
        stream_ = nullptr;
        reading_ = 0;
        ReportError(KYPH_ERR_FILE_OPEN);
        return kReadFailed;
    }

    // Each line that begins with "." gets one more in front of its first byte;
    // dotInserted_ keeps a line split between two blocks from getting a second.
    // Every such line takes 3 bytes or more but the last, so at most 1024 dots
    // join the 3072 bytes.
    size_t produced = 0;
    size_t at = 0;
    while (at < got) {
        if (!lineClassifier_.LineInProgress()) {
            // Complete lines that do not begin with "." would each be classified
            // 0 and end: they go out as they are, past the classifier.
            const size_t plain = spool::LinesWithoutDot(block + at, got - at);
            std::memcpy(out + produced, block + at, plain);
            produced += plain;
            at += plain;
            if (at == got) break;
        }
        // A piece is a lone LF (the end of a CR LF split between two blocks) or
        // runs to the first CR LF, or to the end of the block.
        const size_t piece = block[at] == '\n' ? 1 : spool::EndOfFirstLine(block + at, got - at);
        int32_t code = 0;
        const bool ended = lineClassifier_.ParseChunk(block + at, static_cast<int32_t>(piece), code);
        if (code != 0) {
            if (!dotInserted_) {
                out[produced++] = '.';
                dotInserted_ = true;
            }
            if (ended) dotInserted_ = false;
        }
        std::memcpy(out + produced, block + at, piece);
        produced += piece;
        at += piece;
    }

    last = got < sizeof block;
    if (last) {
        std::fclose(stream_);
        stream_ = nullptr;
        reading_ = 0;
        KYPH_TRACE(trace::kMessageSpool, Level::Error, Event::ReadBackEnded,
                   static_cast<uint32_t>(produced));
    }
    return static_cast<int32_t>(produced);
}

void CMailMessage::Discard() noexcept {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    reading_ = 0;
    readFailed_ = false;
    if (!spoolPath_.empty()) {
        KYPH_TRACE(trace::kMessageSpool, Level::Information, Event::Discarded, spoolPath_.c_str());
        platform::DeleteFile(spoolPath_.c_str());
        spoolPath_.clear();
    }
    if (!ownTempPath_.empty()) {
        platform::DeleteFile(ownTempPath_.c_str());
        ownTempPath_.clear();
    }
    std::free(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
    largest_ = 0;
    fill_ = 0;
    heldBack_ = nullptr;
    heldBackSize_ = 0;
}

void CMailMessage::ReplaceSpoolPath(const char* path) noexcept {
    if (path == nullptr || spoolPath_ == path) return;
    KYPH_TRACE(trace::kMessageSpool, Level::Information, Event::PathReplaced, path);
    if (ownTempPath_ == path) {
        // Back to the spool's own file: nothing else is left to delete.
        spoolPath_.swap(ownTempPath_);
        ownTempPath_.clear();
        return;
    }
    if (ownTempPath_.empty()) ownTempPath_.swap(spoolPath_);
    if (!AssignPath(spoolPath_, path)) spoolPath_.clear();
}
