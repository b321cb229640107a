// Message numbers of the library entry component, from 10 without gaps.
#pragma once

#include <cstdint>

namespace trace {

enum class LibraryEntryEvent : uint16_t {
    ProcessAttach = 10,  // verbose: the provider is registered
    ProcessDetach,       // verbose: the last event before unregistration
};

}  // namespace trace
