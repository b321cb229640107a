#include "platform/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace platform {

const char kPathSeparator = '/';
const bool kHasNetworkRoots = false;

bool PathExists(const char* path) noexcept { return ::access(path, F_OK) == 0; }

bool IsDirectory(const char* path) noexcept {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateDirectory(const char* path) noexcept { return ::mkdir(path, 0700) == 0; }

bool IsLeadByte(unsigned char) noexcept { return false; }

const bool kOpenFilesShared = true;

namespace {

// 64 bits from the kernel's random source, fetched a block at a time for each thread:
// a name costs no system call of its own.
bool RandomBits(uint64_t& bits) noexcept {
    thread_local uint64_t pool[32];
    thread_local size_t left = 0;
    if (left == 0) {
        if (::getrandom(pool, sizeof pool, 0) != static_cast<ssize_t>(sizeof pool)) return false;
        left = sizeof pool / sizeof pool[0];
    }
    bits = pool[--left];
    pool[left] = 0;  // used once
    return true;
}

// The new file's descriptor, or -1 with LastError() set.
int CreateTempFd(const char* folder, const char* prefix, char (&name)[kMaxPath]) noexcept {
    // O_CREAT | O_EXCL makes creation atomic; 64 random bits from the kernel make
    // the name unguessable (and cost no device open).
    // The name is put together once: "FOLDER/PREFIX", then 16 digits and ".tmp", which
    // each attempt writes anew in place.
    static constexpr char kDigits[] = "0123456789abcdef";
    static constexpr char kSuffix[] = ".tmp";
    const size_t folderLength = std::strlen(folder);
    const size_t prefixLength = std::strlen(prefix);
    const bool needsSeparator = folderLength > 0 && folder[folderLength - 1] != kPathSeparator;
    const size_t numberAt = folderLength + (needsSeparator ? 1 : 0) + prefixLength;
    if (numberAt + 16 + sizeof kSuffix > kMaxPath) {
        name[0] = '\0';
        SetLastError(ENAMETOOLONG);
        return -1;
    }
    std::memcpy(name, folder, folderLength);
    if (needsSeparator) name[folderLength] = kPathSeparator;
    std::memcpy(name + numberAt - prefixLength, prefix, prefixLength);
    std::memcpy(name + numberAt + 16, kSuffix, sizeof kSuffix);
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = 0;
        if (!RandomBits(bits)) break;
        for (size_t i = 0; i < 16; ++i, bits >>= 4) name[numberAt + i] = kDigits[bits & 0xF];
        // Its own file: reading it back leaves its access time, and its inode, as they were.
        const int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOATIME, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    const int error = errno;
    name[0] = '\0';
    SetLastError(static_cast<uint32_t>(error));
    return -1;
}

}  // namespace

bool CreateTempFile(const char* folder, const char* prefix, char (&name)[kMaxPath]) noexcept {
    const int fd = CreateTempFd(folder, prefix, name);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool CreateTempFile(const char* folder, const char* prefix, char (&name)[kMaxPath], File& file) noexcept {
    file.Close();
    const int fd = CreateTempFd(folder, prefix, name);
    if (fd < 0) return false;
    file.handle_ = fd;
    return true;
}

namespace {

void Describe(const struct stat& info, FileFacts& facts) noexcept {
    facts.device = static_cast<uint64_t>(info.st_dev);
    facts.inode = static_cast<uint64_t>(info.st_ino);
    facts.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

}  // namespace

bool PathFacts(const char* path, FileFacts& facts) noexcept {
    struct stat info {};
    if (::stat(path, &info) != 0) return false;
    Describe(info, facts);
    return true;
}

bool File::Open(const char* path, Mode mode, int* error) noexcept {
    Close();
    // As fopen has them, a new file's mode included.
    static constexpr int kFlags[] = {O_RDONLY, O_RDWR, O_RDWR | O_CREAT | O_APPEND, O_WRONLY | O_CREAT | O_APPEND};
    int fd = -1;
    if (mode == Mode::Read) {
        // A read leaves the access time as it was where the file is ours (a spool file,
        // read as soon as it is written, would otherwise have its inode written for it).
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOATIME);
        if (fd < 0 && errno == EPERM) fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } else {
        fd = ::open(path, kFlags[static_cast<int>(mode)] | O_CLOEXEC, 0666);
    }
    if (error != nullptr) *error = fd < 0 ? errno : 0;
    if (fd < 0) return false;
    handle_ = fd;
    append_ = mode == Mode::Append || mode == Mode::AppendOnly;
    return true;
}

size_t File::Read(char* out, size_t size) noexcept {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(static_cast<int>(handle_), out + done, size - done, static_cast<off_t>(position_));
        if (n > 0) {
            done += static_cast<size_t>(n);
            position_ += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed_ = true;
            SetLastError(static_cast<uint32_t>(errno));
        }
        break;
    }
    return done;
}

size_t File::Write(const char* data, size_t size) noexcept {
    size_t done = 0;
    while (done < size) {
        // O_APPEND writes at the end whatever the position: plain write for those.
        const int fd = static_cast<int>(handle_);
        const ssize_t n = append_ ? ::write(fd, data + done, size - done)
                                  : ::pwrite(fd, data + done, size - done, static_cast<off_t>(position_));
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (!append_) position_ += static_cast<uint64_t>(n);  // appending threads share no position
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        SetLastError(static_cast<uint32_t>(n < 0 ? errno : EIO));
        break;
    }
    return done;
}

bool File::Rewind() noexcept {
    position_ = 0;
    return IsOpen();
}

bool File::Close() noexcept {
    if (!IsOpen()) return true;
    const bool closed = ::close(static_cast<int>(handle_)) == 0;
    if (!closed) SetLastError(static_cast<uint32_t>(errno));
    handle_ = kClosed;
    position_ = 0;
    append_ = false;
    failed_ = false;
    return closed;
}

bool File::Facts(FileFacts& facts) const noexcept {
    struct stat info {};
    if (!IsOpen() || ::fstat(static_cast<int>(handle_), &info) != 0) return false;
    Describe(info, facts);
    return true;
}

bool WriteStandardError(const char* data, size_t size) noexcept {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(STDERR_FILENO, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            if (n == 0) errno = EIO;
            return false;
        }
    }
    return true;
}

bool DeleteFile(const char* path) noexcept { return ::unlink(path) == 0; }

}  // namespace platform
