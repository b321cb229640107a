#include "host/command_gate.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

constexpr std::string_view kTerminator = ".\r\n";

// A line's first word, and whether anything but blanks follows it.
struct Words {
    std::string_view keyword;
    bool argument = false;
};

Words Split(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const size_t blank = line.find(' ');
    Words words{line.substr(0, blank), false};
    if (blank != std::string_view::npos) {
        words.argument = line.find_first_not_of(' ', blank) != std::string_view::npos;
    }
    return words;
}

bool SameWord(std::string_view word, std::string_view upper) {
    return word.size() == upper.size() &&
           std::equal(word.begin(), word.end(), upper.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
           });
}

}  // namespace

void CommandGate::FromClient(std::string_view bytes) {
    if (heldStart_ > 0 && heldStart_ >= held_.size() / 2) {
        held_.erase(0, heldStart_);  // amortised: each byte is moved at most once more
        heldStart_ = 0;
    }
    held_.append(bytes);
}

std::string CommandGate::TakeNext() {
    const std::string_view rest(held_.data() + heldStart_, Held());
    if (rest.empty() || (Waiting() && !transparent_)) return {};
    size_t take = rest.size();
    const size_t lineEnd = transparent_ ? std::string_view::npos : rest.find('\n');
    if (lineEnd != std::string_view::npos) take = lineEnd + 1;
    std::string piece(rest.substr(0, take));
    heldStart_ += take;
    if (heldStart_ == held_.size()) {
        held_.clear();
        heldStart_ = 0;
    }
    if (transparent_) return piece;

    commandHead_.append(piece, 0, std::min(piece.size(), kCommandHead - commandHead_.size()));
    if (lineEnd != std::string_view::npos) {
        if (saslResponse_) {
            saslResponse_ = false;
            StartWaiting(Expect::kSasl, false);
        } else {
            StartWaiting(Classify(commandHead_), SameWord(Split(commandHead_).keyword, "RETR"));
        }
        commandHead_.clear();
    }
    return piece;
}

CommandGate::Expect CommandGate::Classify(std::string_view line) const {
    const Words words = Split(line);
    const std::string_view k = words.keyword;
    if (SameWord(k, "RETR") || SameWord(k, "TOP")) return Expect::kLines;
    if (SameWord(k, "LIST") || SameWord(k, "UIDL")) return words.argument ? Expect::kLine : Expect::kLines;
    if (SameWord(k, "CAPA")) return Expect::kCapabilities;
    // Without a mechanism AUTH lists the mechanisms, as a multi-line reply.
    if (SameWord(k, "AUTH")) return words.argument ? Expect::kSasl : Expect::kLines;
    if (SameWord(k, "STLS")) return Expect::kTls;
    return Expect::kLine;
}

void CommandGate::StartWaiting(Expect expect, bool retrieval) {
    waiting_ = expect;
    retrieval_ = retrieval;
    phase_ = Phase::kStatus;
    status_.clear();
}

CommandGate::ReplyEvent CommandGate::ToClient(std::string_view bytes, std::string& out) {
    if (transparent_ || !Waiting()) {
        out.append(bytes);
        return ReplyEvent::kNone;
    }
    size_t used = 0;
    if (phase_ == Phase::kStatus) {
        ReplyEvent event = ReplyEvent::kNone;
        while (used < bytes.size() && event == ReplyEvent::kNone && phase_ == Phase::kStatus) {
            const char c = bytes[used++];
            if (status_.size() < 4) status_ += c;
            if (c == '\n') event = StatusEnded();
        }
        if (phase_ == Phase::kStatus || event != ReplyEvent::kNone) {
            out.append(bytes);
            return event;
        }
        out.append(bytes.substr(0, used));
        bytes.remove_prefix(used);
    }
    bool ended = false;
    if (waiting_ == Expect::kCapabilities) {
        FilterCapabilities(bytes, out, ended);
    } else {
        ScanBody(bytes, ended);
        out.append(bytes);
    }
    return ended ? EndReply() : ReplyEvent::kNone;
}

CommandGate::ReplyEvent CommandGate::StatusEnded() {
    const bool positive = status_.starts_with("+OK");
    const bool challenge = !positive && status_.starts_with("+");
    status_.clear();
    switch (waiting_) {
        case Expect::kLines:
        case Expect::kCapabilities:
            if (!positive) break;
            phase_ = Phase::kBody;
            lineStart_ = true;
            matched_ = 0;
            capabilityLine_.clear();
            capabilityPassing_ = false;
            return ReplyEvent::kNone;
        case Expect::kSasl:
            if (!challenge) break;
            waiting_ = Expect::kNothing;
            saslResponse_ = true;
            return ReplyEvent::kContinue;
        case Expect::kTls:
            transparent_ = positive;
            break;
        case Expect::kLine:
        case Expect::kNothing:
            break;
    }
    retrieval_ = false;  // a refused RETR retrieved nothing
    return EndReply();
}

CommandGate::ReplyEvent CommandGate::EndReply() {
    const bool retrieval = retrieval_;
    waiting_ = Expect::kNothing;
    retrieval_ = false;
    phase_ = Phase::kStatus;
    return retrieval ? ReplyEvent::kRetrievalEnded : ReplyEvent::kEnded;
}

void CommandGate::ScanBody(std::string_view bytes, bool& ended) {
    const char* data = bytes.data();
    size_t i = 0;
    while (i < bytes.size()) {
        if (!lineStart_) {
            // Only a line's start can begin the terminator: skip to the next one at once.
            const void* lf = std::memchr(data + i, '\n', bytes.size() - i);
            if (lf == nullptr) return;
            i = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
            lineStart_ = true;
            matched_ = 0;
            continue;
        }
        const char c = data[i++];
        if (c == kTerminator[matched_]) {
            if (++matched_ == kTerminator.size()) {
                ended = true;
                return;
            }
            continue;
        }
        matched_ = 0;
        lineStart_ = c == '\n';
    }
}

void CommandGate::FilterCapabilities(std::string_view bytes, std::string& out, bool& ended) {
    size_t i = 0;
    while (i < bytes.size()) {
        if (capabilityPassing_) {
            const size_t lf = bytes.find('\n', i);
            const size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
            out.append(bytes.substr(i, end - i));
            i = end;
            capabilityPassing_ = lf == std::string_view::npos;
            continue;
        }
        const char c = bytes[i++];
        capabilityLine_ += c;
        if (c == '\n') {
            if (capabilityLine_ == kTerminator) {
                ended = true;
                out += capabilityLine_;
                capabilityLine_.clear();
                out.append(bytes.substr(i));  // nothing waits for these: they pass as they are
                return;
            }
            // Clients that see no PIPELINING send one command at a time.
            if (!SameWord(Split(capabilityLine_).keyword, "PIPELINING")) out += capabilityLine_;
            capabilityLine_.clear();
        } else if (capabilityLine_.size() >= kCapabilityLine) {
            out += capabilityLine_;
            capabilityLine_.clear();
            capabilityPassing_ = true;
        }
    }
}

}  // namespace host
