// The calling thread's last system error code (GetLastError, or errno elsewhere),
// and the codes that the plug-in sets or tests itself.
#pragma once

#include <cstdint>

namespace platform {

uint32_t LastError() noexcept;
void SetLastError(uint32_t code) noexcept;

// Platform values of the errors the plug-in reasons about.
extern const uint32_t kErrorInvalidData;    // a malformed argument (ERROR_INVALID_DATA / EINVAL)
extern const uint32_t kErrorPathNotFound;   // a missing path (ERROR_PATH_NOT_FOUND / ENOENT)
extern const uint32_t kErrorAlreadyExists;  // a directory already there (ERROR_ALREADY_EXISTS / EEXIST)

}  // namespace platform
