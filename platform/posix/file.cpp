#include "platform/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The new file's descriptor, or -1 with LastError() set.
int CreateTempFd(const char* folder, const char* prefix, char (&name)[kMaxPath]) noexcept {
    // O_CREAT | O_EXCL makes creation atomic; 64 random bits from the kernel make
    // the name unguessable (and cost one system call, not a device open).
    static constexpr char kDigits[] = "0123456789abcdef";
    const size_t folderLength = std::strlen(folder);
    const bool needsSeparator = folderLength > 0 && folder[folderLength - 1] != kPathSeparator;
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = 0;
        if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) break;
        char number[17];
        for (int i = 0; i < 16; ++i, bits >>= 4) number[i] = kDigits[bits & 0xF];
        number[16] = '\0';
        const int length = std::snprintf(name, kMaxPath, "%s%s%s%s.tmp", folder,
                                          needsSeparator ? "/" : "", prefix, number);
        if (length < 0 || static_cast<size_t>(length) >= kMaxPath) {
            name[0] = '\0';
            SetLastError(ENAMETOOLONG);
            return -1;
        }
        const int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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

bool CreateTempFile(const char* folder, const char* prefix, char (&name)[kMaxPath],
                    std::FILE** stream) noexcept {
    *stream = nullptr;
    const int fd = CreateTempFd(folder, prefix, name);
    if (fd < 0) return false;
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        ::close(fd);  // the file stays, by name only
        return true;
    }
    // The spool writes and reads in large pieces of its own.
    std::setvbuf(file, nullptr, _IONBF, 0);
    *stream = file;
    return true;
}

bool IsSameFile(std::FILE* stream, const char* path) noexcept {
    struct stat opened {};
    struct stat named {};
    return stream != nullptr && ::fstat(::fileno(stream), &opened) == 0 && ::stat(path, &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool DeleteFile(const char* path) noexcept { return ::unlink(path) == 0; }

std::FILE* OpenFile(const char* path, const char* mode, int* error) noexcept {
    std::FILE* file = std::fopen(path, mode);
    if (error != nullptr) *error = file == nullptr ? errno : 0;
    return file;
}

}  // namespace platform
