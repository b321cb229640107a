// Case-insensitive comparison of keyword text.
#pragma once

namespace platform {

// True when the first length bytes of a and b are equal, case ignored.
// Windows: CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE) == CSTR_EQUAL;
// elsewhere an ASCII comparison.
bool EqualsIgnoreCase(const char* a, const char* b, int length) noexcept;

}  // namespace platform
