#include "platform/error.h"

#include <cerrno>

namespace platform {

const uint32_t kErrorInvalidData = EINVAL;
const uint32_t kErrorPathNotFound = ENOENT;
const uint32_t kErrorAlreadyExists = EEXIST;

uint32_t LastError() noexcept { return static_cast<uint32_t>(errno); }

void SetLastError(uint32_t code) noexcept { errno = static_cast<int>(code); }

}  // namespace platform
