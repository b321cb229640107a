#include "platform/file.h"

#include <io.h>
#include <windows.h>

#include "platform/error.h"

// <windows.h> maps these names to their A/W variants.
#undef CreateDirectory
#undef DeleteFile

namespace platform {

static_assert(kMaxPath == MAX_PATH, "path buffers are GetTempFileNameA's");

const char kPathSeparator = '\\';
const bool kHasNetworkRoots = true;

bool PathExists(const char* path) noexcept { return ::_access(path, 0) == 0; }

bool IsDirectory(const char* path) noexcept {
    const DWORD attributes = ::GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDirectory(const char* path) noexcept { return ::CreateDirectoryA(path, nullptr) != 0; }

bool IsLeadByte(unsigned char byte) noexcept { return ::IsDBCSLeadByte(byte) != 0; }

bool CreateTempFile(const char* folder, const char* prefix, char (&name)[kMaxPath]) noexcept {
    // The system picks the number and creates the empty file; the file takes the
    // folder's access rights.
    if (::GetTempFileNameA(folder, prefix, 0, name) != 0) return true;
    const uint32_t error = LastError();
    name[0] = '\0';
    SetLastError(error);
    return false;
}

// fopen_s opens without sharing: the scanner could not change or remove a file kept open.
const bool kOpenFilesShared = false;

bool CreateTempFile(const char* folder, const char* prefix, char (&name)[kMaxPath],
                    std::FILE** stream) noexcept {
    *stream = nullptr;
    return CreateTempFile(folder, prefix, name);
}

bool IsSameFile(std::FILE*, const char*) noexcept { return false; }

bool DeleteFile(const char* path) noexcept { return ::DeleteFileA(path) != 0; }

std::FILE* OpenFile(const char* path, const char* mode, int* error) noexcept {
    std::FILE* file = nullptr;
    const errno_t result = ::fopen_s(&file, path, mode);
    if (error != nullptr) *error = result;
    return result == 0 ? file : nullptr;
}

}  // namespace platform
