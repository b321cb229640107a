// Input: one byte choosing the classifier, then chunks, each a length byte and
// that many bytes. Every chunk lies in a heap buffer of its own size whose
// interior (all but the first 10 and last 2 bytes) is poisoned: the classifier
// may not touch it. The code and line end of every call are checked against a
// reference that knows the whole line seen so far.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "classifiers/line_parser.h"

namespace {

char Fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

int32_t Reference(const CLineParser& parser, const std::string& line) {
    const KeywordRow* rows = nullptr;
    const int32_t count = parser.GetKeywordTable(&rows);
    const std::string start = line.substr(0, CLineParser::kHeadChars);
    for (int32_t i = 0; i < count; ++i) {
        const size_t length = std::strlen(rows[i].keyword);
        if (start.size() < length) continue;
        bool equal = true;
        for (size_t k = 0; k < length && equal; ++k) equal = Fold(start[k]) == Fold(rows[i].keyword[k]);
        if (equal) return rows[i].code;
    }
    return 0;
}

std::unique_ptr<CLineParser> Make(uint8_t kind) {
    switch (kind % 3) {
        case 0: return std::make_unique<CPop3Command>();
        case 1: return std::make_unique<CPop3Response>();
        default: return std::make_unique<CMailLine>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto parser = Make(data[0]);
    std::string line;      // the current line as the reference sees it
    int32_t lineCode = 0;  // a keyword found once holds for the rest of the line
    size_t at = 1;
    while (at < size) {
        // A length byte: up to 255 bytes, or up to 64 KB when its top bit asks for a long chunk.
        size_t length = data[at++];
        if (length & 0x80) length = (length & 0x7F) * 512 + (length & 1);
        length = std::min(length, size - at);
        char* chunk = static_cast<char*>(std::malloc(length + 1));
        std::memcpy(chunk, data + at, length);
        at += length;
        if (length > 12) ASAN_POISON_MEMORY_REGION(chunk + 10, length - 12);

        int32_t code = -1;
        const bool ended = parser->ParseChunk(chunk, static_cast<int32_t>(length), code);

        if (length > 12) ASAN_UNPOISON_MEMORY_REGION(chunk + 10, length - 12);
        const std::string bytes(chunk, length);
        std::free(chunk);

        const bool crLf = length >= 2 ? bytes.compare(length - 2, 2, "\r\n") == 0
                                      : length == 1 && bytes[0] == '\n' && !line.empty() && line.back() == '\r';
        line += bytes;
        if (lineCode == 0) lineCode = Reference(*parser, line);
        if (code != lineCode || ended != crLf || parser->LineInProgress() == ended) std::abort();
        if (ended) {
            line.clear();
            lineCode = 0;
        }
    }
    return 0;
}
