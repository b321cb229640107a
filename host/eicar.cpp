#include "host/eicar.h"

namespace host {

std::string StableBase64(std::string_view text, size_t offset) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes(offset, '\0');
    bytes += text;
    std::string encoded;
    const size_t groups = bytes.size() / 3;  // a partial last group depends on what follows
    for (size_t g = 0; g < groups; ++g) {
        const unsigned v = static_cast<unsigned char>(bytes[3 * g]) << 16 |
                           static_cast<unsigned char>(bytes[3 * g + 1]) << 8 |
                           static_cast<unsigned char>(bytes[3 * g + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) encoded += kAlphabet[(v >> shift) & 63];
    }
    // Characters that carry bits of the unknown bytes before the text.
    static constexpr size_t kUnstable[] = {0, 2, 3};
    return encoded.substr(kUnstable[offset]);
}

EicarFinder::EicarFinder() {
    patterns_[0].text = std::string(kTestString);
    for (size_t k = 0; k < 3; ++k) {
        patterns_[k + 1].text = StableBase64(kTestString, k);
        patterns_[k + 1].skipLineBreaks = true;
    }
    for (Pattern& p : patterns_) {
        starts_[static_cast<unsigned char>(p.text[0])] = true;
        p.failure.assign(p.text.size(), 0);
        for (size_t i = 1, k = 0; i < p.text.size(); ++i) {
            while (k > 0 && p.text[i] != p.text[k]) k = p.failure[k - 1];
            if (p.text[i] == p.text[k]) ++k;
            p.failure[i] = k;
        }
    }
}

void EicarFinder::Step(Pattern& p, char c) noexcept {
    if (p.skipLineBreaks && (c == '\r' || c == '\n')) return;
    while (p.matched > 0 && p.text[p.matched] != c) p.matched = p.failure[p.matched - 1];
    if (p.text[p.matched] == c) ++p.matched;
    if (p.matched == p.text.size()) {
        found_ = true;
        p.matched = p.failure[p.matched - 1];
    }
}

bool EicarFinder::Idle() const noexcept {
    for (const Pattern& p : patterns_) {
        if (p.matched != 0) return false;
    }
    return true;
}

void EicarFinder::Feed(const char* data, size_t size) noexcept {
    for (size_t i = 0; i < size && !found_; ++i) {
        // With no match under way only a byte that starts a pattern can change anything.
        if (Idle()) {
            while (i < size && !starts_[static_cast<unsigned char>(data[i])]) ++i;
            if (i == size) break;
        }
        for (Pattern& p : patterns_) Step(p, data[i]);
    }
}

}  // namespace host
