// The filter configuration in the byte layout the plug-in reads: a
// FilterConfigBlock whose entry area lies in memory that this object owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/config.h"
#include "pop3handler.h"

namespace host {

class FilterBlock {
public:
    // One entry per rule, in order. A rule with a program sets the program flag and
    // stores the program as a backslash-separated path whose last part is the program's
    // file name, which is what the plug-in compares.
    explicit FilterBlock(const std::vector<FilterRule>& rules);
    FilterBlock(const FilterBlock&) = delete;
    FilterBlock& operator=(const FilterBlock&) = delete;

    // The block the host delivers; its entry address points into this object, which
    // must live as long as the plug-in may read the entries.
    const std::vector<uint8_t>& Bytes() const noexcept { return block_; }
    size_t EntryCount() const noexcept { return count_; }

private:
    std::vector<uint8_t> block_;
    std::unique_ptr<uint8_t[]> area_;
    size_t count_ = 0;
};

// The entry path for a program name: '/' becomes '\', and a bare name gets a leading
// '\' so that its file-name part is the whole name. Cut to fit the entry's path field.
std::u16string FilterEntryPath(const std::string& program);

}  // namespace host
