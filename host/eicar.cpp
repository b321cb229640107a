#include "host/eicar.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

namespace {

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7Fu;

// Nonzero when one of the eight bytes of word is zero (exact, no false alarms).
uint64_t ZeroBytes(uint64_t word) noexcept { return ~(((word & kLows) + kLows) | word | kLows); }

// Copies data[0, size) to out without its CR and LF bytes; returns how many
// were copied. Eight bytes are taken at a time while they hold no line break,
// which is most of a mail line. out has room for size bytes.
size_t CopyWithoutLineBreaks(const char* data, size_t size, char* out) noexcept {
    size_t filled = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if ((ZeroBytes(word ^ (kOnes * '\r')) | ZeroBytes(word ^ (kOnes * '\n'))) == 0) {
            std::memcpy(out + filled, &word, sizeof word);
            filled += 8;
            continue;
        }
        for (size_t k = i; k < i + 8; ++k) {
            out[filled] = data[k];
            filled += data[k] != '\r' && data[k] != '\n';
        }
    }
    for (; i < size; ++i) {
        out[filled] = data[i];
        filled += data[i] != '\r' && data[i] != '\n';
    }
    return filled;
}

std::boyer_moore_horspool_searcher<const char*> SearcherFor(const std::string& pattern) {
    return {pattern.data(), pattern.data() + pattern.size()};
}

}  // namespace

EicarFinder::EicarFinder()
    : plain_(kTestString),
      base64_{StableBase64(kTestString, 0), StableBase64(kTestString, 1), StableBase64(kTestString, 2)},
      plainSearcher_{SearcherFor(plain_)},
      base64Searchers_{SearcherFor(base64_[0]), SearcherFor(base64_[1]), SearcherFor(base64_[2])} {
    size_t longest = 0;
    for (const std::string& pattern : base64_) longest = std::max(longest, pattern.size());
    raw_.keep = plain_.size() - 1;
    text_.keep = longest - 1;
    raw_.bytes.resize(raw_.keep + kBlock);
    text_.bytes.resize(text_.keep + kBlock);
}

// Looks for each pattern in the window's bytes up to filled, then keeps the
// last bytes for the next block. The searchers skip ahead by up to a
// pattern's length on bytes that end no match, so clean input is mostly
// jumped over rather than stepped through.
template <size_t N>
bool EicarFinder::Search(Window& window, size_t filled, const std::array<Searcher, N>& searchers) noexcept {
    char* const bytes = window.bytes.data();
    for (const Searcher& searcher : searchers) {
        if (searcher(bytes, bytes + filled).first != bytes + filled) return true;
    }
    window.held = std::min(filled, window.keep);
    std::memmove(bytes, bytes + filled - window.held, window.held);
    return false;
}

void EicarFinder::Feed(const char* data, size_t size) noexcept {
    while (size > 0 && !found_) {
        const size_t n = std::min(size, kBlock);

        std::memcpy(raw_.bytes.data() + raw_.held, data, n);
        found_ = Search(raw_, raw_.held + n, plainSearcher_);

        // Base64 lines may break anywhere: the text is searched without them.
        const size_t filled = text_.held + CopyWithoutLineBreaks(data, n, text_.bytes.data() + text_.held);
        found_ = found_ || Search(text_, filled, base64Searchers_);

        data += n;
        size -= n;
    }
}

}  // namespace host
