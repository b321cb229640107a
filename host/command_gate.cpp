#include "host/command_gate.h"

#include <algorithm>
#include <limits>

namespace host {
namespace {

using pop3::Keyword;
using pop3::Reply;

constexpr std::string_view kTerminator = ".\r\n";

// The gate's own answers. A client treats them like the server's refusals.
constexpr std::string_view kUnknown = "-ERR Command not available through this proxy\r\n";
constexpr std::string_view kBadCharacters = "-ERR Command line holds a CR or NUL byte\r\n";
constexpr std::string_view kNoTls = "-ERR STLS is not available through this proxy\r\n";
constexpr std::string_view kTlsActive = "-ERR Command not permitted when TLS active\r\n";
constexpr std::string_view kTlsAfterLogin = "-ERR STLS is only possible before login\r\n";
constexpr std::string_view kTlsGo = "+OK Begin TLS negotiation\r\n";
constexpr std::string_view kNoMechanism = "-ERR Authentication mechanism not available through this proxy\r\n";
constexpr std::string_view kBadNumber = "-ERR Invalid message number\r\n";
constexpr std::string_view kBadTop = "-ERR Invalid TOP arguments\r\n";
constexpr std::string_view kNoTop = "-ERR TOP is not available through this proxy\r\n";

// A count of lines given in any number of digits: leading zeros are no part of it,
// and anything past 64 bits means "all of them".
std::optional<uint64_t> ParseCount(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const size_t first = text.find_first_not_of('0');
    if (first == std::string_view::npos) return pop3::ParseNumber("0");
    const std::string_view digits = text.substr(first);
    if (digits.size() > 19) {
        if (!pop3::ParseNumber(digits.substr(0, 19))) return std::nullopt;
        return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })
                   ? std::optional<uint64_t>(std::numeric_limits<uint64_t>::max())
                   : std::nullopt;
    }
    return pop3::ParseNumber(digits);
}

// A message number: digits only; leading zeros are dropped, so "020" goes on as 20.
std::optional<uint64_t> ParseMessage(std::string_view text) {
    const size_t first = text.find_first_not_of('0');
    if (text.empty()) return std::nullopt;
    return pop3::ParseNumber(first == std::string_view::npos ? text.substr(text.size() - 1) : text.substr(first));
}

// Whether the plug-in frames the reply to `line` (as it goes on, CR LF ended) as the
// gate frames `awaits`: its line classifier knows the line by its first bytes, and a
// line it does not know leaves it unable to tell where the reply ends. Rows in the
// classifier's order; the first that matches decides.
bool FramedAlike(std::string_view line, bool retrieval, Reply reply) {
    enum class Form : uint8_t {
        kLine,
        kLines,
        kRetrieval
    };
    struct Row {
        std::string_view start;
        Form form;
    };
    static constexpr Row kRows[] = {
        {"USER ", Form::kLine},     {"PASS ", Form::kLine},     {"QUIT\r\n", Form::kLine},   {"STAT\r\n", Form::kLine},
        {"LIST ", Form::kLine},     {"LIST\r\n", Form::kLines}, {"RETR ", Form::kRetrieval}, {"DELE ", Form::kLine},
        {"NOOP\r\n", Form::kLine},  {"RSET\r\n", Form::kLine},  {"TOP ", Form::kLines},      {"UIDL ", Form::kLine},
        {"UIDL\r\n", Form::kLines}, {"APOP ", Form::kLine},
    };
    for (const Row& row : kRows) {
        if (line.size() < row.start.size() || !pop3::SameWord(line.substr(0, row.start.size()), row.start)) continue;
        switch (row.form) {
            case Form::kLine: return !retrieval && reply == Reply::kLine;
            case Form::kLines: return !retrieval && reply == Reply::kLines;
            case Form::kRetrieval: return retrieval;
        }
    }
    return false;
}

}  // namespace

CommandGate::Awaited CommandGate::Awaits(pop3::Reply reply, bool retrieval, bool login) {
    Awaited a;
    a.reply = reply;
    a.retrieval = retrieval;
    a.login = login;
    return a;
}

void CommandGate::FromClient(std::string_view bytes) {
    if (heldStart_ > 0 && heldStart_ >= held_.size() / 2) {
        held_.erase(0, heldStart_);  // amortised: each byte is moved at most once more
        heldStart_ = 0;
    }
    held_.append(bytes);
}

bool CommandGate::RetrievalUnstarted() const noexcept {
    // Only the front reply can have begun.
    const bool frontStarted = phase_ != Phase::kStatus || !status_.empty();
    for (size_t i = 0; i < awaited_.size(); ++i) {
        if (awaited_[i].retrieval && (i > 0 || !frontStarted)) return true;
    }
    return false;
}

bool CommandGate::Overlong() const noexcept {
    return Held() >= kHeldLimit && std::string_view(held_).substr(heldStart_).find('\n') == std::string_view::npos;
}

CommandGate::Command CommandGate::TakeNext() {
    if (!awaited_.empty() && (!Pipelining() || awaited_.back().alone || awaited_.size() >= kMaxInFlight)) {
        return {};
    }
    const std::string_view rest(held_.data() + heldStart_, Held());
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return {};  // a line goes on only once it has ended
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A CR or NUL inside a line: some servers end a line at a lone CR, and a second
    // command hidden behind it would pass the plug-in unseen.
    const bool clean = line.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos;
    Command command;
    std::optional<Awaited> awaits;
    if (saslResponse_) {
        // A response that cannot go as it is cancels the exchange; the server says so.
        command.line = clean ? std::string(line) + "\r\n" : std::string("*\r\n");
        awaits = Awaits(Reply::kSasl, false, true);
    } else if (!clean) {
        command.answer = kBadCharacters;
    } else {
        command = Judge(line, awaits);
    }
    if (awaits && !awaited_.empty()) {
        // Behind others only as one of them: framed alike by the plug-in, and a
        // retrieval behind retrievals, anything else behind anything else.
        awaits->alone = !FramedAlike(command.line, awaits->retrieval, awaits->reply);
        if (awaits->alone || awaits->retrieval != awaited_.back().retrieval) return {};
    } else if (awaits) {
        awaits->alone = awaits->reply == Reply::kCapabilities || awaits->reply == Reply::kSasl ||
                        !FramedAlike(command.line, awaits->retrieval, awaits->reply);
    } else if (!awaited_.empty()) {
        return {};  // the gate's answer comes after the replies before it
    }
    command.alone = !awaits || awaits->alone;
    saslResponse_ = false;
    heldStart_ += lf + 1;
    // What a client sent behind STLS was sent in plain text, where anyone on the way
    // could have put it: nothing of it may count as said over TLS.
    if (command.startTls) heldStart_ = held_.size();
    if (heldStart_ == held_.size()) {
        held_.clear();
        heldStart_ = 0;
    }
    if (awaits) {
        awaited_.push_back(*awaits);
        if (awaited_.size() == 1) StartFront();
    }
    return command;
}

CommandGate::Command CommandGate::Judge(std::string_view line, std::optional<Awaited>& awaits) const {
    Command command;
    const pop3::CommandWords words = pop3::SplitCommand(line);
    const pop3::CommandRow* row = pop3::FindCommand(words.keyword);
    if (row == nullptr) {
        command.answer = kUnknown;
        return command;
    }
    Reply reply = words.arguments.empty() ? row->bare : row->argued;
    switch (row->keyword) {
        case Keyword::kStls:
            command.answer = !options_.offerStls ? kNoTls : secure_ ? kTlsActive : loggedIn_ ? kTlsAfterLogin : kTlsGo;
            command.startTls = command.answer == kTlsGo;
            return command;
        case Keyword::kAuth:
            if (!words.arguments.empty() && !pop3::PlainSaslMechanism(pop3::SplitCommand(words.arguments).keyword)) {
                command.answer = kNoMechanism;
                return command;
            }
            break;
        case Keyword::kRetr: {
            const auto number = ParseMessage(words.arguments);
            if (!number) {
                command.answer = kBadNumber;
                return command;
            }
            awaits = Retrieve(command, *number);
            return command;
        }
        case Keyword::kTop: {
            const pop3::CommandWords counts = pop3::SplitCommand(words.arguments);
            const auto number = ParseMessage(counts.keyword);
            const auto lines = ParseCount(counts.arguments);
            if (!number || !lines || counts.arguments.find(' ') != std::string_view::npos) {
                command.answer = kBadTop;
                return command;
            }
            command.message = *number;
            if (*lines == 0) {
                command.kind = Command::Kind::kHeadersOnly;
                command.line = "TOP " + std::to_string(*number) + " 0\r\n";
                awaits = Awaits(Reply::kLines);
                return command;
            }
            if (options_.refuseTop) {
                command.answer = kNoTop;
                return command;
            }
            // Served from a scanned retrieval: the plug-in holds and scans only RETR.
            awaits = Retrieve(command, *number);
            awaits->topLines = *lines;
            command.topLines = *lines;  // past 64 bits: all of them
            command.topText = std::string(counts.arguments);
            return command;
        }
        default: break;
    }
    command.line = std::string(line) + "\r\n";
    const bool login = row->keyword == Keyword::kPass || row->keyword == Keyword::kApop ||
                       (row->keyword == Keyword::kAuth && !words.arguments.empty());
    awaits = Awaits(reply, false, login);
    return command;
}

CommandGate::Awaited CommandGate::Retrieve(Command& command, uint64_t message) {
    command.kind = Command::Kind::kRetrieval;
    command.message = message;
    command.line = "RETR " + std::to_string(message) + "\r\n";  // the one form the plug-in knows
    return Awaits(Reply::kLines, true);
}

void CommandGate::StartFront() {
    phase_ = Phase::kStatus;
    status_.clear();
    topStatus_.clear();
    topStatusPassing_ = false;
    const std::optional<uint64_t> topLines = awaited_.empty() ? std::nullopt : awaited_.front().topLines;
    if (topLines) cutter_.emplace(*topLines);
    else cutter_.reset();
    servedTopStatus_ = topLines.has_value();
}

CommandGate::ReplyEvent CommandGate::ToClient(std::string_view bytes, std::string& out, Source source) {
    ReplyEvent result = ReplyEvent::kNone;
    while (!awaited_.empty() && !bytes.empty()) {
        ReplyEvent event = ReplyEvent::kNone;
        bytes.remove_prefix(FeedFront(bytes, out, event));
        // The strongest of the events: a retrieval's end over any other end.
        if (event != ReplyEvent::kNone && result != ReplyEvent::kRetrievalEnded) result = event;
        if (event == ReplyEvent::kNone) break;  // the front reply took all of it
    }
    if (!bytes.empty()) Unawaited(bytes, out, source);  // what follows the last reply awaited
    return result;
}

size_t CommandGate::FeedFront(std::string_view bytes, std::string& out, ReplyEvent& event) {
    size_t used = 0;
    if (phase_ == Phase::kStatus) {
        while (used < bytes.size() && event == ReplyEvent::kNone && phase_ == Phase::kStatus) {
            const char c = bytes[used++];
            if (status_.size() < 4) status_ += c;
            if (c == '\n') event = StatusEnded();
        }
        const std::string_view status = bytes.substr(0, used);
        if (cutter_ || servedTopStatus_) ServedTopStatus(status, out);
        else out.append(status);
        if (phase_ == Phase::kStatus || event != ReplyEvent::kNone) {
            if (event != ReplyEvent::kNone) StartFront();
            return used;
        }
    }
    bool ended = false;
    used += Body(bytes.substr(used), out, ended);
    if (ended) {
        event = EndReply();
        StartFront();
    }
    return used;
}

void CommandGate::Unawaited(std::string_view bytes, std::string& out, Source source) {
    if (source == Source::kPlugin) out.append(bytes);
    else unsolicited_ += bytes.size();
}

void CommandGate::ServedTopStatus(std::string_view bytes, std::string& out) {
    // The status line of the RETR behind a TOP: a positive one becomes TOP's plain
    // "+OK", since its octet count is not the size of what follows. A line too long
    // to hold passes as it is.
    if (topStatusPassing_) {
        out.append(bytes);
        return;
    }
    topStatus_.append(bytes);
    const bool ended = topStatus_.ends_with('\n');
    if (ended && pop3::StatusOf(topStatus_) == pop3::Status::kPositive) {
        out += "+OK\r\n";
    } else if (ended || topStatus_.size() >= kCapabilityLine) {
        out += topStatus_;
        topStatusPassing_ = !ended;
    } else {
        return;
    }
    topStatus_.clear();
    if (ended) servedTopStatus_ = false;
}

CommandGate::ReplyEvent CommandGate::StatusEnded() {
    const pop3::Status status = pop3::StatusOf(status_);
    status_.clear();
    Awaited& front = awaited_.front();
    switch (front.reply) {
        case Reply::kLines:
        case Reply::kCapabilities:
        case Reply::kMechanisms:
            if (status != pop3::Status::kPositive) break;
            phase_ = Phase::kBody;
            matcher_.Reset();
            listLine_.clear();
            listLinePassing_ = false;
            capabilityPipelines_ = false;
            return ReplyEvent::kNone;
        case Reply::kSasl:
            if (status != pop3::Status::kChallenge) break;
            awaited_.pop_front();  // alone: nothing is behind it
            saslResponse_ = true;
            return ReplyEvent::kContinue;
        case Reply::kLine: break;
    }
    if (front.login && status == pop3::Status::kPositive) loggedIn_ = true;
    front.retrieval = false;  // a refused RETR retrieved nothing
    return EndReply();
}

CommandGate::ReplyEvent CommandGate::EndReply() {
    const Awaited front = awaited_.front();
    awaited_.pop_front();
    phase_ = Phase::kStatus;
    cutter_.reset();
    if (!front.retrieval) return ReplyEvent::kEnded;
    ++retrievalsEnded_;
    return ReplyEvent::kRetrievalEnded;
}

size_t CommandGate::Body(std::string_view bytes, std::string& out, bool& ended) {
    if (awaited_.front().reply != Reply::kLines) return FilterLines(bytes, out, ended);
    const size_t end = matcher_.Feed(bytes);
    const std::string_view reply = end == std::string_view::npos ? bytes : bytes.substr(0, end);
    if (cutter_) cutter_->Feed(reply, out);
    else out.append(reply);
    ended = end != std::string_view::npos;
    return reply.size();
}

size_t CommandGate::FilterLines(std::string_view bytes, std::string& out, bool& ended) {
    size_t i = 0;
    while (i < bytes.size()) {
        if (listLinePassing_) {
            const size_t lf = bytes.find('\n', i);
            const size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
            out.append(bytes.substr(i, end - i));
            i = end;
            listLinePassing_ = lf == std::string_view::npos;
            continue;
        }
        const char c = bytes[i++];
        listLine_ += c;
        if (c == '\n') {
            if (listLine_ == kTerminator) {
                if (awaited_.front().reply == Reply::kCapabilities) serverPipelines_ = capabilityPipelines_;
                ended = true;
                // The proxy's own STLS, in place of any the server offered.
                if (awaited_.front().reply == Reply::kCapabilities && options_.offerStls && !secure_ && !loggedIn_)
                    out += "STLS\r\n";
                out += listLine_;
                listLine_.clear();
                return i;
            }
            if (KeepListLine(listLine_)) out += listLine_;
            listLine_.clear();
        } else if (listLine_.size() >= kCapabilityLine) {
            out += listLine_;
            listLine_.clear();
            listLinePassing_ = true;
        }
    }
    return i;
}

bool CommandGate::KeepListLine(std::string& line) {
    std::string_view text(line);
    const size_t lineEnd = text.find_last_not_of("\r\n") + 1;
    const std::string_view ending = text.substr(lineEnd);
    text = text.substr(0, lineEnd);
    const pop3::CommandWords words = pop3::SplitCommand(text);
    if (awaited_.front().reply == Reply::kMechanisms) return pop3::PlainSaslMechanism(words.keyword);
    const bool pipelining = pop3::SameWord(words.keyword, "PIPELINING");
    if (pipelining) capabilityPipelines_ = true;
    // PIPELINING passes as the server offers it, unless the proxy keeps to one command
    // at a time; STLS and a refused TOP are answered by the proxy, so they are not offered.
    if ((pipelining && !options_.pipelining) || pop3::SameWord(words.keyword, "STLS") ||
        (options_.refuseTop && pop3::SameWord(words.keyword, "TOP"))) {
        return false;
    }
    if (pop3::SameWord(words.keyword, "SASL")) {
        std::string kept(words.keyword);
        for (std::string_view rest = words.arguments; !rest.empty();) {
            const pop3::CommandWords mechanism = pop3::SplitCommand(rest);
            if (pop3::PlainSaslMechanism(mechanism.keyword)) kept += " " + std::string(mechanism.keyword);
            rest = mechanism.arguments;
        }
        if (kept.size() == words.keyword.size()) return false;  // nothing a client may use
        line = kept + std::string(ending);
    }
    return true;
}

}  // namespace host
