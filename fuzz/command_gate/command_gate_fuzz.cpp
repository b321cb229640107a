// The command gate between a hostile client, a hostile server and the plug-in.
//
// Oracles:
// - every line that goes on is one whole line ending in CR LF, with no other CR, LF
//   or NUL in it, and goes only while no reply is awaited;
// - a command line (not a SASL response) that a lenient server (one that also ends lines at a lone CR and ignores
//   case and extra blanks) would read as RETR or TOP goes on only as "RETR n" or
//   "TOP n 0" in their one form, so the plug-in always sees the retrieval;
// - the reply to a TOP served from a retrieval is a prefix of the retrieved message
//   followed by ".\r\n", or the whole message;
// - server bytes reach the client only while a reply is awaited: what follows the end
//   of a reply, in its last piece or later, is dropped and counted; the plug-in's own
//   texts pass at any time.
// Pipelined (the server's capability list offers PIPELINING): the commands that may go
// are taken before any reply, and the replies come in order, cut anywhere:
// - the same line oracles; never more than kMaxInFlight replies awaited; the gate's own
//   answers, and a command that goes alone, only while nothing is awaited; a retrieval
//   never in flight with another command;
// - every reply ends where it ends, each retrieval's counted, nothing dropped.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "host/command_gate.h"

namespace {

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// What a lenient server would take for a retrieval in this line.
bool LooksLikeRetrieval(std::string_view line) {
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = line.size();
        std::string_view part = line.substr(start, end - start);
        const size_t first = part.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            const std::string keyword = Upper(part.substr(first, 4));
            if (keyword == "RETR" || keyword.starts_with("TOP")) return true;
        }
        start = end + 1;
    }
    return false;
}

bool Canonical(std::string_view line) {
    auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos &&
               (s.size() == 1 || s[0] != '0');
    };
    if (!line.ends_with("\r\n")) return false;
    line.remove_suffix(2);
    if (line.starts_with("RETR ")) return digits(line.substr(5));
    if (line.starts_with("TOP ") && line.ends_with(" 0")) return digits(line.substr(4, line.size() - 6));
    return false;
}

// Text for one line: no line end inside.
std::string LineText(FuzzedDataProvider& in, size_t length) {
    std::string text = in.ConsumeRandomLengthString(length);
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// A server reply for the line, from the fuzzer's bytes: a message, a list or a status.
bool MultiLineReply(const std::string& line) {
    return line.starts_with("RETR") || line.starts_with("TOP") || line.starts_with("CAPA") || line == "AUTH\r\n" ||
           line == "LIST\r\n" || line == "UIDL\r\n" || line == "LANG\r\n";
}

// The form the gate's command table gives the line: a lenient server's, however it is spelt.
bool MultiLineByTable(const std::string& line) {
    const host::pop3::CommandWords words = host::pop3::SplitCommand(std::string_view(line).substr(0, line.size() - 2));
    const host::pop3::CommandRow* row = host::pop3::FindCommand(words.keyword);
    if (row == nullptr) return false;
    const host::pop3::Reply reply = words.arguments.empty() ? row->bare : row->argued;
    return reply == host::pop3::Reply::kLines || reply == host::pop3::Reply::kCapabilities ||
           reply == host::pop3::Reply::kMechanisms;
}

std::string Reply(FuzzedDataProvider& in, bool saslResponse, std::string& message, bool multiLine) {
    message.clear();
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return "-ERR no\r\n";
        case 1: return "+ " + LineText(in, 8) + "\r\n";
        default: break;
    }
    if (saslResponse || !multiLine) {
        return "+OK " + LineText(in, 8) + "\r\n";
    }
    const int lines = in.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < lines; ++i) {
        std::string text = LineText(in, 12);
        if (!text.empty() && text[0] == '.') text.insert(0, ".");  // the server stuffs its lines
        message += text + "\r\n";
    }
    message += ".\r\n";
    return "+OK message\r\n" + message;
}

void RequireLine(const host::CommandGate::Command& command, bool saslResponse) {
    const std::string& line = command.line;
    Require(line.ends_with("\r\n"));
    Require(line.find_first_of(std::string_view("\r\n\0", 3)) == line.size() - 2);
    if (LooksLikeRetrieval(line) && !saslResponse) Require(Canonical(line));
    Require(!command.topLines || command.kind == host::CommandGate::Command::Kind::kRetrieval);
}

void Pipelined(FuzzedDataProvider& in, host::CommandGate& gate) {
    using Source = host::CommandGate::Source;
    using Kind = host::CommandGate::Command::Kind;
    std::string seen;
    gate.FromClient("CAPA\r\n");
    Require(gate.TakeNext().line == "CAPA\r\n");
    gate.ToClient("+OK\r\nPIPELINING\r\n.\r\n", seen, Source::kReply);
    Require(gate.Pipelining());
    bool saslResponse = false;
    for (int round = 0; round < 64 && in.remaining_bytes() > 0; ++round) {
        gate.FromClient(in.ConsumeRandomLengthString(256));
        std::string replies;
        uint32_t retrievals = 0;
        bool anyRetrieval = false, anyOther = false;
        for (int taken = 0; taken < 300; ++taken) {
            const bool waiting = gate.Waiting();
            const host::CommandGate::Command command = gate.TakeNext();
            if (command.Empty()) break;
            Require(gate.InFlight() <= host::CommandGate::kMaxInFlight);
            if (!command.answer.empty()) {
                Require(!waiting && command.line.empty());
                continue;
            }
            RequireLine(command, saslResponse);
            if (command.alone) Require(!waiting);
            (command.kind == Kind::kRetrieval ? anyRetrieval : anyOther) = true;
            Require(!(anyRetrieval && anyOther));
            std::string message;
            const std::string reply = Reply(in, saslResponse, message, !saslResponse && MultiLineByTable(command.line));
            if (command.kind == Kind::kRetrieval && reply.starts_with("+OK")) ++retrievals;
            replies += reply;
            saslResponse = false;
            if (command.alone) break;  // its reply decides what may follow
        }
        // The replies in order, cut anywhere.
        host::CommandGate::ReplyEvent last = host::CommandGate::ReplyEvent::kNone;
        for (size_t at = 0; at < replies.size();) {
            const size_t n = in.ConsumeIntegralInRange<size_t>(1, replies.size() - at);
            last = gate.ToClient(std::string_view(replies).substr(at, n), seen, Source::kReply);
            at += n;
        }
        Require(!gate.Waiting());
        Require(gate.TakeUnsolicited() == 0);
        Require(gate.TakeRetrievalsEnded() == retrievals);
        if (!replies.empty()) saslResponse = last == host::CommandGate::ReplyEvent::kContinue;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    using Source = host::CommandGate::Source;
    host::CommandGate gate({.refuseTop = in.ConsumeBool()});
    if (in.ConsumeBool()) {
        std::string greeting;
        gate.ToClient("+OK ready\r\n", greeting, Source::kReply);
        Pipelined(in, gate);
        return 0;
    }
    std::string seen;
    gate.ToClient("+OK ready\r\n", seen, Source::kReply);
    bool saslResponse = false;  // the next line answers a challenge: the server reads no command in it
    for (int round = 0; round < 64 && in.remaining_bytes() > 0; ++round) {
        gate.FromClient(in.ConsumeRandomLengthString(64));
        for (int taken = 0; taken < 16; ++taken) {
            const host::CommandGate::Command command = gate.TakeNext();
            if (command.Empty()) break;
            if (!command.answer.empty()) {
                Require(command.line.empty() && command.answer.starts_with("-ERR ") &&
                        command.answer.ends_with("\r\n"));
                continue;
            }
            const std::string& line = command.line;
            RequireLine(command, saslResponse);
            std::string message;
            const std::string reply = Reply(in, saslResponse, message, MultiLineReply(line));
            // The reply in random pieces; only the last may end it. The last one also
            // goes, with bytes behind it, to a twin of the gate: they must change nothing
            // the client gets once the reply has ended.
            std::string out;
            const std::string behind = in.ConsumeRandomLengthString(16);
            host::CommandGate::ReplyEvent event = host::CommandGate::ReplyEvent::kNone;
            for (size_t at = 0; at < reply.size();) {
                Require(event == host::CommandGate::ReplyEvent::kNone);
                const size_t n = in.ConsumeIntegralInRange<size_t>(1, reply.size() - at);
                const std::string_view piece = std::string_view(reply).substr(at, n);
                at += n;
                if (at < reply.size() || behind.empty()) {
                    event = gate.ToClient(piece, out, Source::kReply);
                    continue;
                }
                host::CommandGate twin = gate;
                std::string twinOut = out;
                event = gate.ToClient(piece, out, Source::kReply);
                const host::CommandGate::ReplyEvent twinEvent =
                    twin.ToClient(std::string(piece) + behind, twinOut, Source::kReply);
                if (!gate.Waiting()) {
                    Require(twinEvent == event && !twin.Waiting());
                    Require(twinOut == out && twin.TakeUnsolicited() == behind.size());
                }
            }
            Require(gate.TakeUnsolicited() == 0);
            Require(!gate.Waiting() || event == host::CommandGate::ReplyEvent::kNone);
            if (!gate.Waiting() && !behind.empty()) {
                // Bytes while nothing is awaited: the server's are dropped, the plug-in's pass.
                std::string later;
                const bool own = in.ConsumeBool();
                Require(gate.ToClient(behind, later, own ? Source::kPlugin : Source::kReply) ==
                        host::CommandGate::ReplyEvent::kNone);
                Require(later == (own ? behind : std::string()));
                Require(gate.TakeUnsolicited() == (own ? 0 : behind.size()));
            }
            saslResponse = event == host::CommandGate::ReplyEvent::kContinue;
            if (command.topLines && reply.starts_with("+OK")) {
                Require(out.starts_with("+OK\r\n"));  // TOP's own status line
                const std::string body = out.substr(out.find('\n') + 1);
                Require(body == message || (body.ends_with(".\r\n") &&
                                            message.compare(0, body.size() - 3, body, 0, body.size() - 3) == 0));
            }
            if (gate.Waiting()) break;  // a SASL exchange or a reply that never ended
        }
    }
    return 0;
}
