// Message numbers of the line classifier's trace events, from 10 without gaps.
#pragma once

#include <cstdint>

namespace trace {

enum class LineClassifierEvent : uint16_t {
    Classified = 10,  // info: code, line ended, chunk length
};

}  // namespace trace
