#include "platform/text.h"

#include <windows.h>

namespace platform {

bool EqualsIgnoreCase(const char* a, const char* b, int length) noexcept {
    // A negative count would make CompareStringA read up to a NUL; nothing to compare is equal.
    if (length <= 0) return true;
    return ::CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, a, length, b, length) == CSTR_EQUAL;
}

}  // namespace platform
