// The line classifier: tells which keyword a line starts with and whether the
// current chunk ends the line, fed one chunk at a time. Pure: no host, no files.
//
// The unit is the chunk as the caller hands it over: the classifier never looks
// for line ends inside a chunk, only at its last two bytes, and at its first
// bytes only until the line's keyword is known. A caller that must classify a
// line sharing its chunk with other lines passes that line alone.
#pragma once

#include <cstdint>
#include <string>

struct KeywordRow {
    const char* keyword;  // constant NUL-terminated ASCII text
    int32_t code;
    // The keyword's length, measured where the table is built.
    int32_t length = static_cast<int32_t>(std::char_traits<char>::length(keyword));
};

class CLineParser {
public:
    static constexpr int kHeadChars = 10;  // characters of a line's start kept
    static constexpr int kTailChars = 2;   // characters of a line's end kept

    CLineParser() noexcept = default;
    virtual ~CLineParser() = default;
    // Stores the address of the first row and returns the number of rows. Rows
    // are tried in order and the first match wins.
    virtual int32_t GetKeywordTable(const KeywordRow** rows) const noexcept = 0;

    // Classifies the next chunk of the stream: code receives the line's keyword
    // code (0 when none); the result is true when the chunk ends the line (its
    // last two bytes, or the saved last byte and a one-byte chunk, are CR LF).
    // Reads at most the first 10 and the last 2 bytes of the chunk, whatever
    // its length; a negative length counts as 0. Any byte value is allowed.
    bool ParseChunk(const char* data, int32_t length, int32_t& code) noexcept;

    // Back to the initial state, between lines.
    void Reset() noexcept;

    bool LineInProgress() const noexcept { return lineInProgress_; }

private:
    // The saved start and end of the current line keep their lengths, so that a
    // NUL byte in a line is a byte like any other and never cuts what is saved.
    char head_[kHeadChars] = {};
    char tail_[kTailChars] = {};
    uint8_t headLength_ = 0;
    uint8_t tailLength_ = 0;
    int32_t lineCode_ = 0;
    bool lineInProgress_ = false;

    void FindKeyword(const char* data, uint32_t length) noexcept;
    bool EndsLine(const char* data, uint32_t length) const noexcept;
};

// Client commands. Codes: USER 1, PASS 2, QUIT 3, STAT 4, LIST 5 (with argument) /
// 13 (without), RETR 6, DELE 7, NOOP 8, RSET 9, TOP 10, UIDL 11 / 14, APOP 12.
class CPop3Command final : public CLineParser {
public:
    static constexpr int32_t kRetr = 6;
    int32_t GetKeywordTable(const KeywordRow** rows) const noexcept override;
};

// Server status lines: 1 positive, 2 negative.
class CPop3Response final : public CLineParser {
public:
    static constexpr int32_t kPositive = 1;
    static constexpr int32_t kNegative = 2;
    int32_t GetKeywordTable(const KeywordRow** rows) const noexcept override;
};

// Message lines that begin with a dot: 1 "..", 2 the terminator ".\r\n", 3 any other ".".
class CMailLine final : public CLineParser {
public:
    static constexpr int32_t kDoubleDot = 1;
    static constexpr int32_t kTerminator = 2;
    static constexpr int32_t kDot = 3;
    int32_t GetKeywordTable(const KeywordRow** rows) const noexcept override;
};
