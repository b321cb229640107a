#include "platform/error.h"

#include <windows.h>

namespace platform {

const uint32_t kErrorInvalidData = ERROR_INVALID_DATA;
const uint32_t kErrorPathNotFound = ERROR_PATH_NOT_FOUND;
const uint32_t kErrorAlreadyExists = ERROR_ALREADY_EXISTS;

uint32_t LastError() noexcept { return ::GetLastError(); }

void SetLastError(uint32_t code) noexcept { ::SetLastError(code); }

}  // namespace platform
