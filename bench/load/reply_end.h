// Finds the terminating "." CR LF line of a POP3 multi-line reply in a byte stream that
// arrives in chunks of any size. Shared by the load client and the relay.
//
// The matcher keeps only where it stands within the current line, so a chunk boundary may
// fall anywhere, even between the dot and its CR LF. It looks at each line's first bytes and
// skips the rest with memchr: linear in the size of the reply, with a small constant.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

class CReplyEnd {
public:
    static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

    // Call at the start of a reply body, i.e. just after its status line.
    void Reset() { m_state = State::LineStart; }

    // Scans [data, data + size). Returns the offset just past the terminating line, or
    // kNotFound when the reply goes on beyond this chunk.
    std::size_t Feed(const char* data, std::size_t size)
    {
        std::size_t at = 0;
        while (at < size) {
            const char c = data[at];
            switch (m_state) {
            case State::MidLine: {
                const void* lf = std::memchr(data + at, '\n', size - at);
                if (lf == nullptr)
                    return kNotFound;
                at = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
                m_state = State::LineStart;
                continue;
            }
            case State::LineStart:
                m_state = c == '.' ? State::Dot : c == '\n' ? State::LineStart : State::MidLine;
                break;
            case State::Dot:
                m_state = c == '\r' ? State::DotCr : c == '\n' ? State::LineStart : State::MidLine;
                break;
            case State::DotCr:
                if (c == '\n') {
                    m_state = State::LineStart;
                    return at + 1;
                }
                m_state = State::MidLine;
                continue;  // this byte may itself be a line feed
            }
            ++at;
        }
        return kNotFound;
    }

private:
    enum class State { LineStart, MidLine, Dot, DotCr };
    State m_state = State::LineStart;
};

// Whether a command's positive reply is a multi-line one. Covers what the load client
// sends and what common clients send through the relay (LIST and UIDL take the
// multi-line form only without an argument). `line` is the command line, CR LF included
// or not.
inline bool HasMultiLineReply(std::string_view line)
{
    const std::size_t wordEnd = std::min(line.find_first_of(" \r\n"), line.size());
    std::string word(line.substr(0, wordEnd));
    for (char& c : word)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    const bool hasArgument = wordEnd < line.size() && line[wordEnd] == ' ';
    if (word == "RETR" || word == "TOP" || word == "CAPA")
        return true;
    if (word == "LIST" || word == "UIDL")
        return !hasArgument;
    return false;
}

}  // namespace bench
