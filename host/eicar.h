// Finds the public EICAR anti-virus test string in bytes fed in any pieces: as
// plain text, and in base64 (line breaks ignored), the way a mail attachment
// carries it. Linear in the input; no allocation after construction.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class EicarFinder {
public:
    static constexpr std::string_view kTestString =
        "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    static constexpr const char* kName = "EICAR-Test-File";

    EicarFinder();
    void Feed(const char* data, size_t size) noexcept;
    bool Found() const noexcept { return found_; }

private:
    // One pattern searched with a Knuth-Morris-Pratt automaton.
    struct Pattern {
        std::string text;
        std::vector<size_t> failure;
        size_t matched = 0;
        bool skipLineBreaks = false;
    };
    void Step(Pattern& p, char c) noexcept;
    bool Idle() const noexcept;
    std::array<Pattern, 4> patterns_;
    std::array<bool, 256> starts_{};  // bytes that begin some pattern
    bool found_ = false;
};

// The base64 characters that encode `text` whatever bytes surround it, when it
// starts at byte `offset` (0, 1 or 2) of a 3-byte group.
std::string StableBase64(std::string_view text, size_t offset);

}  // namespace host
