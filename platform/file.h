// Files and folders of the spool, in each platform's own terms.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

// '\\' on Windows, '/' elsewhere.
extern const char kPathSeparator;
// True when a path that begins with two separators names a network share
// (\\server\share\...) whose root runs to the separator after the server name.
extern const bool kHasNetworkRoots;

inline constexpr uint32_t kMaxPath = 260;  // bytes of a path buffer, NUL included

// The run-time library's existence check (_access / access with mode 0).
bool PathExists(const char* path) noexcept;
bool IsDirectory(const char* path) noexcept;

// Creates one directory. On failure LastError() holds the reason
// (kErrorAlreadyExists when it was there already).
bool CreateDirectory(const char* path) noexcept;

// True when the byte starts a double-byte character in the current code page
// (never on platforms whose narrow text is not a double-byte code page).
bool IsLeadByte(unsigned char byte) noexcept;

// Creates a new empty file in folder whose name begins with prefix, readable
// only by its owner, and stores its full path in name. Windows: GetTempFileNameA;
// elsewhere an unguessable name created atomically. False on failure (LastError()).
bool CreateTempFile(const char* folder, const char* prefix, char (&name)[kMaxPath]) noexcept;

// True where a file this process holds open stays free for others to rewrite,
// rename or delete meanwhile (POSIX); false where an open stream locks it
// against them (Windows: fopen_s opens without sharing), so that a file another
// program is to change must be closed first.
extern const bool kOpenFilesShared;

// The same as CreateTempFile, and the new file stays open for reading and
// writing in *stream, unbuffered (null when only the name could be had: the
// file exists then, closed). Where kOpenFilesShared is false the file is always
// left closed.
bool CreateTempFile(const char* folder, const char* prefix, char (&name)[kMaxPath],
                    std::FILE** stream) noexcept;

// True when path names the very file open as stream now (not one put in its
// place, nor nothing); false where kOpenFilesShared is false.
bool IsSameFile(std::FILE* stream, const char* path) noexcept;

// Deletes a file; false on failure (LastError()).
bool DeleteFile(const char* path) noexcept;

// fopen_s on Windows, fopen elsewhere. Null on failure, *error the errno value.
std::FILE* OpenFile(const char* path, const char* mode, int* error) noexcept;

}  // namespace platform
