// The line classifier: tells which keyword a line starts with and whether the
// current chunk ends the line, fed one chunk at a time. Pure: no host, no files.
#pragma once

#include <cstdint>

struct KeywordRow {
    const char* keyword;  // constant NUL-terminated ASCII text
    int32_t code;
};

class CLineParser {
public:
    static constexpr int kHeadChars = 10;  // characters of a line's start kept
    static constexpr int kTailChars = 2;   // characters of a line's end kept

    CLineParser() noexcept = default;
    virtual ~CLineParser() = default;
    // Stores the address of the first row and returns the number of rows.
    virtual int32_t GetKeywordTable(const KeywordRow** rows) const noexcept = 0;

    // Classifies the next chunk of the stream: code receives the line's keyword
    // code (0 when none); the result is true when the chunk ends the line.
    // Reads at most the first 10 and the last 2 bytes of the chunk.
    bool ParseChunk(const char* data, int32_t length, int32_t& code) noexcept;

    // Back to the initial state, between lines.
    void Reset() noexcept;

    bool LineInProgress() const noexcept { return lineInProgress_; }

private:
    char head_[kHeadChars + 1] = {};
    char tail_[kTailChars + 1] = {};
    int32_t lineCode_ = 0;
    bool lineInProgress_ = false;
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
